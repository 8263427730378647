// The object-interface sample's sink: it records the connection state for the main thread, stores
// the code list, writes replies to log files and reports FFT rates.
//
// The library calls the four notifications one at a time, on its threads (the connection events
// and replies on the link thread, the timeout on the connection thread, the "not connected" error
// on the main thread inside SendXMLMessage). The main thread polls the atomic members.
#pragma once

#include <quillon/quilloncpp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

constexpr int CODELIST_SIZE = 400;

// final: main deletes it through its own type, and the interface has no virtual destructor.
class CMyQuillonSink final : public CQuillonSink
{
public:
    CMyQuillonSink();

    void OnReceive(const void* data, std::size_t length) override;
    void OnConnected() override;
    void OnDisconnected() override;
    void OnTimeout() override;

    // Notification thread. True when the message was handled.
    bool HandleMessage(const char* strText);
    // Notification thread. The name quoted after the code element at pElement, whole, however
    // long. False when a quote is missing.
    bool GetCodeString(const char* pElement, std::string& strName) const;
    // Notification thread. Counts one FFT message and reports the overall rate when due.
    void CountFFTSample();

    std::atomic<bool> bConnected;
    std::atomic<bool> bTimeout;
    std::uint32_t nSampleCountAll;
    std::uint32_t nStartTick;
    std::uint32_t nReportTick;
    // Written before nCodeCount is published (release), read by the main thread only below the
    // count it has seen (acquire); never written again once the count is not 0.
    std::array<std::string, CODELIST_SIZE> strCodeList;
    std::atomic<bool> bReplyReceived;
    std::atomic<std::int32_t> nCodeCount;
};

// Any thread. One write and one flush of standard output, so outputs of two threads never mix.
void WriteOut(const std::string& strText);
