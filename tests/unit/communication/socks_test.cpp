// SOCKS4, SOCKS4a and SOCKS5 in the connect loop: the request bytes, links through the test proxy,
// every way a proxy can refuse or misbehave, and one user-and-password connection through a real
// SOCKS5 proxy on loopback.
#include "communication/socks.h"
#include "transport_support.h"

#include "support/netutil.h"
#include "support/socksproxy.h"
#include "support/testdecoder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <thread>

extern char** environ;

using namespace transport_test;

namespace
{
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

std::string PortBytes(std::uint16_t nPort)
{
    return Bytes({nPort >> 8, nPort & 0xFF});
}

const DWORD kLoopback = htonl(INADDR_LOOPBACK);

// The request builders, byte for byte; the replies judged as the protocol reads them.
TEST(SocksBytes, RequestsAreBuiltByteForByte)
{
    std::string req;
    ASSERT_TRUE(quillon_socks::BuildSocks4Request(false, 0x1F90, kLoopback, "alice", "ignored", req));
    EXPECT_EQ(req, Bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1}) + "alice" + Bytes({0}));
    ASSERT_TRUE(quillon_socks::BuildSocks4Request(true, 0x0102, kLoopback, "", "decoder.example", req));
    EXPECT_EQ(req, Bytes({4, 1, 1, 2, 0, 0, 0, 1, 0}) + "decoder.example" + Bytes({0}));

    EXPECT_EQ(quillon_socks::Socks5Greeting(), Bytes({5, 2, 2, 0}));
    ASSERT_TRUE(quillon_socks::BuildSocks5Auth("bob", "secret", req));
    EXPECT_EQ(req, Bytes({1, 3}) + "bob" + Bytes({6}) + "secret");
    ASSERT_TRUE(quillon_socks::BuildSocks5Auth("", "", req));
    EXPECT_EQ(req, Bytes({1, 0, 0}));
    ASSERT_TRUE(quillon_socks::BuildSocks5Connect("10.1.2.3", 0xABCD, req));
    EXPECT_EQ(req, Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0xAB, 0xCD}));
    ASSERT_TRUE(quillon_socks::BuildSocks5Connect("decoder", 80, req));
    EXPECT_EQ(req, Bytes({5, 1, 0, 3, 7}) + "decoder" + Bytes({0, 80}));
}

TEST(SocksBytes, TextsThatDoNotFitFailInsteadOfSendingAWrongLength)
{
    const std::string s255(255, 'u');
    const std::string s256(256, 'u');
    std::string req;
    EXPECT_TRUE(quillon_socks::BuildSocks5Auth(s255, s255, req));
    EXPECT_EQ(req.size(), 1u + 1 + 255 + 1 + 255);
    EXPECT_FALSE(quillon_socks::BuildSocks5Auth(s256, "p", req));
    EXPECT_FALSE(quillon_socks::BuildSocks5Auth("u", s256, req));
    EXPECT_TRUE(quillon_socks::BuildSocks5Connect(s255, 1, req));
    EXPECT_FALSE(quillon_socks::BuildSocks5Connect(s256, 1, req));
    EXPECT_FALSE(quillon_socks::BuildSocks5Connect("", 1, req));
    EXPECT_FALSE(quillon_socks::BuildSocks4Request(false, 1, kLoopback, s256, "", req));
    EXPECT_FALSE(quillon_socks::BuildSocks4Request(true, 1, 0, "", s256, req));
    // A zero byte would end the text early on the wire and shift what follows.
    EXPECT_FALSE(quillon_socks::BuildSocks4Request(false, 1, kLoopback, std::string("a\0b", 3), "", req));
    EXPECT_FALSE(quillon_socks::BuildSocks4Request(true, 1, 0, "", std::string("h\0st", 4), req));
}

