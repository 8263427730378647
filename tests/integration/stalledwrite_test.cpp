// A decoder that stops reading after the log-on while the host has queued far more than the
// sockets can hold, so the library's write waits for room that never comes. A stop the host asks
// for still ends the link with exactly one disconnected notification: Stop (or Release) returns,
// and after Disconnect the same instance connects again, logs on and delivers.
#include "integration/instance.h"
#include "support/testdecoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{
using namespace qtest;

constexpr std::size_t kMessageSize = 256 * 1024;
constexpr std::size_t kMessages = 100;
// More unread bytes than the rest of the log-on could leave at the decoder: the library's writes of
// the queued messages have reached a decoder that no longer reads.
constexpr std::size_t kUnreadSign = 16 * 1024;

// The most a TCP socket's send buffer grows to on its own (the library sets no size of its own).
std::size_t SendBufferLimit()
{
    std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t nMin = 0, nDefault = 0, nMax = 0;
    limits >> nMin >> nDefault >> nMax;
    return nMax;
}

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
    StalledWrite()
    {
        DecoderOptions options;
        options.bScriptXml = false;
        m_decoder = std::make_unique<CTestDecoder>(options);
        options.bStopReadingAfterLogOn = true;
        m_decoder->SetOptionsFor(1, options);
    }

    // Logs on to the decoder that stops reading and queues the messages; returns once the library
    // is writing them into the decoder's full socket.
    void ConnectAndStall(CInstance& instance)
    {
        instance.Connect("127.0.0.1", std::to_string(m_decoder->Port()));
        ASSERT_TRUE(instance.m_rec.WaitCount("connected", 1));
        // The decoder's receive buffer is small and fixed (see the decoder's options), so what the
        // queue holds beyond the send buffer's limit can only wait for room.
        ASSERT_GT(kMessages * kMessageSize, SendBufferLimit() + (1u << 20));
        const std::string strBody = Filler(kMessageSize);
        for (std::size_t i = 0; i < kMessages; ++i)
            instance.Send(strBody);
        ASSERT_TRUE(m_decoder->WaitFor(
            [](const std::vector<ConnectionInfo>& connections)
            { return !connections.empty() && connections[0].nUnreadBytes >= kUnreadSign; }));
    }

    std::unique_ptr<CTestDecoder> m_decoder;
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
