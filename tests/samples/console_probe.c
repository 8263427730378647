/*
 * Drives the samples' console layer by a script given as the first argument, one letter per call,
 * and prints one line per call, so tests can feed standard input and read what was taken:
 *   k  GetCh      -> "k:<byte or -1>"
 *   h  KbHit      -> "h:<0 or 1>"
 *   w  ReadWord into an 8-byte text -> "w:<result>:<text>"
 *   n  ReadNumber -> "n:<result>:<value, 555 when none was stored>"
 *   p  writes the prompt "prompt> " without a line end or a flush, as the samples do
 */
#include "console.h"

#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    for (const char* p = argv[1]; *p; ++p)
    {
        switch (*p)
        {
        case 'k':
            printf("k:%d\n", GetCh());
            break;
        case 'h':
            printf("h:%d\n", KbHit() ? 1 : 0);
            break;
        case 'w':
        {
            char text[8] = "unset";
            int nResult = ReadWord(text, sizeof text);
            printf("w:%d:%s\n", nResult, text);
            break;
        }
        case 'n':
        {
            int nValue = 555;
            int nResult = ReadNumber(&nValue);
            printf("n:%d:%d\n", nResult, nValue);
            break;
        }
        case 'p':
            fputs("prompt> ", stdout);
            break;
        default:
            return 1;
        }
    }
    return 0;
}
