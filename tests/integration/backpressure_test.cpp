// A decoder that floods a host whose callback cannot keep up, through the real shared library: the
// library stops reading while the host is behind, so the host's heap stays within the bound on
// waiting messages and TCP holds the decoder back, and every message still arrives whole and in
// order. Stop during such a flood ends the link with one disconnected notification.
#include "integration/procfigures.h"
#include "support/testdecoder.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <quillon/quillon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace
{
using namespace qtest;
using std::chrono::milliseconds;

// The library's high mark on received messages waiting for the host.
constexpr std::size_t kHighMark = 32u << 20;
// What the heap may hold beyond the waiting messages: the message being reassembled, the decoder's
// write batch, the library's and the test's own odds and ends. A sanitizer's allocator rounds
// blocks up to coarser size classes and counts what it rounded to (a 1 KiB body takes about a
// quarter more there), so its margin is wider.
constexpr std::size_t kMargin = kSanitized ? (16u << 20) : (8u << 20);
constexpr std::size_t kMessage = 1024;
// Far beyond the mark and what the sockets' buffers hold; smaller under a sanitizer, whose runtime
// slows every byte.
constexpr std::size_t kFlood = kSanitized ? (96u << 20) : (256u << 20);
constexpr std::size_t kCount = kFlood / kMessage;
constexpr milliseconds kDrainWait{240000};

// A host that checks each message against the flood's sequence as it arrives and keeps none of
// them. Its callback can be held at a gate, or take a while over every message.
class CFloodHost
{
public:
    explicit CFloodHost(std::chrono::microseconds perMessage = std::chrono::microseconds(0))
        : m_perMessage(perMessage)
    {
        s_pHost.store(this);
        QuillonFormatC format{0, 1, 1, 0};
        m_handle = ::Start(&OnReceive, &OnConnected, &OnDisconnected, &OnTimeout, "", "", &format);
    }
    ~CFloodHost()
    {
        m_gate.Open();
        Stop();
        s_pHost.store(nullptr);
    }

    void Connect(uint16_t nPort) { ::Connect("127.0.0.1", std::to_string(nPort).c_str(), m_handle); }
    void Stop()
    {
        if (m_handle != nullptr)
            ::Stop(m_handle);
        m_handle = nullptr;
    }

    CGate m_gate;
    std::atomic<std::size_t> m_nReceived{0};
    std::atomic<std::size_t> m_nWrong{0};
    std::atomic<std::size_t> m_nConnected{0};
    std::atomic<std::size_t> m_nDisconnected{0};
    // Messages that came after the disconnected notification.
    std::atomic<std::size_t> m_nLate{0};

private:
    // Link main thread.
    void Receive(const void* pData, std::size_t nLength)
    {
        if (m_nReceived.load() == 0)
        {
            EXPECT_TRUE(m_gate.Pass());
        }
        if (m_perMessage.count() > 0)
            std::this_thread::sleep_for(m_perMessage);
        if (m_nDisconnected.load() > 0)
            ++m_nLate;
        const std::string strExpected = FloodBody(m_nReceived.load(), kMessage);
        if (nLength != strExpected.size() ||
            strExpected.compare(0, nLength, static_cast<const char*>(pData), nLength) != 0)
            ++m_nWrong;
        ++m_nReceived;
    }

    static void OnReceive(const void* pData, size_t nLength, QuillonHandle)
    {
        if (CFloodHost* p = s_pHost.load())
            p->Receive(pData, nLength);
    }
    static void OnConnected(QuillonHandle)
    {
        if (CFloodHost* p = s_pHost.load())
            ++p->m_nConnected;
    }
    static void OnDisconnected(QuillonHandle)
    {
        if (CFloodHost* p = s_pHost.load())
            ++p->m_nDisconnected;
    }
    static void OnTimeout(QuillonHandle) {}

    static std::atomic<CFloodHost*> s_pHost;
    const std::chrono::microseconds m_perMessage;
    QuillonHandle m_handle = nullptr;
};

std::atomic<CFloodHost*> CFloodHost::s_pHost{nullptr};

// The most the heap held while it ran, sampled on its own thread.
class CHeapPeak
{
public:
    CHeapPeak()
        : m_thread(
              [this]
              {
                  while (!m_bStop.load())
                  {
                      m_nPeak.store(std::max(m_nPeak.load(), HeapBytes()));
                      std::this_thread::sleep_for(milliseconds(2));
                  }
              })
    {
    }
    ~CHeapPeak() { Finish(); }
    std::size_t Finish()
    {
        m_bStop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        return m_nPeak.load();
    }

private:
    std::atomic<bool> m_bStop{false};
    std::atomic<std::size_t> m_nPeak{0};
    std::thread m_thread;
};

DecoderOptions FloodingDecoder()
{
    DecoderOptions options;
    options.nFloodBytes = kFlood;
    options.nFloodMessageSize = kMessage;
    return options;
}

TEST(Backpressure, HostBehindAFloodKeepsItsHeapBoundedAndGetsEveryMessageInOrder)
{
    CTestDecoder decoder(FloodingDecoder());
    CFloodHost host;
    const std::size_t nBefore = HeapBytes();
    CHeapPeak peak;
    host.Connect(decoder.Port());

    // The host holds its first message until the decoder can write no more: it has sent more than
    // the mark, and then nothing for a second (or, were nothing holding it back, everything).
    std::size_t nLastWritten = 0;
    auto tLastChange = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            ConnectionInfo info = decoder.LastConnection();
            auto now = std::chrono::steady_clock::now();
            if (info.nBytesWritten != nLastWritten)
            {
                nLastWritten = info.nBytesWritten;
                tLastChange = now;
            }
            return info.nFloodSent == kCount ||
                   (info.nBytesWritten > kHighMark && now - tLastChange > std::chrono::seconds(1));
        },
        kDrainWait));
    EXPECT_LT(decoder.LastConnection().nFloodSent, kCount);

    host.m_gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return host.m_nReceived.load() >= kCount; }, kDrainWait));
    const std::size_t nGrowth = Growth(nBefore, peak.Finish());
    std::printf("flood of %zu MiB: heap grew by %.1f MiB at most\n", kFlood >> 20,
                static_cast<double>(nGrowth) / (1 << 20));
    EXPECT_LE(nGrowth, kHighMark + kMargin);
    EXPECT_EQ(host.m_nReceived.load(), kCount);
    EXPECT_EQ(host.m_nWrong.load(), 0u);
    EXPECT_EQ(host.m_nConnected.load(), 1u);
    EXPECT_EQ(host.m_nDisconnected.load(), 0u);

    host.Stop();
    EXPECT_EQ(host.m_nDisconnected.load(), 1u);
}

TEST(Backpressure, StopDuringAFloodGivesOneDisconnected)
{
    CTestDecoder decoder(FloodingDecoder());
    CFloodHost host(std::chrono::microseconds(50));
    host.m_gate.Open();
    host.Connect(decoder.Port());
    // The decoder has written more than the mark and the sockets hold: the host is behind.
    ASSERT_TRUE(WaitUntil([&] { return decoder.LastConnection().nBytesWritten > kHighMark + (16u << 20); },
                          kDrainWait));

    host.Stop();
    EXPECT_EQ(host.m_nDisconnected.load(), 1u);
    EXPECT_EQ(host.m_nLate.load(), 0u);
    EXPECT_EQ(host.m_nWrong.load(), 0u);
    EXPECT_LT(host.m_nReceived.load(), kCount);
    EXPECT_TRUE(decoder.WaitForClientGone());
}
} // namespace
