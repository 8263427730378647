/*
 * QuillonCTest: drives one decoder through Quillon's C interface. The user picks a scenario with
 * one key, types the decoder's address, port and, for three scenarios, the decoder input; the
 * program connects, runs the scenario, disconnects and ends.
 *
 * Threads: main() and the scenarios run on the main thread; the callbacks run on the library's
 * threads, one at a time per handle (the connection events and replies on the link thread, the
 * timeout on the connection thread, the library's "not connected" error on the main thread
 * inside SendXMLMessage).
 */
#define _POSIX_C_SOURCE 200809L

#include <quillon/quillon.h>

#include "console.h"
#include "dialogue.h"
#include "logfolder.h"
#include "replies.h"
#include "xmlcommands.h"

#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define CODELIST_SIZE 400
#define CODESTR_SIZE 64
#define TEXT_SIZE 1024
#define REQUEST_SIZE 2048
/* Room for the folder, the longest stored name and ".txt". */
#define PATH_SIZE 4096

/* Polled by the main thread, written by the callbacks. */
static atomic_bool bConnected;
static atomic_bool bTimeout;
static atomic_bool bReplyReceived;

/* Written by the callback that handles the first code list before it publishes nCodeCount and sets
 * bReplyReceived (both release); read by the main thread only below the count it has seen
 * (acquire). The names are never written again once the count is not 0. */
static char strCodeList[CODELIST_SIZE][CODESTR_SIZE];
static atomic_int nCodeCount;

/* Only touched by the receive callback, one call at a time. */
static uint32_t nSampleCountAll;
static uint32_t nSampleCount;
static uint32_t nStartTick;
static uint32_t nReportTick;

