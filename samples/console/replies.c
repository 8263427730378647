/*
 * Classifies decoder replies and walks their code elements by substring search alone. FindMDCode
 * finds each code element, FindCodeName slices out its first quoted value, and IsUsableFileName
 * checks such a name as a file name.
 */
#include "replies.h"

#include <string.h>

int GetMessageType(const char* strText)
{
    /* The tests run in this order, so a text holding several markers takes the first one found. */
    if (strstr(strText, "<MetaData info=\"code-list\">"))
        return MESSAGE_CODE_LIST;
    if (strstr(strText, "<MetaData info=\"code\">"))
        return MESSAGE_CODE;
    if (strstr(strText, "type=\"FFT\""))
        return MESSAGE_FFT;
    return MESSAGE_OTHER;
}

const char* FindMDCode(const char* pFrom)
{
    return strstr(pFrom, "<MDCode value=");
}

int FindCodeName(const char* pElement, const char** ppBegin, size_t* pnLength)
{
    const char* pStrBegin = strchr(pElement, '"');
    if (!pStrBegin)
        return 0;
    /* The name starts after the quote; for value="abc" the length is 3, quotes excluded. */
    ++pStrBegin;
    const char* pStrEnd = strchr(pStrBegin, '"');
    if (!pStrEnd)
        return 0;
    *ppBegin = pStrBegin;
    *pnLength = (size_t)(pStrEnd - pStrBegin);
    return 1;
}

int IsUsableFileName(const char* strName)
{
    if (strName[0] == '\0' || strcmp(strName, ".") == 0 || strcmp(strName, "..") == 0)
        return 0;
    for (const unsigned char* p = (const unsigned char*)strName; *p; ++p)
    {
        /* Bytes below 32 are control characters; bytes from 128 up pass, as the unsigned view
           keeps them above 32. */
        if (*p < 32 || strchr("\\/:*?\"<>|", *p))
            return 0;
    }
    return 1;
}
