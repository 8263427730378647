// A decoder that stops reading after the log-on while the host has queued more than the sockets can
// ever hold, so the library's write waits for room that never comes. A stop the host asks for still
// ends the link with exactly one disconnected notification: Stop (or Release) returns, and after
// Disconnect the same instance connects again, logs on and delivers.
#include "integration/instance.h"
#include "support/netutil.h"
#include "support/testdecoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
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
        pInstance->Free();
        EXPECT_EQ(rec.Kinds(), (std::vector<std::string>{"connected", "disconnected"}));
        return;
    }

    pInstance->Disconnect();
    ASSERT_TRUE(rec.WaitCount("disconnected", 1));
    // Only now does the decoder let go: the library ended the link on its own. The library's close
    // waits behind the unread bytes and never reaches the decoder, which serves the next
    // connection only when this one has ended.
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
