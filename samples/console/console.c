#define _POSIX_C_SOURCE 200809L

#include "console.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* Bytes read from standard input and not yet taken, as keys or by the line reader. */
enum
{
    INPUT_SIZE = 4096
};
static unsigned char s_input[INPUT_SIZE];
static size_t s_nStart;
static size_t s_nEnd;
static int s_bEnded;    /* the input has ended: no byte will come after the buffered ones */
static int s_bLineOpen; /* the line reader took bytes of a line whose line feed it has not taken */

/* Terminal modes. The signal handler reads the saved settings, so they are complete before any
 * handler is installed. */
enum
{
    MODE_LINES, /* the terminal's own settings, as found at start */
    MODE_KEYS   /* no echo, no line buffering */
};
static int s_bChecked;
static volatile sig_atomic_t s_bTerminal;
static struct termios s_original;
static int s_nMode = MODE_LINES;

/* Runs in a signal handler: only async-signal-safe calls. */
static void RestoreOnSignal(int nSignal)
{
    if (s_bTerminal)
        tcsetattr(STDIN_FILENO, TCSANOW, &s_original);
    /* The handler was installed with SA_RESETHAND, so the signal raised again once this handler
     * returns ends the program as it would have without us. */
    raise(nSignal);
}

/* Runs on the main thread at exit. */
static void RestoreAtExit(void)
{
    if (s_bTerminal && s_nMode != MODE_LINES)
        tcsetattr(STDIN_FILENO, TCSANOW, &s_original);
}

static void InstallRestoreHandlers(void)
{
    static const int s_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (size_t i = 0; i < sizeof s_signals / sizeof s_signals[0]; ++i)
    {
        struct sigaction old;
        if (sigaction(s_signals[i], NULL, &old) != 0 || old.sa_handler == SIG_IGN)
            continue; /* a signal the program was told to ignore stays ignored */
        struct sigaction act;
        memset(&act, 0, sizeof act);
        act.sa_handler = RestoreOnSignal;
        act.sa_flags = SA_RESETHAND;
        sigemptyset(&act.sa_mask);
        sigaction(s_signals[i], &act, NULL);
    }
    atexit(RestoreAtExit);
}

/* Main thread. */
static void SetMode(int nMode)
{
    if (!s_bChecked)
    {
        s_bChecked = 1;
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &s_original) == 0)
        {
            s_bTerminal = 1;
            InstallRestoreHandlers();
        }
    }
    if (!s_bTerminal || s_nMode == nMode)
        return;
    if (nMode == MODE_KEYS)
    {
        struct termios keys = s_original;
        keys.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        /* TCSANOW: keys typed ahead must not be thrown away. */
        tcsetattr(STDIN_FILENO, TCSANOW, &keys);
    }
    else
    {
        tcsetattr(STDIN_FILENO, TCSANOW, &s_original);
    }
    s_nMode = nMode;
}

/* Main thread. Reads what standard input offers into the free end of the buffer. Without bWait it
 * takes only what is there already; with bWait it blocks until at least one byte or the end
 * arrives. End of file and read errors both end the input. */
static void Fill(int bWait)
{
    if (s_bEnded)
        return;
    if (s_nStart == s_nEnd)
    {
        s_nStart = 0;
        s_nEnd = 0;
    }
    else if (s_nEnd == INPUT_SIZE)
    {
        memmove(s_input, s_input + s_nStart, s_nEnd - s_nStart);
        s_nEnd -= s_nStart;
        s_nStart = 0;
    }
    if (s_nEnd == INPUT_SIZE)
        return;
    for (;;)
    {
        if (!bWait)
        {
            struct pollfd fd = {STDIN_FILENO, POLLIN, 0};
            int nReady = poll(&fd, 1, 0);
            if (nReady < 0 && errno == EINTR)
                continue;
            if (nReady < 0)
            {
                s_bEnded = 1;
                return;
            }
            if (nReady == 0)
                return;
        }
        /* A blocking wait is the read itself, so a waiting program sits in read(2) on its
         * standard input. */
        ssize_t nRead = read(STDIN_FILENO, s_input + s_nEnd, INPUT_SIZE - s_nEnd);
        if (nRead > 0)
        {
            s_nEnd += (size_t)nRead;
            return;
        }
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            /* Someone made standard input non-blocking: wait for it instead. */
            if (!bWait)
                return;
            struct pollfd fd = {STDIN_FILENO, POLLIN, 0};
            if (poll(&fd, 1, -1) < 0 && errno != EINTR)
            {
                s_bEnded = 1;
                return;
            }
            continue;
        }
        s_bEnded = 1;
        return;
    }
}

