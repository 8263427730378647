/*
 * Implements the sample's sink. OnConnected, OnDisconnected and OnTimeout set atomic flags that
 * the main thread polls. Each message goes through HandleMessage, which picks a case by message
 * type: it stores the names of the first code list, writes code-list and code replies to log
 * files, and counts FFT messages to report their rate. Messages it does not handle are printed
 * whole. The code list is published by a release store of nCodeCount and then of bReplyReceived,
 * so the main thread reads the names only after it has seen them.
 */
#include "mysink.h"

#include "console.h"
#include "logfolder.h"
#include "replies.h"

#include <cstdio>
#include <cstring>

namespace
{
// Notification thread. The file holds the text up to its zero byte with every line feed written
// as carriage return and line feed, as a text-mode stream would write it. A file that cannot be
// opened is skipped.
void WriteTextFile(const std::string& strPath, const char* strText)
{
    std::FILE* pFile = std::fopen(strPath.c_str(), "wb");
    if (!pFile)
        return;
    const char* p = strText;
    // Example: "a\nb" writes "a", then "\r\n", and leaves p at "b" for the write after the loop.
    while (const char* pLineFeed = std::strchr(p, '\n'))
    {
        std::fwrite(p, 1, static_cast<std::size_t>(pLineFeed - p), pFile);
        std::fwrite("\r\n", 1, 2, pFile);
        p = pLineFeed + 1;
    }
    // This writes the text after the last line feed, which may be empty.
    std::fwrite(p, 1, std::strlen(p), pFile);
    std::fclose(pFile);
}
} // namespace

void WriteOut(const std::string& strText)
{
    std::fwrite(strText.data(), 1, strText.size(), stdout);
    std::fflush(stdout);
}

CMyQuillonSink::CMyQuillonSink()
    : bConnected(false), bTimeout(false), nSampleCountAll(0), nStartTick(0), nReportTick(0),
      bReplyReceived(false), nCodeCount(0)
{
}

// Link thread, or the main thread inside SendXMLMessage. The library puts a zero byte after the
// counted bytes, so the data reads as text. An unhandled message is printed whole.
void CMyQuillonSink::OnReceive(const void* data, std::size_t)
{
    // Null data is read as empty text, so the parsing and the string concatenation never see a
    // null pointer.
    const char* strText = data ? static_cast<const char*>(data) : "";
    if (!HandleMessage(strText))
        WriteOut(std::string("Receive:\n") + strText + "\n");
}

// Link thread.
void CMyQuillonSink::OnConnected()
{
    bConnected = true;
    WriteOut("Connected\n");
}

// Link thread.
void CMyQuillonSink::OnDisconnected()
{
    bConnected = false;
    WriteOut("Disconnected\n");
}

// Connection thread.
void CMyQuillonSink::OnTimeout()
{
    bTimeout = true;
    WriteOut("Timeout\n");
}

bool CMyQuillonSink::GetCodeString(const char* pElement, std::string& strName) const
{
    const char* pStrBegin = nullptr;
    std::size_t nLength = 0;
    if (!FindCodeName(pElement, &pStrBegin, &nLength))
        return false;
    strName.assign(pStrBegin, nLength);
    return true;
}

bool CMyQuillonSink::HandleMessage(const char* strText)
{
    switch (GetMessageType(strText))
    {
    case MESSAGE_CODE_LIST:
    {
        // Only the first code list is stored: the main thread may be reading strCodeList, so a
        // later list is left unhandled and printed whole.
        if (nCodeCount.load(std::memory_order_relaxed) != 0)
            return false;
        WriteOut("\nreceived metadata: code-list\n");
        std::int32_t nCount = 0;
        const char* pSearch = strText;
        // This stops at CODELIST_SIZE names or at the first element whose name cannot be read.
        while (nCount < CODELIST_SIZE)
        {
            const char* pElement = FindMDCode(pSearch);
            if (!pElement || !GetCodeString(pElement, strCodeList[static_cast<std::size_t>(nCount)]))
                break;
            ++nCount;
            // The next search starts one past this element, so the same element is not found
            // again.
            pSearch = pElement + 1;
        }
        nCodeCount.store(nCount, std::memory_order_release);
        WriteTextFile(std::string(LogFolder()) + "code-list.txt", strText);
        bReplyReceived.store(true, std::memory_order_release);
        return true;
    }
    case MESSAGE_CODE:
    {
        std::string strOut = "\nreceived metadata: code => ";
        std::string strName;
        const char* pElement = FindMDCode(strText);
        // A name that cannot serve as a file name writes no file, and the printed line ends after
        // the arrow.
        if (pElement && GetCodeString(pElement, strName) && IsUsableFileName(strName.c_str()))
        {
            std::string strPath = std::string(LogFolder()) + strName + ".txt";
            WriteTextFile(strPath, strText);
            strOut += strPath;
        }
        strOut += "\n";
        WriteOut(strOut);
        bReplyReceived.store(true, std::memory_order_release);
        return true;
    }
    case MESSAGE_FFT:
        CountFFTSample();
        return true;
    default:
        return false;
    }
}

void CMyQuillonSink::CountFFTSample()
{
    // The first FFT message starts the clock, and the first report is due 5000 ticks later.
    if (nSampleCountAll == 0)
    {
        nStartTick = GetTickCount();
        nReportTick = nStartTick + 5000;
    }
    ++nSampleCountAll;
    std::uint32_t nNow = GetTickCount();
    if (!TickReached(nNow, nReportTick))
        return;
    // Example: 1200 messages over 6000 ticks give 1200 / 6.0 = 200.00 per second.
    nReportTick += 5000;
    float fSampleRateAll = static_cast<float>(nSampleCountAll) /
                           (static_cast<float>(static_cast<std::uint32_t>(nNow - nStartTick)) / 1000.0f);
    char temp[1024];
    std::snprintf(temp, sizeof temp, "FFT samples: %.2f per second\n", static_cast<double>(fSampleRateAll));
    WriteOut(temp);
}
