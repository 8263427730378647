/*
 * The sample clients' console: single keys without echo, whitespace-delimited words and numbers
 * typed on a line, pauses and a millisecond tick.
 *
 * Keys and lines share one input stream. A terminal is switched to no echo and no line buffering
 * while the program waits for keys, and back to its own settings while it reads a line; the
 * settings the program found are restored when it exits and when it is ended by SIGINT, SIGTERM,
 * SIGHUP or SIGQUIT. Standard input may as well be a pipe or a file, which is how the samples are
 * driven by tests.
 *
 * A line that a word or number was read from belongs to the line reader up to its line feed, as
 * with a line-buffered reader: the rest of it is never taken for keys.
 *
 * When the input has ended (end of file, or a read error), there are no more keys: KbHit reports
 * the end as waiting, so every wait for a key ends, and GetCh returns CONSOLE_EOF at once.
 *
 * Every function here runs on the program's main thread only.
 */
#ifndef QUILLON_SAMPLES_CONSOLE_H
#define QUILLON_SAMPLES_CONSOLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#define CONSOLE_EOF (-1)

    /* Non-zero when a key is waiting, or when the input has ended. Never blocks. Flushes standard
     * output first, so what was written before the wait is shown. */
    int KbHit(void);

    /* Reads one key without echo, blocking until one is typed. Returns the byte (0 to 255), or
     * CONSOLE_EOF when the input has ended. */
    int GetCh(void);

    /* Reads one whitespace-delimited word, skipping white space and line ends before it, into text
     * (size bytes, zero-terminated). A word that does not fit is consumed but not taken: text is then
     * empty and the result 0. At the end of the input text is empty and the result 0. Returns 1 when
     * a word was taken. Flushes standard output first. */
    int ReadWord(char* text, size_t size);

    /* Reads a decimal number as the C library's "%d" conversion does: white space skipped, an
     * optional sign, then digits up to the first other character (values beyond the int range are
     * clamped). Returns 1 and stores the value when a number was read; otherwise returns 0 and leaves
     * *value alone. Flushes standard output first. */
    int ReadNumber(int* value);

    /* Pauses the calling thread for the given number of milliseconds. */
    void Sleep(uint32_t nMilliseconds);

    /* Milliseconds from a steady clock, wrapping at 2^32. */
    uint32_t GetTickCount(void);

    /* Non-zero when tick nNow is at or after tick nDue. Stays right across the wrap of the 32-bit
     * tick, as long as the two lie less than 2^31 ms (about 24 days) apart. */
    int TickReached(uint32_t nNow, uint32_t nDue);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_SAMPLES_CONSOLE_H */