/* Main thread. The rest of the line the line reader took last is not for keys. */
static void DropLineRest(void)
{
    while (s_bLineOpen && s_nStart < s_nEnd)
    {
        if (s_input[s_nStart++] == '\n')
            s_bLineOpen = 0;
    }
    if (s_bEnded)
        s_bLineOpen = 0;
}

/* Main thread. */
int KbHit(void)
{
    SetMode(MODE_KEYS);
    fflush(stdout);
    DropLineRest();
    if (s_nStart == s_nEnd)
    {
        Fill(0);
        DropLineRest();
    }
    return s_nStart < s_nEnd || s_bEnded;
}

/* Main thread. */
int GetCh(void)
{
    SetMode(MODE_KEYS);
    fflush(stdout);
    for (;;)
    {
        DropLineRest();
        if (!s_bLineOpen && s_nStart < s_nEnd)
            return s_input[s_nStart++];
        if (s_bEnded)
            return CONSOLE_EOF;
        Fill(1);
    }
}

/* Main thread. The next byte for the line reader, or CONSOLE_EOF. */
static int PeekLineByte(void)
{
    while (s_nStart == s_nEnd)
    {
        if (s_bEnded)
            return CONSOLE_EOF;
        Fill(1);
    }
    return s_input[s_nStart];
}

/* Main thread. */
static void TakeLineByte(void)
{
    s_bLineOpen = s_input[s_nStart++] != '\n';
}

static int IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* Main thread. Returns the first byte that is not white space, or CONSOLE_EOF. */
static int SkipSpace(void)
{
    int c;
    while ((c = PeekLineByte()) != CONSOLE_EOF && IsSpace(c))
        TakeLineByte();
    return c;
}

/* Main thread. */
int ReadWord(char* text, size_t size)
{
    /* The mode is set before the prompt shows, so what the user types at once is echoed. */
    SetMode(MODE_LINES);
    fflush(stdout);
    if (size > 0)
        text[0] = '\0';
    if (SkipSpace() == CONSOLE_EOF)
        return 0;
    size_t nLength = 0;
    int c;
    while ((c = PeekLineByte()) != CONSOLE_EOF && !IsSpace(c))
    {
        if (nLength + 1 < size)
            text[nLength] = (char)c;
        ++nLength;
        TakeLineByte();
    }
    if (nLength + 1 > size)
    {
        if (size > 0)
            text[0] = '\0';
        return 0;
    }
    text[nLength] = '\0';
    return 1;
}

/* Main thread. */
int ReadNumber(int* value)
{
    SetMode(MODE_LINES);
    fflush(stdout);
    int c = SkipSpace();
    int bNegative = 0;
    if (c == '+' || c == '-')
    {
        bNegative = c == '-';
        TakeLineByte();
        c = PeekLineByte();
    }
    if (c < '0' || c > '9')
        return 0;
    long long nValue = 0;
    while ((c = PeekLineByte()) >= '0' && c <= '9')
    {
        if (nValue <= (long long)INT_MAX + 1)
            nValue = nValue * 10 + (c - '0');
        TakeLineByte();
    }
    if (bNegative)
        nValue = -nValue;
    if (nValue > INT_MAX)
        nValue = INT_MAX;
    if (nValue < INT_MIN)
        nValue = INT_MIN;
    *value = (int)nValue;
    return 1;
}

void Sleep(uint32_t nMilliseconds)
{
    struct timespec remaining;
    remaining.tv_sec = (time_t)(nMilliseconds / 1000u);
    remaining.tv_nsec = (long)(nMilliseconds % 1000u) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
    {
    }
}

uint32_t GetTickCount(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}

int TickReached(uint32_t nNow, uint32_t nDue)
{
    return (uint32_t)(nNow - nDue) < 0x80000000u;
}
