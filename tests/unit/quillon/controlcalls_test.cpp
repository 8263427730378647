// Control calls of one instance from many host threads at once, through both interfaces: any order
// is safe, and the instance still logs on and carries messages afterwards.
#include "communication/timing.h"
#include "integration/instance.h"
#include "support/netutil.h"
#include "support/testdecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace qtest;

class ControlCalls : public ::testing::TestWithParam<Api>
{
protected:
    // A refused connect is followed by a short pause, so each Connect waits only briefly for the
    // worker it replaces.
    void SetUp() override { quillon_timing::SetTimingsForTest({300.0, 600.0, 0.01, 20.0, 30.0, 2.0}); }
    void TearDown() override { quillon_timing::ResetTimingsForTest(); }
};

TEST_P(ControlCalls, ConnectDisconnectAndSendFromManyThreadsAtOnce)
{
    DecoderOptions options;
    options.bScriptXml = false;
    options.bEchoXml = true;
    CTestDecoder decoder(options);
    // A port held bound without listening, so no test beside this one can take it: every attempt
    // is refused at once.
    uint16_t nClosedPort = 0;
    CFd refusing = RefusingLoopback(nClosedPort);
    ASSERT_TRUE(refusing.Valid());
    const std::string strClosedPort = std::to_string(nClosedPort);
    auto p = MakeInstance(GetParam());

    constexpr int kRounds = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < kRounds; ++i)
                    p->Connect("127.0.0.1", strClosedPort);
            });
    threads.emplace_back(
        [&]
        {
            for (int i = 0; i < kRounds; ++i)
            {
                p->Disconnect();
                p->Send("<x/>");
            }
        });
    for (auto& th : threads)
        th.join();

    // Nothing was ever connected: every send was answered with the error message.
    EXPECT_EQ(p->m_rec.Count("receive"), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(p->m_rec.Count("connected"), 0u);

    p->Connect("127.0.0.1", std::to_string(decoder.Port()));
    ASSERT_TRUE(p->m_rec.WaitCount("connected", 1));
    p->Send("<after/>");
    EXPECT_TRUE(p->m_rec.WaitReceived("<after/>"));
    p->Free();
    EXPECT_EQ(p->m_rec.Count("disconnected"), 1u);
    EXPECT_FALSE(p->m_rec.Overlapped());
}

// Disconnect from inside a notification while another host thread waits in Connect for the link
// that notifies: the waiting control call must not keep the notification from returning.
TEST_P(ControlCalls, DisconnectInsideANotificationWhileConnectWaits)
{
    DecoderOptions options;
    options.bScriptXml = false;
    CTestDecoder decoder(options);
    auto p = MakeInstance(GetParam());
    p->m_hook = [&](const std::string& strKind)
    {
        if (strKind == "disconnected")
        {
            p->Disconnect();
            p->Send("<x/>");
        }
    };
    const std::string strPort = std::to_string(decoder.Port());
    for (int i = 0; i < 3; ++i)
    {
        p->Connect("127.0.0.1", strPort);
        ASSERT_TRUE(p->m_rec.WaitCount("connected", static_cast<std::size_t>(i + 1)));
    }
    p->Free();
    EXPECT_EQ(p->m_rec.Count("disconnected"), 3u);
}

INSTANTIATE_TEST_SUITE_P(Apis, ControlCalls, ::testing::Values(Api::C, Api::Cpp),
                         [](const ::testing::TestParamInfo<Api>& info) { return ApiName(info.param); });
} // namespace
