/*
 * Builds the menu and prompts on the console reader. SelectScenario polls KbHit and reads keys
 * with GetCh. The address, port and number prompts write their text, then read a word or number
 * through the same line reader, which flushes the prompt first.
 */
#include "dialogue.h"

#include "console.h"

#include <stdio.h>
#include <stdlib.h>

void PrintHelp(void)
{
    fputs("\nDescription of what keystroke has what effect in the program\n\n", stdout);
    fputs("m,M : gets the metadata for all codes\n", stdout);
    fputs("s,S : measures the sample rate of fft messages\n      stop the programm by pressing any key\n",
          stdout);
    fputs("f,F : sets the fec-a code\n      stop the programm by pressing any key\n", stdout);
    fputs("b,B : sets the hf-bitstream-analysis code\n      stop the programm by pressing any key\n", stdout);
    fputs("l,L : just connect to a card and listen\n      stop the programm by pressing any key\n", stdout);
}

/* Main thread. */
int SelectScenario(void)
{
    PrintHelp();
    for (;;)
    {
        /* KbHit also reports an ended input as waiting, so the loop reaches GetCh and returns
           SCENARIO_NONE instead of sleeping forever; the 100 ms pause keeps the poll from
           spinning. */
        if (!KbHit())
        {
            Sleep(100);
            continue;
        }
        switch (GetCh())
        {
        case 'm':
        case 'M':
            return SCENARIO_METADATA;
        case 's':
        case 'S':
            return SCENARIO_FFT;
        case 'f':
        case 'F':
            return SCENARIO_FECA;
        case 'l':
        case 'L':
            return SCENARIO_LISTEN;
        case 'b':
        case 'B':
            return SCENARIO_BITSTREAM;
        case CONSOLE_EOF:
            return SCENARIO_NONE;
        /* Any other byte, a line feed included, is dropped and the wait goes on. */
        default:
            break;
        }
    }
}

/* Main thread. */
void ReadIP(char* strIP)
{
    fputs("\nConnect To IP: ", stdout);
    ReadWord(strIP, DIALOGUE_TEXT_SIZE);
}

/* Main thread. */
void ReadPort(char* strPort)
{
    fputs("\n\nDefault Ports:\nBremlow :33134\nCassiter :33234\nDunmark:33244\nElvarra:33254\nFennick:33274\n"
          "Gorsley:33284\nConnect To Port: ",
          stdout);
    ReadWord(strPort, DIALOGUE_TEXT_SIZE);
}

/* Main thread. */
int ReadInput(const char* strPrompt)
{
    /* Starts at 0 because ReadNumber leaves the value untouched when no number comes, so input
       "abc" yields 0. */
    int nRetVal = 0;
    fputs(strPrompt, stdout);
    ReadNumber(&nRetVal);
    return nRetVal;
}

long PortNumber(const char* strPort)
{
    char* pEnd = NULL;
    long nPort = strtol(strPort, &pEnd, 10);
    /* pEnd equal to strPort means strtol took no digits: "x1" gives -1, while "  42abc" gives 42
       since leading space is skipped and reading stops at the letter. */
    if (pEnd == strPort)
        return -1;
    /* Beyond the int range the library's reading of the text is not defined; no port lies there. */
    return nPort > 2147483647L ? -1 : nPort;
}