TEST(SocksBytes, RepliesAreJudgedByTheirBytes)
{
    auto u = [](std::initializer_list<int> b)
    {
        std::vector<unsigned char> v;
        for (int x : b)
            v.push_back(static_cast<unsigned char>(x));
        return v;
    };
    EXPECT_TRUE(quillon_socks::Socks4Granted(u({0, 0x5A, 1, 2, 3, 4, 5, 6}).data()));
    EXPECT_FALSE(quillon_socks::Socks4Granted(u({0, 0x5B, 0, 0, 0, 0, 0, 0}).data()));
    EXPECT_FALSE(quillon_socks::Socks4Granted(u({4, 0x5A, 0, 0, 0, 0, 0, 0}).data()));

    EXPECT_EQ(quillon_socks::Socks5MethodChosen(u({5, 0}).data()), quillon_socks::SOCKS5_METHOD_NONE);
    EXPECT_EQ(quillon_socks::Socks5MethodChosen(u({5, 2}).data()), quillon_socks::SOCKS5_METHOD_PASSWORD);
    EXPECT_EQ(quillon_socks::Socks5MethodChosen(u({5, 0xFF}).data()), quillon_socks::SOCKS5_METHOD_REFUSED);
    EXPECT_EQ(quillon_socks::Socks5MethodChosen(u({5, 1}).data()), quillon_socks::SOCKS5_METHOD_REFUSED);
    EXPECT_EQ(quillon_socks::Socks5MethodChosen(u({4, 0}).data()), quillon_socks::SOCKS5_METHOD_REFUSED);

    EXPECT_TRUE(quillon_socks::Socks5AuthAccepted(u({1, 0}).data()));
    EXPECT_FALSE(quillon_socks::Socks5AuthAccepted(u({1, 1}).data()));
    EXPECT_FALSE(quillon_socks::Socks5AuthAccepted(u({5, 0}).data()));

    EXPECT_EQ(quillon_socks::Socks5AddressLength(u({5, 0, 0, 1}).data(), 0), 4);
    EXPECT_EQ(quillon_socks::Socks5AddressLength(u({5, 0, 0, 3}).data(), 9), 9);
    EXPECT_EQ(quillon_socks::Socks5AddressLength(u({5, 0, 0, 4}).data(), 0), 16);
    EXPECT_EQ(quillon_socks::Socks5AddressLength(u({5, 0, 0, 2}).data(), 0), -1);
    EXPECT_TRUE(quillon_socks::Socks5Succeeded(u({5, 0, 0, 1}).data()));
    EXPECT_FALSE(quillon_socks::Socks5Succeeded(u({5, 1, 0, 1}).data()));
    EXPECT_FALSE(quillon_socks::Socks5Succeeded(u({4, 0, 0, 1}).data()));
}

qtest::DecoderOptions RawDecoder()
{
    qtest::DecoderOptions options;
    options.mode = qtest::Mode::RawFrames;
    options.bScriptXml = false;
    return options;
}

class CSocksTest : public CTimingFixture
{
protected:
    void SetUp() override { quillon_timing::SetTimingsForTest(Timings(300, 600, 0.05, 20, 30)); }

    CRecordingConnection& Conn() { return m_comms.m_connection; }

    // A message each way through the relay, intact.
    void ExpectExchange(qtest::CTestDecoder& decoder)
    {
        ASSERT_TRUE(decoder.SendMessage(0x31, "through the proxy", qtest::Transform::None));
        ASSERT_TRUE(Conn().WaitForMessages(1));
        EXPECT_EQ(Conn().Messages()[0].strData, "through the proxy");
        Conn().Send(0x32, "and back");
        auto got = decoder.WaitForMessage([](const qtest::ReceivedMessage& m) { return m.nId == 0x32; });
        ASSERT_TRUE(got);
        EXPECT_EQ(got->strBody, "and back");
    }

    CTestClientComms m_comms;
};

struct GrantCase
{
    const char* name;
    int nType;
    const char* host;
    const char* user;
    const char* password;
    qtest::Socks5Auth auth;
    std::uint8_t nBindType;
    // Every byte the proxy should read before the relay, for the decoder's port.
    std::string (*request)(std::uint16_t);
};

void PrintTo(const GrantCase& c, std::ostream* os)
{
    *os << c.name;
}

class CSocksGrant : public CSocksTest, public ::testing::WithParamInterface<GrantCase>
{
};

