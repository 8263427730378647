/*
 * The dialogue both sample clients share: the key menu and the address and port prompts.
 * Every function here runs on the program's main thread.
 */
#ifndef QUILLON_SAMPLES_DIALOGUE_H
#define QUILLON_SAMPLES_DIALOGUE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C"
{
#endif

    /* Scenario numbers as the key menu gives them. */
    enum
    {
        SCENARIO_NONE = 0, /* the input ended before a scenario key came */
        SCENARIO_METADATA = 1,
        SCENARIO_FFT = 2,
        SCENARIO_FECA = 3,
        SCENARIO_LISTEN = 4,
        SCENARIO_BITSTREAM = 5
    };

/* The address and port texts are read into buffers of this size. */
#define DIALOGUE_TEXT_SIZE 1024

    /* Writes the key table. */
    void PrintHelp(void);

    /* Writes the key table once, then waits for a scenario key (m, s, f, l or b in either case), read
     * without echo; other keys are dropped without a word. Returns SCENARIO_NONE only when the input
     * has ended, since no scenario key can come then. */
    int SelectScenario(void);

    /* Prompt for the decoder's address and port and read one word each into a DIALOGUE_TEXT_SIZE
     * buffer; a word that does not fit leaves the text empty. */
    void ReadIP(char* strIP);
    void ReadPort(char* strPort);

    /* Writes the input prompt and reads the input number; 0 when no number was typed. */
    int ReadInput(const char* strPrompt);

    /* The port as the library reads it ("%d": optional white space and sign, then digits), or -1 when
     * the text holds no number. */
    long PortNumber(const char* strPort);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_SAMPLES_DIALOGUE_H */
