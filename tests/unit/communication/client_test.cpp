// The client's connect loop against the test decoder, closed loopback ports and a listener that
// never answers: port texts, reconnecting, the count of failed connects and its one timeout,
// stopping in every state.
#include "communication/client.h"
#include "transport_support.h"

#include "support/netutil.h"
#include "support/testdecoder.h"

#include <gtest/gtest.h>

#include <memory>

using namespace transport_test;

namespace
{
qtest::DecoderOptions RawDecoder()
{
    qtest::DecoderOptions options;
    options.mode = qtest::Mode::RawFrames;
    options.bScriptXml = false;
    return options;
}

class CClientTest : public CTimingFixture
{
protected:
    CTestClientComms m_comms;
    CRecordingConnection& Conn() { return m_comms.m_connection; }
};

TEST(CClientComms, ReadPortTextReadsLikePercentD)
{
    const std::vector<std::pair<std::string, int>> cases = {
        {"4242", 4242}, {"0", 0},  {"-1", -1},       {"", -1},    {"abc", -1}, {"81xyz", 81},
        {"  \t90", 90}, {"+7", 7}, {"70000", 70000}, {"- 5", -1}, {"0x50", 0}, {"12 34", 12},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CClientComms::ReadPortText(c.first), c.second) << '"' << c.first << '"';
}

class CPortTextWithoutNumber : public CClientTest, public ::testing::WithParamInterface<const char*>
{
};

// Such a port makes no attempt at all: an attempt would be refused and, with the short pause,
// would reach the timeout long before the worker ends.
TEST_P(CPortTextWithoutNumber, MakesNoAttemptAndNoNotification)
{
    quillon_timing::SetTimingsForTest(Timings(300, 600, 0.01));
    m_comms.Start("127.0.0.1", GetParam());
    ASSERT_TRUE(m_comms.WaitForWorkerEnd());
    EXPECT_EQ(m_comms.m_nTimeouts.load(), 0);
    EXPECT_EQ(m_comms.m_nGetConnection.load(), 0);
    EXPECT_TRUE(Conn().Events().empty());
}

INSTANTIATE_TEST_SUITE_P(Texts, CPortTextWithoutNumber, ::testing::Values("0", "-1", "", "letters"));

struct TargetCase
{
    const char* name;
    const char* host;
    // The port text from the decoder's port.
    std::string (*port)(std::uint16_t);
};

void PrintTo(const TargetCase& c, std::ostream* os)
{
    *os << c.name;
}

class CTargetTexts : public CClientTest, public ::testing::WithParamInterface<TargetCase>
{
};

TEST_P(CTargetTexts, ConnectToTheDecoder)
{
    qtest::CTestDecoder decoder(RawDecoder());
    m_comms.Start(GetParam().host, GetParam().port(decoder.Port()));
    ASSERT_TRUE(decoder.WaitForConnections(1));
    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    m_comms.Stop();
    EXPECT_EQ(m_comms.m_nTimeouts.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CTargetTexts,
    ::testing::Values(
        TargetCase{"digits", "127.0.0.1", [](std::uint16_t n) { return std::to_string(n); }},
        TargetCase{"digits_then_letters", "127.0.0.1",
                   [](std::uint16_t n) { return std::to_string(n) + "abc"; }},
        TargetCase{"leading_blanks", "127.0.0.1", [](std::uint16_t n) { return "  " + std::to_string(n); }},
        // Not refused: only the low 16 bits reach the socket address.
        TargetCase{"above_65535", "127.0.0.1", [](std::uint16_t n) { return std::to_string(n + 65536); }},
        TargetCase{"host_name", "localhost", [](std::uint16_t n) { return std::to_string(n); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CClientTest, ConnectsAgainAtOnceWhenTheLinkEnds)
{
    // A pause this long would miss every wait below: the second connect must not pause.
    quillon_timing::SetTimingsForTest(Timings(300, 600, 600));
    qtest::CTestDecoder decoder(RawDecoder());
    m_comms.Start("127.0.0.1", std::to_string(decoder.Port()));
    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    ASSERT_TRUE(decoder.WaitForConnections(1));
    ASSERT_TRUE(decoder.Drop());

    ASSERT_TRUE(decoder.WaitForConnections(2));
    ASSERT_TRUE(Conn().WaitForEvent("connected", 2));
    EXPECT_EQ(Conn().Events(),
              (std::vector<std::string>{"linkup", "connected", "linkdown", "disconnected", "ownerlinkclosed",
                                        "onlinkclosed", "linkup", "connected"}));
    EXPECT_EQ(m_comms.m_nGetConnection.load(), 2);
    // The first link is gone before the second is listed.
    EXPECT_EQ(m_comms.LiveLinks(), 1u);
    m_comms.Stop();
    EXPECT_EQ(m_comms.LiveLinks(), 0u);
}

TEST_F(CClientTest, TenRefusedConnectsThenExactlyOneTimeout)
{
    const double dPause = 0.2;
    quillon_timing::SetTimingsForTest(Timings(300, 600, dPause));
    std::uint16_t nPort = 0;
    qtest::CFd refusing = qtest::RefusingLoopback(nPort);
    ASSERT_TRUE(refusing.Valid());
    Clock::time_point t0 = Clock::now();
    m_comms.Start("127.0.0.1", std::to_string(nPort));
    ASSERT_TRUE(Conn().WaitForEvent("timeout"));
    ASSERT_TRUE(m_comms.WaitForWorkerEnd());
    // Nine pauses lie between ten attempts.
    EXPECT_GE(SecondsSince(t0), 9 * dPause);
    EXPECT_EQ(m_comms.m_nTimeouts.load(), 1);
    EXPECT_EQ(m_comms.m_nGetConnection.load(), 0);
}

// The one test with the fixed timing: ten connects with the real five-second pause between them.
TEST_F(CClientTest, TenRefusedConnectsWithTheFixedPause)
{
    std::uint16_t nPort = 0;
    qtest::CFd refusing = qtest::RefusingLoopback(nPort);
    ASSERT_TRUE(refusing.Valid());
    Clock::time_point t0 = Clock::now();
    m_comms.Start("127.0.0.1", std::to_string(nPort));
    ASSERT_TRUE(Conn().WaitForEvent("timeout", 1, milliseconds(120000)));
    EXPECT_GE(SecondsSince(t0), 45.0);
    ASSERT_TRUE(m_comms.WaitForWorkerEnd());
    EXPECT_EQ(m_comms.m_nTimeouts.load(), 1);
}

// An address that never answers: each connect is given up at the attempt limit and counts.
TEST_F(CClientTest, UnansweredConnectsCountAtTheAttemptLimit)
{
    const double dAttempt = 0.3;
    quillon_timing::SetTimingsForTest(Timings(300, 600, 0.01, dAttempt));
    CSilentListener listener;
    ASSERT_NE(listener.Port(), 0);
    Clock::time_point t0 = Clock::now();
    m_comms.Start("127.0.0.1", std::to_string(listener.Port()));
    ASSERT_TRUE(Conn().WaitForEvent("timeout"));
    EXPECT_GE(SecondsSince(t0), 10 * dAttempt);
    ASSERT_TRUE(m_comms.WaitForWorkerEnd());
    EXPECT_EQ(m_comms.m_nTimeouts.load(), 1);
}

struct StopCase
{
    const char* name;
    bool bSilent; // a listener that never answers, else a closed port
    double dPause;
    // How often the pause looks at the stop flag when nothing wakes it.
    double dPauseWait;
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class CStopWhileConnecting : public CClientTest, public ::testing::WithParamInterface<StopCase>
{
};

// With the fixed connect limit and a long pause, a stop must still end the worker within a few
// polls, and an attempt cut short by it does not count. The pause looks at the stop flag only every
// two minutes: a stop during it that the wake-up did not end at once would pass the bound.
TEST_P(CStopWhileConnecting, EndsTheWorkerPromptlyWithoutTimeout)
{
    quillon_timing::CTimings timings = Timings(300, 600, GetParam().dPause);
    timings.dPauseWaitSeconds = GetParam().dPauseWait;
    quillon_timing::SetTimingsForTest(timings);
    std::unique_ptr<CSilentListener> listener;
    std::uint16_t nPort = 0;
    qtest::CFd refusing = qtest::RefusingLoopback(nPort);
    ASSERT_TRUE(refusing.Valid());
    if (GetParam().bSilent)
    {
        listener.reset(new CSilentListener);
        nPort = listener->Port();
    }
    m_comms.Start("127.0.0.1", std::to_string(nPort));
    // Gives the worker time to be inside the connect or the pause.
    EXPECT_FALSE(Conn().WaitForEvent("timeout", 1, milliseconds(1500)));
    Clock::time_point t0 = Clock::now();
    m_comms.Stop();
    EXPECT_LT(SecondsSince(t0), 15.0);
    EXPECT_EQ(m_comms.m_nTimeouts.load(), 0);
    EXPECT_TRUE(m_comms.IsStopped());
}

INSTANTIATE_TEST_SUITE_P(States, CStopWhileConnecting,
                         ::testing::Values(StopCase{"during_connect", true, 5.0, 1.0},
                                           StopCase{"during_pause", false, 600.0, 120.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CClientTest, StopDuringALiveLinkReturnsAfterTheLinkHasEnded)
{
    qtest::DecoderOptions options = RawDecoder();
    options.bCloseOnCloseFrame = false;
    qtest::CTestDecoder decoder(options);
    m_comms.Start("127.0.0.1", std::to_string(decoder.Port()));
    ASSERT_TRUE(Conn().WaitForEvent("connected"));

    m_comms.Stop();
    EXPECT_EQ(Conn().CountOf("onlinkclosed"), 1u);
    EXPECT_EQ(m_comms.LiveLinks(), 0u);
    EXPECT_TRUE(m_comms.IsStopped());
    EXPECT_EQ(m_comms.m_nTimeouts.load(), 0);
    EXPECT_TRUE(decoder.WaitForClientGone());
    EXPECT_EQ(decoder.LastConnection().nCloseFrames, 1u);
    // No reconnect after a stop.
    EXPECT_EQ(decoder.ConnectionCount(), 1u);
}

// The host's Disconnect then Connect: the link ends with its close frame and one notification
// before the new worker starts, and the new worker connects to the same decoder again.
TEST_F(CClientTest, RequestStopThenStartConnectsAgain)
{
    qtest::CTestDecoder decoder(RawDecoder());
    m_comms.Start("127.0.0.1", std::to_string(decoder.Port()));
    ASSERT_TRUE(Conn().WaitForEvent("connected"));

    m_comms.RequestStop();
    m_comms.Start("127.0.0.1", std::to_string(decoder.Port()));
    EXPECT_EQ(Conn().CountOf("onlinkclosed"), 1u);
    ASSERT_TRUE(decoder.WaitForConnections(2));
    ASSERT_TRUE(Conn().WaitForEvent("connected", 2));
    EXPECT_EQ(decoder.Connection(1).nCloseFrames, 1u);
    m_comms.Stop();
    EXPECT_EQ(Conn().CountOf("onlinkclosed"), 2u);
    EXPECT_TRUE(decoder.WaitForClientGone());
    EXPECT_EQ(decoder.Connection(2).nCloseFrames, 1u);
    EXPECT_EQ(decoder.ConnectionCount(), 2u);
}

// The host's stop meets a link that the decoder is ending at the same moment, or the reconnect
// that follows it: every link that came up ends with exactly one notification, all before Stop
// returns.
TEST_F(CClientTest, StopWhileTheDecoderEndsTheLinkNotifiesOncePerLink)
{
    qtest::CTestDecoder decoder(RawDecoder());
    for (int nRound = 0; nRound < 5; ++nRound)
    {
        SCOPED_TRACE(nRound);
        const std::size_t nBefore = Conn().CountOf("linkup");
        m_comms.Start("127.0.0.1", std::to_string(decoder.Port()));
        ASSERT_TRUE(Conn().WaitForEvent("connected", nBefore + 1));
        // Every link is one connection the decoder takes, one at a time: this link's is the current.
        ASSERT_TRUE(decoder.WaitForConnections(nBefore + 1));
        ASSERT_TRUE(decoder.Drop(nRound % 2 == 0 ? qtest::DropKind::Close : qtest::DropKind::Reset));
        m_comms.Stop();
        EXPECT_TRUE(m_comms.IsStopped());
        EXPECT_EQ(m_comms.LiveLinks(), 0u);
        EXPECT_EQ(Conn().CountOf("onlinkclosed"), Conn().CountOf("linkup"));
    }
    EXPECT_EQ(m_comms.m_nTimeouts.load(), 0);
}

TEST_F(CClientTest, RequestStopEndsTheWorkerByItself)
{
    qtest::CTestDecoder decoder(RawDecoder());
    m_comms.Start("127.0.0.1", std::to_string(decoder.Port()));
    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    m_comms.RequestStop();
    ASSERT_TRUE(m_comms.WaitForWorkerEnd());
    EXPECT_EQ(Conn().CountOf("onlinkclosed"), 1u);
    EXPECT_EQ(m_comms.LiveLinks(), 0u);
}
} // namespace