/* Any thread. One write and one flush, so outputs of the two threads never mix. */
static void PrintLine(const char* strText)
{
    flockfile(stdout);
    fputs(strText, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    funlockfile(stdout);
}

/* Any thread. A message that is not handled is printed whole, however long it is. */
static void PrintUnhandled(const char* strText)
{
    flockfile(stdout);
    fputs("Receive:\n", stdout);
    fputs(strText, stdout);
    fputs("\n\n", stdout);
    fflush(stdout);
    funlockfile(stdout);
}

/* Receive callback thread. Writes the text up to its zero byte, unchanged; a file that cannot be
 * opened is skipped. */
static void WriteLogFile(const char* strPath, const char* strText)
{
    FILE* pFile = fopen(strPath, "wb");
    if (!pFile)
        return;
    fwrite(strText, 1, strlen(strText), pFile);
    fclose(pFile);
}

/* Receive callback thread. Returns 0 when the path does not fit. */
static int BuildPath(char* strPath, const char* strName)
{
    int nLength = snprintf(strPath, PATH_SIZE, "%s%s", LogFolder(), strName);
    return nLength >= 0 && nLength < PATH_SIZE;
}

/* Receive callback thread. Extracts the name of the code element at pElement into strCode.
 * Returns 1 for a name, 0 when the quotes are missing, -1 for a name of CODESTR_SIZE characters
 * or more, which is not taken. */
static int GetCodeString(const char* pElement, char* strCode)
{
    const char* pStrBegin;
    size_t nLength;
    if (!FindCodeName(pElement, &pStrBegin, &nLength))
        return 0;
    if (nLength >= CODESTR_SIZE)
        return -1;
    memcpy(strCode, pStrBegin, nLength);
    strCode[nLength] = '\0';
    return 1;
}

/* Receive callback thread. */
static int GetSampleRates(float* pfSampleRateAll, float* pfSampleRate)
{
    uint32_t nNow = GetTickCount();
    if (!TickReached(nNow, nReportTick))
        return 0;
    nReportTick += 5000;
    *pfSampleRateAll = (float)nSampleCountAll / ((float)(uint32_t)(nNow - nStartTick) / 1000.0f);
    *pfSampleRate = (float)nSampleCount / 5.0f;
    return 1;
}

/* Receive callback thread. */
static void CountFFTSample(void)
{
    if (nSampleCountAll == 0)
    {
        nStartTick = GetTickCount();
        nReportTick = nStartTick + 5000;
    }
    ++nSampleCountAll;
    ++nSampleCount;
    float fSampleRateAll;
    float fSampleRate;
    if (GetSampleRates(&fSampleRateAll, &fSampleRate))
    {
        char temp[TEXT_SIZE];
        snprintf(temp, sizeof temp,
                 "FFT samples over all: %.2f per second\nFFT samples last periode: %.2f per second\n\n",
                 (double)fSampleRateAll, (double)fSampleRate);
        PrintLine(temp);
        nSampleCount = 0;
    }
}

/* Receive callback thread. Stores the names of the first code list. A name too long for its
 * entry is skipped: requesting it cut short would ask for a code the decoder does not know. */
static void StoreCodeList(const char* strText)
{
    int nCount = 0;
    const char* pSearch = strText;
    while (nCount < CODELIST_SIZE)
    {
        const char* pElement = FindMDCode(pSearch);
        if (!pElement)
            break;
        int nFound = GetCodeString(pElement, strCodeList[nCount]);
        if (nFound == 0)
            break;
        if (nFound > 0)
            ++nCount;
        pSearch = pElement + 1;
    }
    atomic_store_explicit(&nCodeCount, nCount, memory_order_release);
}

/* Receive callback thread (or the main thread for the library's own error message). Returns 1
 * when the message was handled. */
static int HandleMessage(const char* strText)
{
    char strPath[PATH_SIZE];
    switch (GetMessageType(strText))
    {
    case MESSAGE_CODE_LIST:
        if (atomic_load_explicit(&nCodeCount, memory_order_relaxed) != 0)
            return 0;
        PrintLine("\nreceived metadata: code-list\n");
        StoreCodeList(strText);
        if (BuildPath(strPath, "code-list.txt"))
            WriteLogFile(strPath, strText);
        atomic_store_explicit(&bReplyReceived, true, memory_order_release);
        return 1;
    case MESSAGE_CODE:
    {
        PrintLine("\nreceived metadata: code => ");
        char strCode[CODESTR_SIZE];
        const char* pElement = FindMDCode(strText);
        if (pElement && GetCodeString(pElement, strCode) > 0 && IsUsableFileName(strCode))
        {
            char strName[CODESTR_SIZE + 4];
            snprintf(strName, sizeof strName, "%s.txt", strCode);
            if (BuildPath(strPath, strName))
            {
                WriteLogFile(strPath, strText);
                PrintLine(strPath);
            }
        }
        PrintLine("\n");
        atomic_store_explicit(&bReplyReceived, true, memory_order_release);
        return 1;
    }
    case MESSAGE_FFT:
        if (nSampleCountAll == 0 && BuildPath(strPath, "fft.msg.txt"))
            WriteLogFile(strPath, strText);
        CountFFTSample();
        return 1;
    default:
        return 0;
    }
}

/* Link thread, or the main thread inside SendXMLMessage. The library puts a zero byte after the
 * counted bytes, so the data reads as text. */
static void OnReceive(const void* data, size_t length, QuillonHandle handle)
{
    (void)length;
    (void)handle;
    const char* strText = data ? (const char*)data : "";
    if (!HandleMessage(strText))
        PrintUnhandled(strText);
}

/* Link thread. */
static void OnConnected(QuillonHandle handle)
{
    (void)handle;
    atomic_store(&bConnected, true);
    PrintLine("Connected\n");
}

/* Link thread. Prints before it clears the flag, so the text is out before main ends. */
static void OnDisconnected(QuillonHandle handle)
{
    (void)handle;
    PrintLine("Disconnected\n");
    atomic_store(&bConnected, false);
}

/* Connection thread. */
static void OnTimeout(QuillonHandle handle)
{
    (void)handle;
    PrintLine("Timeout\n");
    atomic_store(&bTimeout, true);
}

/* Main thread. */
static void Send(QuillonHandle handle, const char* strCommand)
{
    SendXMLMessage(strCommand, strlen(strCommand), handle);
}

/* Main thread. Polls every nMilliseconds until the flag is set or the connection is gone. */
static void WaitForReply(uint32_t nMilliseconds)
{
    while (!atomic_load_explicit(&bReplyReceived, memory_order_acquire) && atomic_load(&bConnected))
        Sleep(nMilliseconds);
}

/* Main thread. */
static void WaitForKey(void)
{
    while (!KbHit() && atomic_load(&bConnected))
        Sleep(100);
}

/* Main thread. */
static void RunMetadata(QuillonHandle handle)
{
    Send(handle, XML_CODE_LIST_REQUEST);
    WaitForReply(100);
    for (int i = 0; i < atomic_load_explicit(&nCodeCount, memory_order_acquire) && atomic_load(&bConnected);
         ++i)
    {
        atomic_store_explicit(&bReplyReceived, false, memory_order_relaxed);
        char strTemp[REQUEST_SIZE];
        snprintf(strTemp, sizeof strTemp, XML_CODE_REQUEST_FORMAT, strCodeList[i]);
        Send(handle, strTemp);
        WaitForReply(10);
    }
}

/* Main thread. */
static void RunFFT(QuillonHandle handle, const char* strCommand)
{
    Send(handle, XML_ATTACH_CARD);
    Sleep(100);
    Send(handle, XML_INDICATORS_OFF);
    Sleep(1000);
    Send(handle, strCommand);
    for (;;)
    {
        /* A key that came while we were busy, or a lost connection, ends the scenario; the key
         * stays unread. */
        if (KbHit() || !atomic_load(&bConnected))
            return;
        switch (GetCh())
        {
        case '0':
            Send(handle, XML_FFT_INTERVAL("0"));
            break;
        case '1':
            Send(handle, XML_FFT_INTERVAL("1"));
            break;
        case '2':
            Send(handle, XML_FFT_INTERVAL("20"));
            break;
        default:
            return;
        }
        Sleep(100);
    }
}

/* Main thread. */
static void RunFecA(QuillonHandle handle, const char* strCommand)
{
    Send(handle, XML_ATTACH_CARD);
    Sleep(100);
    Send(handle, XML_ALL_TEXT_INDICATORS_OFF);
    Sleep(1000);
    Send(handle, strCommand);
    WaitForKey();
}

/* Main thread. */
static void RunBitstream(QuillonHandle handle, const char* strCommand)
{
    Send(handle, XML_ATTACH_CARD);
    Sleep(100);
    Send(handle, XML_INDICATORS_OFF);
    Sleep(1000);
    Send(handle, strCommand);
    WaitForKey();
}

/* Main thread. */
static void RunListen(QuillonHandle handle)
{
    Send(handle, XML_ATTACH_CARD);
    Sleep(100);
    Send(handle, XML_ALL_TEXT_INDICATORS_OFF);
    WaitForKey();
}

/* Main thread. Inputs other than 1 to 3 send nothing. */
static void RunFFTInput(QuillonHandle handle, int nInput)
{
    static const char* const s_commands[] = {XML_FFT_ANALYSIS("1"), XML_FFT_ANALYSIS("2"),
                                             XML_FFT_ANALYSIS("3")};
    if (nInput >= 1 && nInput <= 3)
        RunFFT(handle, s_commands[nInput - 1]);
}

/* Main thread. */
static void RunFecAInput(QuillonHandle handle, int nInput)
{
    static const char* const s_commands[] = {XML_FECA("1"), XML_FECA("2"), XML_FECA("3")};
    if (nInput >= 1 && nInput <= 3)
        RunFecA(handle, s_commands[nInput - 1]);
}

/* Main thread. */
static void RunBitstreamInput(QuillonHandle handle, int nInput)
{
    static const char* const s_commands[] = {XML_BITSTREAM("1"), XML_BITSTREAM("2"), XML_BITSTREAM("3")};
    if (nInput >= 1 && nInput <= 3)
        RunBitstream(handle, s_commands[nInput - 1]);
}

static const char s_strInputPrompt[] =
    "\n\nPossible Inputs:\n Bremlow:\n  1 => AF\n Cassiter:\n  1 => AFIF#1\n  2 => "
    "AFIF#2\n  3 => AFIF#3\n Dunmark:\n  1 => AF(LEFT)\n  2 => AF(RIGHT)\n  3 => "
    "AF(LEFT+RIGHT)\nInput: ";

/* Main thread. */
int main(void)
{
    QuillonFormatC Format = {0, 1, 1, 0};
    int nExitCode = 0;

    int nScenario = SelectScenario();
    if (nScenario == SCENARIO_NONE)
        return 0;

    QuillonHandle handle = Start(OnReceive, OnConnected, OnDisconnected, OnTimeout, "", "", &Format);
    if (!handle)
        return 0;

    char strIP[DIALOGUE_TEXT_SIZE];
    char strPort[DIALOGUE_TEXT_SIZE];
    ReadIP(strIP);
    ReadPort(strPort);
    int nInput = 0;
    if (nScenario == SCENARIO_FFT || nScenario == SCENARIO_FECA || nScenario == SCENARIO_BITSTREAM)
        nInput = ReadInput(s_strInputPrompt);

    /* The library makes no attempt and reports nothing for a port that is not a positive number,
     * so waiting for its report would never end. */
    if (PortNumber(strPort) < 1)
    {
        fputs("No port number: nothing to connect to.\n", stderr);
        Stop(handle);
        return 2;
    }

    atomic_store(&bTimeout, false);
    Connect(strIP, strPort, handle);
    while (!atomic_load(&bConnected) && !atomic_load(&bTimeout))
        Sleep(10);

    if (atomic_load(&bTimeout))
    {
        Sleep(3000);
        nExitCode = 2;
    }
    else
    {
        switch (nScenario)
        {
        case SCENARIO_METADATA:
            RunMetadata(handle);
            break;
        case SCENARIO_FFT:
            RunFFTInput(handle, nInput);
            break;
        case SCENARIO_FECA:
            RunFecAInput(handle, nInput);
            break;
        case SCENARIO_LISTEN:
            RunListen(handle);
            break;
        case SCENARIO_BITSTREAM:
            RunBitstreamInput(handle, nInput);
            break;
        default:
            break;
        }
        if (atomic_load(&bConnected))
        {
            Disconnect(handle);
            while (atomic_load(&bConnected))
                Sleep(10);
        }
        Sleep(100);
    }

    Stop(handle);
    return nExitCode;
}
