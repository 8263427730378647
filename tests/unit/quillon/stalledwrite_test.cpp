// A decoder that stops reading after the log-on while the host has queued more than the sockets can
// ever hold, so the library's write waits for room that never comes. A stop the host asks for still
// ends the link at once with exactly one disconnected notification: Stop (or Release) returns, and
// after Disconnect the same instance connects again, logs on and delivers.
// Through both public interfaces, built here from the core so that the test can make the write's own
// fallbacks slow: the shared library offers no way to change them.
#include "communication/timing.h"
#include "integration/instance.h"
#include "support/netutil.h"
#include "support/testdecoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace qtest;

constexpr std::size_t kMessageSize = 256 * 1024;
// More unread bytes than the rest of the log-on could leave at the decoder: the library's writes of
// the queued messages have reached a decoder that no longer reads.
constexpr std::size_t kUnreadSign = 16 * 1024;
// Beyond the library's send buffer: more than the decoder's small receive buffer takes, with room
// to spare.
constexpr std::size_t kBeyondSendBuffer = 2u << 20;
// The most the test queues; a machine whose send buffers grow further cannot stall the write here.
constexpr std::size_t kMostQueued = 128u << 20;
// Unread bytes that stand still this long: no byte flows, and the library's own socket is full.
constexpr std::chrono::milliseconds kSettled{1000};
// The write looks at its stop flags once a minute here, and a write of a stopping link is given up
// after a minute without progress: a stop that waits for either takes far longer than kAtOnce, one
// that wakes the write takes milliseconds.
constexpr double kFallbackSeconds = 60.0;
constexpr std::chrono::milliseconds kAtOnce{15000};

std::string Filler(std::size_t nSize)
{
    std::string strXml = "<Message version=\"1.0\">\n<Data>";
    const std::string strTail = "</Data>\n</Message>\n";
    while (strXml.size() + strTail.size() < nSize)
        strXml.push_back(static_cast<char>('a' + strXml.size() % 26));
    return strXml + strTail;
}

enum class HostStop
{
    Stop,       // Stop or Release: the instance is gone
    Disconnect, // the link ends, the instance stays
};

struct StallCase
{
    Api api;
    HostStop stop;
};

class StalledWrite : public ::testing::TestWithParam<StallCase>
{
protected:
    void SetUp() override
    {
        quillon_timing::CTimings timings = quillon_timing::DEFAULT_TIMINGS;
        timings.dAbandonWriteSeconds = kFallbackSeconds;
        timings.dWriteWaitSeconds = kFallbackSeconds;
        quillon_timing::SetTimingsForTest(timings);
        // The library sets no size on its socket, so its send buffer grows at most to this. The
        // decoder's receive buffer is small and fixed (see the decoder's options), so what the
        // queue holds beyond both can only wait for room.
        const std::size_t nSendBuffer = LargestSendBuffer();
        if (nSendBuffer == 0)
            GTEST_SKIP() << "the largest TCP send buffer (net.ipv4.tcp_wmem) cannot be read here";
        if (nSendBuffer + kBeyondSendBuffer > kMostQueued)
            GTEST_SKIP() << "a TCP send buffer may grow to " << nSendBuffer
                         << " bytes here (net.ipv4.tcp_wmem): the test would have to queue more than "
                         << kMostQueued << " bytes before the library's write waits";
        m_nMessages = (nSendBuffer + kBeyondSendBuffer) / kMessageSize + 1;
        DecoderOptions options;
        options.bScriptXml = false;
        m_decoder = std::make_unique<CTestDecoder>(options);
        options.bStopReadingAfterLogOn = true;
        m_decoder->SetOptionsFor(1, options);
    }

    // Logs on to the decoder that stops reading and queues the messages; returns once the library's
    // write waits for room: the decoder's unread bytes stand still, and the library has more to
    // write than its socket can hold.
    void ConnectAndStall(CInstance& instance)
    {
        instance.Connect("127.0.0.1", std::to_string(m_decoder->Port()));
        ASSERT_TRUE(instance.m_rec.WaitCount("connected", 1));
        const std::string strBody = Filler(kMessageSize);
        for (std::size_t i = 0; i < m_nMessages; ++i)
            instance.Send(strBody);
        ASSERT_TRUE(m_decoder->WaitForUnreadToSettle(1, kUnreadSign, kSettled));
    }

    void TearDown() override { quillon_timing::ResetTimingsForTest(); }

    // Runs fnEnd, which ends the stalled link and returns once it has ended; true when it did so
    // within kAtOnce. A stop that missed the write would wait out the fallback: the decoder then
    // resets the connection, so the write fails and the test ends.
    bool EndsAtOnce(const std::function<void()>& fnEnd)
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool bEnded = false;
        bool bLate = false;
        std::thread rescue(
            [&]
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (cv.wait_for(lock, kAtOnce, [&] { return bEnded; }))
                    return;
                bLate = true;
                lock.unlock();
                m_decoder->Drop(DropKind::Reset);
            });
        fnEnd();
        {
            std::lock_guard<std::mutex> lock(mutex);
            bEnded = true;
        }
        cv.notify_all();
        rescue.join();
        return !bLate;
    }

    std::unique_ptr<CTestDecoder> m_decoder;
    std::size_t m_nMessages = 0;
};

TEST_P(StalledWrite, HostStopGivesExactlyOneDisconnected)
{
    std::unique_ptr<CInstance> pInstance = MakeInstance(GetParam().api);
    ASSERT_TRUE(pInstance->Valid());
    ASSERT_NO_FATAL_FAILURE(ConnectAndStall(*pInstance));
    CRecorder& rec = pInstance->m_rec;

    if (GetParam().stop == HostStop::Stop)
    {
        const bool bAtOnce = EndsAtOnce([&] { pInstance->Free(); });
        EXPECT_TRUE(bAtOnce) << "Stop or Release waited for the write";
        EXPECT_EQ(rec.Kinds(), (std::vector<std::string>{"connected", "disconnected"}));
        return;
    }

    const bool bAtOnce = EndsAtOnce(
        [&]
        {
            pInstance->Disconnect();
            EXPECT_TRUE(rec.WaitCount("disconnected", 1));
        });
    EXPECT_TRUE(bAtOnce) << "the link that Disconnect ended waited for the write";
    // Only now does the decoder let go: the library ended the link on its own. Nothing follows the
    // frame the library gave up part-way, not even its close, so the decoder, which serves the next
    // connection only when this one has ended, lets go of it itself.
    m_decoder->Drop();
    pInstance->Connect("127.0.0.1", std::to_string(m_decoder->Port()));
    ASSERT_TRUE(rec.WaitCount("connected", 2));
    pInstance->Send("<Message version=\"1.0\">\n<Get item=\"after\"/>\n</Message>\n");
    std::optional<ReceivedMessage> message = m_decoder->WaitForXml("<Get item=\"after\"/>");
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->nConnection, 2u);
    pInstance->Free();
    EXPECT_EQ(rec.Kinds(),
              (std::vector<std::string>{"connected", "disconnected", "connected", "disconnected"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledWrite,
                         ::testing::Values(StallCase{Api::C, HostStop::Stop},
                                           StallCase{Api::Cpp, HostStop::Stop},
                                           StallCase{Api::C, HostStop::Disconnect},
                                           StallCase{Api::Cpp, HostStop::Disconnect}),
                         [](const ::testing::TestParamInfo<StallCase>& info)
                         {
                             return std::string(ApiName(info.param.api)) +
                                    (info.param.stop == HostStop::Stop ? "Stop" : "Disconnect");
                         });
} // namespace