TEST_P(CSocksGrant, LinkRunsThroughTheProxy)
{
    const GrantCase& c = GetParam();
    qtest::CTestDecoder decoder(RawDecoder());
    qtest::SocksOptions proxyOptions;
    proxyOptions.socks5Auth = c.auth;
    proxyOptions.nBindAddressType = c.nBindType;
    proxyOptions.bCheckCredentials = c.auth == qtest::Socks5Auth::UserPassword;
    proxyOptions.strUser = c.user;
    proxyOptions.strPassword = c.password;
    qtest::CSocksProxy proxy(proxyOptions);
    m_comms.SetProxy(c.nType, "127.0.0.1", std::to_string(proxy.Port()), c.user, c.password);
    m_comms.Start(c.host, std::to_string(decoder.Port()));

    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    ASSERT_TRUE(decoder.WaitForConnections(1));
    // The first bytes the link reads are the decoder's: a reply read short or long would garble them.
    ExpectExchange(decoder);
    qtest::SocksSession session = proxy.Session(1);
    EXPECT_TRUE(session.bGranted);
    EXPECT_EQ(session.nPort, decoder.Port());
    EXPECT_EQ(session.strRequest, c.request(decoder.Port()));
    m_comms.Stop();
    EXPECT_EQ(proxy.Sessions().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CSocksGrant,
    ::testing::Values(
        GrantCase{"socks4", PROXY_SOCKS4, "127.0.0.1", "alice", "", qtest::Socks5Auth::None, 1,
                  [](std::uint16_t p) {
                      return Bytes({4, 1}) + PortBytes(p) + Bytes({127, 0, 0, 1}) + "alice" + Bytes({0});
                  }},
        GrantCase{"socks4a", PROXY_SOCKS4A, "localhost", "", "", qtest::Socks5Auth::None, 1,
                  [](std::uint16_t p) {
                      return Bytes({4, 1}) + PortBytes(p) + Bytes({0, 0, 0, 1, 0}) + "localhost" + Bytes({0});
                  }},
        GrantCase{"socks5_no_auth", PROXY_SOCKS5, "127.0.0.1", "", "", qtest::Socks5Auth::None, 1,
                  [](std::uint16_t p) {
                      return Bytes({5, 2, 2, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(p);
                  }},
        GrantCase{"socks5_user_password", PROXY_SOCKS5, "localhost", "bob", "secret",
                  qtest::Socks5Auth::UserPassword, 1,
                  [](std::uint16_t p)
                  {
                      return Bytes({5, 2, 2, 0, 1, 3}) + "bob" + Bytes({6}) + "secret" +
                             Bytes({5, 1, 0, 3, 9}) + "localhost" + PortBytes(p);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A SOCKS5 proxy made by hand that grants at once and then speaks as the decoder, so the reply
// and the first frame arrive together. Its bound address holds frame bytes: a reply read short
// would hand them to the link as a message, one read long would eat the real frame.
class CSocksReplyLength : public CSocksTest, public ::testing::WithParamInterface<std::uint8_t>
{
};

TEST_P(CSocksReplyLength, WholeReplyIsReadAndNothingMore)
{
    // Each bound address (with its port) is laid out so that stopping short anywhere in it, or
    // skipping it, leaves a frame header or a whole frame for the link.
    std::string bound;
    switch (GetParam())
    {
    case 1:
        // Address and port end in the frame signature.
        bound = Bytes({1, 127, 0, 0x34, 0x27, 0x83, 0x27});
        break;
    case 3:
    {
        // Two whole frames, so that one survives any shortfall up to a frame's length.
        std::string leak = qtest::MessageFrames(7, 0x66, "leaked");
        bound = Bytes({3, static_cast<int>(2 * leak.size())}) + leak + leak + Bytes({0, 80});
        break;
    }
    default:
        // A frame header from the third byte on that would swallow the real frame as its payload.
        bound = Bytes({4, 0, 0});
        for (std::uint32_t n : {qtest::kLinkSignature, 0x10u, 20u})
            qtest::PutU32(bound, n);
        bound += Bytes({1, 0, 0, 0});
        break;
    }
    std::uint16_t nPort = 0;
    qtest::CFd listen = qtest::ListenLoopback(0, nPort);
    ASSERT_TRUE(listen.Valid());
    std::thread proxy(
        [&]
        {
            if (qtest::WaitReadable(listen.Get(), qtest::kWaitLong) != 1)
                return;
            qtest::CFd fd = qtest::AcceptOne(listen.Get());
            std::string in;
            if (qtest::RecvExact(fd.Get(), in, 4, qtest::kWaitLong) != qtest::IoResult::Ok ||
                qtest::SendAll(fd.Get(), Bytes({5, 0}), qtest::kWaitLong) != qtest::IoResult::Ok ||
                qtest::RecvExact(fd.Get(), in, 10, qtest::kWaitLong) != qtest::IoResult::Ok)
                return;
            std::string out = Bytes({5, 0, 0}) + bound + qtest::MessageFrames(1, 0x31, "from the decoder");
            if (qtest::SendAll(fd.Get(), out, qtest::kWaitLong) != qtest::IoResult::Ok)
                return;
            // Until the client leaves.
            std::string sink;
            Clock::time_point deadline = Clock::now() + qtest::kWaitLong;
            while (Clock::now() < deadline &&
                   qtest::RecvSome(fd.Get(), sink, 65536, milliseconds(100)) != qtest::IoResult::Closed)
                sink.clear();
        });
    m_comms.SetProxy(PROXY_SOCKS5, "127.0.0.1", std::to_string(nPort), "", "");
    m_comms.Start("127.0.0.1", "9");
    EXPECT_TRUE(Conn().WaitForMessages(1));
    m_comms.Stop();
    proxy.join();
    std::vector<CRecordingConnection::Received> got = Conn().Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].nId, 0x31u);
    EXPECT_EQ(got[0].strData, "from the decoder");
}

INSTANTIATE_TEST_SUITE_P(BoundAddressTypes, CSocksReplyLength, ::testing::Values(1, 3, 4));

struct RefusalCase
{
    const char* name;
    int nType;
    qtest::SocksMode mode;
    qtest::Socks5Step step;
    bool bWrongPassword;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class CSocksRefusal : public CSocksTest, public ::testing::WithParamInterface<RefusalCase>
{
};

// A negotiation that fails closes the socket and pauses, but is no failed connect: eleven
// sessions without a timeout show it never counts towards the ten.
TEST_P(CSocksRefusal, NoLinkAndNoTimeoutThoughTheLoopGoesOn)
{
    const RefusalCase& c = GetParam();
    qtest::CTestDecoder decoder(RawDecoder());
    qtest::SocksOptions proxyOptions;
    proxyOptions.mode = c.mode;
    proxyOptions.socks5FailAt = c.step;
    proxyOptions.bCheckCredentials = true;
    proxyOptions.strUser = "bob";
    proxyOptions.strPassword = "secret";
    qtest::CSocksProxy proxy(proxyOptions);
    m_comms.SetProxy(c.nType, "127.0.0.1", std::to_string(proxy.Port()), "bob",
                     c.bWrongPassword ? "wrong" : "secret");
    m_comms.Start("127.0.0.1", std::to_string(decoder.Port()));

    ASSERT_TRUE(proxy.WaitForSessions(11));
    m_comms.Stop();
    EXPECT_EQ(m_comms.m_nTimeouts.load(), 0);
    EXPECT_EQ(Conn().CountOf("linkup"), 0u);
    EXPECT_EQ(decoder.ConnectionCount(), 0u);
    EXPECT_FALSE(proxy.Session(1).bGranted);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CSocksRefusal,
    ::testing::Values(RefusalCase{"socks4_refused", PROXY_SOCKS4, qtest::SocksMode::Refuse,
                                  qtest::Socks5Step::Connect, false},
                      RefusalCase{"socks4_short", PROXY_SOCKS4, qtest::SocksMode::ShortReply,
                                  qtest::Socks5Step::Connect, false},
                      RefusalCase{"socks4_malformed", PROXY_SOCKS4, qtest::SocksMode::MalformedReply,
                                  qtest::Socks5Step::Connect, false},
                      RefusalCase{"socks4a_refused", PROXY_SOCKS4A, qtest::SocksMode::Refuse,
                                  qtest::Socks5Step::Connect, false},
                      RefusalCase{"socks5_no_method", PROXY_SOCKS5, qtest::SocksMode::Refuse,
                                  qtest::Socks5Step::Method, false},
                      RefusalCase{"socks5_method_short", PROXY_SOCKS5, qtest::SocksMode::ShortReply,
                                  qtest::Socks5Step::Method, false},
                      RefusalCase{"socks5_method_malformed", PROXY_SOCKS5, qtest::SocksMode::MalformedReply,
                                  qtest::Socks5Step::Method, false},
                      RefusalCase{"socks5_auth_refused", PROXY_SOCKS5, qtest::SocksMode::Refuse,
                                  qtest::Socks5Step::Auth, false},
                      RefusalCase{"socks5_auth_short", PROXY_SOCKS5, qtest::SocksMode::ShortReply,
                                  qtest::Socks5Step::Auth, false},
                      RefusalCase{"socks5_auth_malformed", PROXY_SOCKS5, qtest::SocksMode::MalformedReply,
                                  qtest::Socks5Step::Auth, false},
                      RefusalCase{"socks5_wrong_password", PROXY_SOCKS5, qtest::SocksMode::Grant,
                                  qtest::Socks5Step::Connect, true},
                      RefusalCase{"socks5_connect_refused", PROXY_SOCKS5, qtest::SocksMode::Refuse,
                                  qtest::Socks5Step::Connect, false},
                      RefusalCase{"socks5_connect_short", PROXY_SOCKS5, qtest::SocksMode::ShortReply,
                                  qtest::Socks5Step::Connect, false},
                      RefusalCase{"socks5_connect_malformed", PROXY_SOCKS5, qtest::SocksMode::MalformedReply,
                                  qtest::Socks5Step::Connect, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnsentCase
{
    const char* name;
    int nType;
    std::string host;
    const char* port; // the target's port text
    std::string user;
    std::string request; // what the proxy reads before the client gives up
};

void PrintTo(const UnsentCase& c, std::ostream* os)
{
    *os << c.name;
}

class CSocksNotSent : public CSocksTest, public ::testing::WithParamInterface<UnsentCase>
{
};

// Settings that cannot make a valid request fail the negotiation before the bad part is sent.
TEST_P(CSocksNotSent, NegotiationFailsBeforeTheBadPart)
{
    const UnsentCase& c = GetParam();
    qtest::CSocksProxy proxy;
    m_comms.SetProxy(c.nType, "127.0.0.1", std::to_string(proxy.Port()), c.user, "secret");
    m_comms.Start(c.host, c.port);

    ASSERT_TRUE(proxy.WaitForSessions(2));
    ASSERT_TRUE(proxy.WaitForSessionEnd(1));
    m_comms.Stop();
    EXPECT_EQ(proxy.Session(1).strRequest, c.request);
    EXPECT_EQ(m_comms.m_nTimeouts.load(), 0);
    EXPECT_EQ(Conn().CountOf("linkup"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CSocksNotSent,
    ::testing::Values(UnsentCase{"target_port_letters", PROXY_SOCKS5, "127.0.0.1", "http", "bob", ""},
                      UnsentCase{"target_port_zero", PROXY_SOCKS4, "127.0.0.1", "0", "bob", ""},
                      UnsentCase{"unknown_proxy_type", 7, "127.0.0.1", "9", "bob", ""},
                      UnsentCase{"socks4_user_with_zero", PROXY_SOCKS4, "127.0.0.1", "9",
                                 std::string("b\0b", 3), ""},
                      UnsentCase{"socks4a_host_too_long", PROXY_SOCKS4A, std::string(256, 'h'), "9", "", ""},
                      UnsentCase{"socks5_user_too_long", PROXY_SOCKS5, "127.0.0.1", "9",
                                 std::string(256, 'u'), Bytes({5, 2, 2, 0})}),
    [](const auto& info) { return std::string(info.param.name); });

// A proxy that accepts and never answers holds each attempt only up to the reply limit.
TEST_F(CSocksTest, SilentProxyIsGivenUpAtTheReplyLimit)
{
    quillon_timing::SetTimingsForTest(Timings(300, 600, 0.05, 20, 0.3));
    qtest::SocksOptions proxyOptions;
    proxyOptions.mode = qtest::SocksMode::NeverAnswer;
    proxyOptions.socks5FailAt = qtest::Socks5Step::Method;
    qtest::CSocksProxy proxy(proxyOptions);
    m_comms.SetProxy(PROXY_SOCKS5, "127.0.0.1", std::to_string(proxy.Port()), "", "");
    m_comms.Start("127.0.0.1", "9");
    ASSERT_TRUE(proxy.WaitForSessions(3));
    ASSERT_TRUE(proxy.WaitForSessionEnd(1));
    m_comms.Stop();
    EXPECT_EQ(m_comms.m_nTimeouts.load(), 0);
}

// With the fixed reply limit far off, a stop still ends the wait for the silent proxy.
TEST_F(CSocksTest, StopEndsTheWaitForASilentProxy)
{
    quillon_timing::ResetTimingsForTest();
    qtest::SocksOptions proxyOptions;
    proxyOptions.mode = qtest::SocksMode::NeverAnswer;
    qtest::CSocksProxy proxy(proxyOptions);
    m_comms.SetProxy(PROXY_SOCKS4, "127.0.0.1", std::to_string(proxy.Port()), "", "");
    m_comms.Start("127.0.0.1", "9");
    ASSERT_TRUE(proxy.WaitForSessions(1));
    ASSERT_TRUE(proxy.WaitForRequestBytes(1, 9));
    Clock::time_point t0 = Clock::now();
    m_comms.Stop();
    EXPECT_LT(SecondsSince(t0), 15.0);
    EXPECT_EQ(Conn().CountOf("linkup"), 0u);
}

// A real SOCKS5 proxy from the distribution, run as a child process on a loopback port the test
// holds: the proxy binds with address reuse and shares it, while no test running beside this one
// can take it. It counts as up once it answers a SOCKS5 greeting on that port.
class CRealSocks5 : public CSocksTest
{
protected:
    static constexpr const char* kProgram = "/usr/bin/microsocks";

    void SetUp() override
    {
        CSocksTest::SetUp();
        if (::access(kProgram, X_OK) != 0)
            GTEST_SKIP() << kProgram << " is not installed";
        m_port = qtest::RefusingLoopback(m_nPort, true);
        ASSERT_TRUE(m_port.Valid());
        std::string port = std::to_string(m_nPort);
        const char* argv[] = {kProgram, "-i",    "127.0.0.1", "-p",       port.c_str(),
                              "-u",     "quill", "-P",        "pa55word", nullptr};
        ASSERT_EQ(::posix_spawn(&m_pid, kProgram, nullptr, nullptr, const_cast<char* const*>(argv), environ),
                  0);
        bool bEnded = false;
        ASSERT_TRUE(qtest::WaitUntil(
            [&]
            {
                int nStatus = 0;
                bEnded = ::waitpid(m_pid, &nStatus, WNOHANG) == m_pid;
                return bEnded || AnswersGreeting();
            }));
        if (bEnded)
            m_pid = 0;
        ASSERT_FALSE(bEnded) << "the proxy ended instead of listening on port " << m_nPort;
    }
    // Offers the user-and-password method, as the library will, and expects the proxy to pick it.
    bool AnswersGreeting() const
    {
        qtest::CFd probe = qtest::ConnectLoopback(m_nPort);
        std::string answer;
        return probe.Valid() &&
               qtest::SendAll(probe.Get(), Bytes({5, 1, 2}), milliseconds(5000)) == qtest::IoResult::Ok &&
               qtest::RecvExact(probe.Get(), answer, 2, milliseconds(5000)) == qtest::IoResult::Ok &&
               answer == Bytes({5, 2});
    }
    void TearDown() override
    {
        m_comms.Stop();
        if (m_pid > 0)
            Kill(m_pid);
        CSocksTest::TearDown();
    }
    static void Kill(pid_t pid)
    {
        ::kill(pid, SIGKILL);
        int nStatus = 0;
        ::waitpid(pid, &nStatus, 0);
    }

    qtest::CFd m_port;
    pid_t m_pid = 0;
    std::uint16_t m_nPort = 0;
};

TEST_F(CRealSocks5, UserAndPasswordConnectionCarriesMessages)
{
    qtest::CTestDecoder decoder(RawDecoder());
    m_comms.SetProxy(PROXY_SOCKS5, "127.0.0.1", std::to_string(m_nPort), "quill", "pa55word");
    m_comms.Start("127.0.0.1", std::to_string(decoder.Port()));
    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    // The proxy answers once its connection to the decoder is made, which can be before the
    // decoder has taken that connection.
    ASSERT_TRUE(decoder.WaitForConnections(1));
    ExpectExchange(decoder);
}

TEST_F(CRealSocks5, WrongPasswordGivesNoLink)
{
    qtest::CTestDecoder decoder(RawDecoder());
    m_comms.SetProxy(PROXY_SOCKS5, "127.0.0.1", std::to_string(m_nPort), "quill", "not it");
    m_comms.Start("127.0.0.1", std::to_string(decoder.Port()));
    EXPECT_FALSE(Conn().WaitForEvent("linkup", 1, milliseconds(2000)));
    m_comms.Stop();
    EXPECT_EQ(decoder.ConnectionCount(), 0u);
    EXPECT_EQ(m_comms.m_nTimeouts.load(), 0);
}
} // namespace
