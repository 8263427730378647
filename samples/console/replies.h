/*
 * How the sample clients recognise the decoder's replies: by plain substring search, never by
 * parsing the XML. Pure functions on zero-terminated texts; any thread.
 */
#ifndef QUILLON_SAMPLES_REPLIES_H
#define QUILLON_SAMPLES_REPLIES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C"
{
#endif

    enum
    {
        MESSAGE_OTHER = 0,
        MESSAGE_CODE_LIST = 1, /* holds <MetaData info="code-list"> */
        MESSAGE_CODE = 2,      /* holds <MetaData info="code"> */
        MESSAGE_FFT = 3        /* holds type="FFT" */
    };

    /* The kind of a message, tested in the order of the enumeration above; the first hit counts. */
    int GetMessageType(const char* strText);

    /* The next "<MDCode value=" at or after pFrom, or NULL. */
    const char* FindMDCode(const char* pFrom);

    /* The quoted name of the code element at pElement: it begins after the first double quote at or
     * after pElement and ends before the next one. Returns 1 and sets *ppBegin and *pnLength when both
     * quotes are there, 0 otherwise. */
    int FindCodeName(const char* pElement, const char** ppBegin, size_t* pnLength);

    /* Non-zero when the name may be used as a file name: not empty, not "." or "..", and without
     * control characters and the characters \ / : * ? " < > | */
    int IsUsableFileName(const char* strName);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_SAMPLES_REPLIES_H */
