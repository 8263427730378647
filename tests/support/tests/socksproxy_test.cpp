// The SOCKS test proxy against requests written out byte by byte, relaying to the test decoder.
#include "rawclient.h"
#include "socksproxy.h"
#include "testbytes.h"
#include "testdecoder.h"

#include <gtest/gtest.h>

#include <memory>

namespace qtest
{
namespace
{

std::string Port2(uint16_t nPort)
{
    // The port goes high byte first, as SOCKS expects, so 1080 becomes 04 38.
    return std::string{static_cast<char>(nPort >> 8), static_cast<char>(nPort & 0xFF)};
}

std::string Socks4(uint16_t nPort, const std::string& ip4, const std::string& user)
{
    // SOCKS4 connect: version 4, command 1, the port, the four address bytes, then the user id
    // ended by a NUL.
    return Unhex("04 01") + Port2(nPort) + Unhex(ip4) + user + std::string(1, '\0');
}

std::string Socks5Auth(const std::string& user, const std::string& password)
{
    // Username/password sub-negotiation: version 1, then user and password, each preceded by a
    // one-byte length, so neither may exceed 255 bytes.
    return Unhex("01") + static_cast<char>(user.size()) + user + static_cast<char>(password.size()) +
           password;
}

std::string Socks5Connect(uint16_t nPort)
{
    return Unhex("05 01 00 01 7f 00 00 01") + Port2(nPort);
}

// The decoder's greeting arrives through the proxy.
void ExpectGreeting(CRawClient& client)
{
    WireMessage msg;
    ASSERT_TRUE(client.ReadMessage(msg));
    // Receiving the decoder's greeting id shows the proxy really connected to the decoder and is
    // relaying bytes.
    EXPECT_EQ(msg.nId, 0x100000u);
}

TEST(SocksProxy, Socks4GrantsAndRelays)
{
    CTestDecoder decoder;
    CSocksProxy proxy;
    CRawClient client(proxy.Port());
    std::string request = Socks4(decoder.Port(), "7f 00 00 01", "user");
    ASSERT_TRUE(client.Send(request));
    std::string reply;
    ASSERT_EQ(client.ReadExact(8, reply), IoResult::Ok);
    // A SOCKS4 reply is 8 bytes; 00 5a means the request was granted.
    EXPECT_EQ(Hex(reply.substr(0, 2)), "005a");
    ExpectGreeting(client);
    ASSERT_TRUE(client.Send(HandMessage(1, 0x200000, "request")));
    ASSERT_TRUE(decoder.WaitForMessageCount(1));
    EXPECT_EQ(decoder.Messages()[0].strBody, "request");

    // Sessions are numbered from 1, in the order the proxy accepted them.
    SocksSession s = proxy.Session(1);
    EXPECT_EQ(s.nVersion, 4);
    EXPECT_FALSE(s.bSocks4a);
    EXPECT_EQ(s.strRequest, request);
    EXPECT_EQ(s.strUserId, "user");
    EXPECT_EQ(s.strHost, "127.0.0.1");
    EXPECT_EQ(s.nPort, decoder.Port());
    EXPECT_TRUE(s.bGranted);

    // The decoder sees the client leave when the client leaves the proxy.
    client.Close();
    EXPECT_TRUE(decoder.WaitForClientGone());
    EXPECT_TRUE(proxy.WaitForSessionEnd(1));
}

TEST(SocksProxy, Socks4aCarriesTheHostName)
{
    CTestDecoder decoder;
    CSocksProxy proxy;
    CRawClient client(proxy.Port());
    ASSERT_TRUE(client.Send(Socks4(decoder.Port(), "00 00 00 01", "") + "localhost" + std::string(1, '\0')));
    std::string reply;
    ASSERT_EQ(client.ReadExact(8, reply), IoResult::Ok);
    EXPECT_EQ(Hex(reply.substr(0, 2)), "005a");
    ExpectGreeting(client);
    SocksSession s = proxy.Session(1);
    EXPECT_TRUE(s.bSocks4a);
    EXPECT_EQ(s.strHost, "localhost");
    EXPECT_EQ(s.strUserId, "");
}

TEST(SocksProxy, Socks5WithUserAndPassword)
{
    CTestDecoder decoder;
    struct Case
    {
        uint8_t nBindType;
        std::string bound; // BND.ADDR as the reply carries it
    };
    const Case cases[] = {{1, Unhex("01 7f 00 00 01")},
                          {3, Unhex("03 09") + "localhost"},
                          {4, Unhex("04 00000000000000000000000000000001")}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(int(c.nBindType));
        SocksOptions options;
        options.nBindAddressType = c.nBindType;
        CSocksProxy proxy(options);
        CRawClient client(proxy.Port());
        std::string bytes;
        // Offers two methods, 02 (username/password) and 00 (none); the proxy is expected to pick
        // 02.
        ASSERT_TRUE(client.Send(Unhex("05 02 02 00")));
        ASSERT_EQ(client.ReadExact(2, bytes), IoResult::Ok);
        EXPECT_EQ(Hex(bytes), "0502");
        ASSERT_TRUE(client.Send(Socks5Auth("alice", "secret")));
        bytes.clear();
        ASSERT_EQ(client.ReadExact(2, bytes), IoResult::Ok);
        // 01 00 is sub-negotiation version 1 with status 0, success.
        EXPECT_EQ(Hex(bytes), "0100");
        ASSERT_TRUE(client.Send(Socks5Connect(decoder.Port())));
        // Version 5, reply 00 (success) and the reserved byte, then the configured bound address
        // and port 1080.
        std::string expected = Unhex("05 00 00") + c.bound + Port2(1080);
        bytes.clear();
        ASSERT_EQ(client.ReadExact(expected.size(), bytes), IoResult::Ok);
        EXPECT_EQ(Hex(bytes), Hex(expected));
        ExpectGreeting(client);

        SocksSession s = proxy.Session(1);
        EXPECT_EQ(s.nVersion, 5);
        EXPECT_EQ(s.methods, (std::vector<uint8_t>{2, 0}));
        EXPECT_EQ(s.strUser, "alice");
        EXPECT_EQ(s.strPassword, "secret");
        // The request always used IPv4, so the session's address type is 1 whatever the configured
        // bind type.
        EXPECT_EQ(s.nAddressType, 1);
        EXPECT_EQ(s.nPort, decoder.Port());
        client.Close();
        // The decoder is shared across cases, so each case waits until its last connection has
        // ended before the next proxy connects.
        ASSERT_TRUE(decoder.WaitFor([&](auto& cs) { return !cs.empty() && !cs.back().bActive; }));
    }
}

// Each misbehaviour at each step: the exact bytes the client gets before the proxy hangs up.
TEST(SocksProxy, RefusesAndAnswersBadly)
{
    // A port nobody listens on.
    uint16_t nPort = 0;
    CFd refusing = RefusingLoopback(nPort);
    ASSERT_TRUE(refusing.Valid());
    // Each request holds exactly what the proxy reads before it answers, so that closing with
    // unread bytes cannot turn its orderly end into a reset.
    const std::string v4 = Socks4(nPort, "7f 00 00 01", "u");
    const std::string v5m = Unhex("05 02 02 00");
    // The SOCKS5 requests build on one another, and every later step's expected reply starts with
    // the replies of the earlier steps.
    const std::string v5a = v5m + Socks5Auth("u", "p");
    const std::string v5 = v5a + Socks5Connect(nPort);
    // A SOCKS4 reply echoes the requested port and address after its two status bytes.
    const std::string tail4 = Port2(nPort) + Unhex("7f 00 00 01");
    const std::string bound = Unhex("01 7f 00 00 01") + Port2(1080);
    struct Case
    {
        const char* name;
        SocksOptions options;
        std::string request;
        std::string reply;
    };
    auto opts = [](SocksMode mode, Socks5Step step = Socks5Step::Connect)
    {
        SocksOptions o;
        o.mode = mode;
        o.socks5FailAt = step;
        return o;
    };
    SocksOptions checked;
    checked.bCheckCredentials = true;
    checked.strUser = "u";
    checked.strPassword = "other";
    SocksOptions noAuth;
    noAuth.socks5Auth = Socks5Auth::None;
    const Case cases[] = {
        {"4 refuse", opts(SocksMode::Refuse), v4, Unhex("00 5b") + tail4},
        {"4 short", opts(SocksMode::ShortReply), v4, Unhex("00 5a 00")},
        {"4 malformed", opts(SocksMode::MalformedReply), v4, Unhex("04 5a") + tail4},
        {"4 not loopback", SocksOptions(), Socks4(nPort, "0a 00 00 01", "u"),
         Unhex("00 5b") + Port2(nPort) + Unhex("0a 00 00 01")},
        {"5 method refuse", opts(SocksMode::Refuse, Socks5Step::Method), v5m, Unhex("05 ff")},
        {"5 method short", opts(SocksMode::ShortReply, Socks5Step::Method), v5m, Unhex("05")},
        {"5 method malformed", opts(SocksMode::MalformedReply, Socks5Step::Method), v5m, Unhex("04 02")},
        {"5 auth refuse", opts(SocksMode::Refuse, Socks5Step::Auth), v5a, Unhex("05 02 01 01")},
        {"5 auth short", opts(SocksMode::ShortReply, Socks5Step::Auth), v5a, Unhex("05 02 01")},
        {"5 auth malformed", opts(SocksMode::MalformedReply, Socks5Step::Auth), v5a, Unhex("05 02 05 00")},
        {"5 wrong password", checked, v5a, Unhex("05 02 01 01")},
        {"5 connect refuse", opts(SocksMode::Refuse), v5, Unhex("05 02 01 00 05 05 00") + bound},
        {"5 connect short", opts(SocksMode::ShortReply), v5, Unhex("05 02 01 00 05 00 00 01 7f")},
        {"5 connect malformed", opts(SocksMode::MalformedReply), v5, Unhex("05 02 01 00 04 00 00") + bound},
        {"5 no acceptable method", noAuth, Unhex("05 01 02"), Unhex("05 ff")},
        {"5 target down", SocksOptions(), v5, Unhex("05 02 01 00 05 05 00") + bound},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CSocksProxy proxy(c.options);
        CRawClient client(proxy.Port());
        ASSERT_TRUE(client.Send(c.request));
        std::string reply;
        // Closed means the proxy ended the connection in order after the listed bytes.
        EXPECT_EQ(client.ReadToEnd(reply), IoResult::Closed);
        EXPECT_EQ(Hex(reply), Hex(c.reply));
        EXPECT_TRUE(proxy.WaitForSessionEnd(1));
        // Every failure case leaves the session ungranted and with an error text recorded.
        EXPECT_FALSE(proxy.Session(1).bGranted);
        EXPECT_FALSE(proxy.Session(1).strError.empty());
    }
}

TEST(SocksProxy, NeverAnswersButStopsOnDestruction)
{
    SocksOptions options;
    options.mode = SocksMode::NeverAnswer;
    auto pProxy = std::make_unique<CSocksProxy>(options);
    CRawClient client(pProxy->Port());
    std::string request = Socks4(80, "7f 00 00 01", "someone");
    ASSERT_TRUE(client.Send(request));
    // Waiting until all request bytes have been read ensures the session exists and has its user
    // id before the proxy is destroyed.
    ASSERT_TRUE(pProxy->WaitForRequestBytes(1, request.size()));
    EXPECT_TRUE(pProxy->WaitFor([](auto& ss) { return ss.size() == 1 && ss[0].strUserId == "someone"; }));
    pProxy.reset();
    std::string reply;
    EXPECT_EQ(client.ReadToEnd(reply), IoResult::Closed);
    // Destroying the proxy closes the waiting client in order, and not one reply byte was sent.
    EXPECT_EQ(reply, "");
}

} // namespace
} // namespace qtest
