// The client connection against the test decoder over loopback: the real link threads, the connect
// loop and the decoder's own implementation of the log-on and the body transforms.
#include "communication/client.h"
#include "communication/xmlconnection.h"

#include "testdecoder.h"
#include "unit/communication/reference_transforms.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// What a client saw, in one snapshot.
struct ClientRecord
{
    // One counter per hook. texts keeps every delivered XML body, and terminators keeps the byte
    // just past each one.
    int nConnected = 0;
    int nDisconnected = 0;
    int nLinkClosed = 0;
    std::vector<std::string> texts;
    std::vector<char> terminators;
};

// A connection and its manager in one object, as an instance is built, recording every hook.
class CE2EClient : public CXMLClientConnection, public CClientComms
{
public:
    CE2EClient(std::string strUser, std::string strPassword)
        : m_strUser(std::move(strUser)), m_strPassword(std::move(strPassword))
    {
    }
    // The worker and its links call this object's hooks: stop them before any part goes away.
    ~CE2EClient() override { CComms::Stop(); }

    // The decoder's port is passed as text, and the manager's worker makes the loopback
    // connection.
    void Connect(std::uint16_t nPort) { CComms::Start("127.0.0.1", std::to_string(nPort)); }

    ClientRecord Record()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy made under the lock, so a caller can inspect it while the hooks keep
        // running.
        return m_record;
    }
    bool WaitFor(const std::function<bool(const ClientRecord&)>& pred)
    {
        // Polls fresh snapshots until pred holds or the wait's bound runs out, and returns whether
        // it held.
        return qtest::WaitUntil([&] { return pred(Record()); });
    }

protected:
    void OnConnectRequested() override
    {
        // The log-on request goes out whenever the link asks for one; only the user and password
        // vary between tests.
        SendConnectRequest(m_strUser, m_strPassword, 1, 2, -1, QuillonFormat{false, true, 1, 0}, 0x10000);
    }
    void OnConnected() override
    {
        Update([](ClientRecord& r) { ++r.nConnected; });
    }
    void OnDisconnected() override
    {
        Update([](ClientRecord& r) { ++r.nDisconnected; });
    }
    void OnLinkClosed() override
    {
        Update([](ClientRecord& r) { ++r.nLinkClosed; });
    }
    void OnXMLMessage(const void* data, std::size_t length) override
    {
        const char* p = static_cast<const char*>(data);
        Update(
            [&](ClientRecord& r)
            {
                r.texts.emplace_back(p, length);
                // Reads one byte past length, which the terminator checks need to be a zero byte.
                r.terminators.push_back(p[length]);
            });
    }
    // This object is its own connection, so the manager always gets it back.
    CConnection* GetConnection() override { return this; }
    void LinkClosed(CConnection* pConnection, bool& bWasOnStack) override
    {
        (void)pConnection;
        // Reported as true because the connection is this object itself and not a separate
        // allocation.
        bWasOnStack = true;
    }
    void OnTimeout() override {}

private:
    void Update(const std::function<void(ClientRecord&)>& change)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        change(m_record);
    }

    const std::string m_strUser;
    const std::string m_strPassword;
    std::mutex m_mutex;
    ClientRecord m_record;
};

qtest::DecoderOptions Options(std::uint32_t nFlags)
{
    qtest::DecoderOptions options;
    options.nFlags = nFlags;
    options.bScriptXml = false;
    return options;
}

bool IsXml(const qtest::ReceivedMessage& msg)
{
    return msg.nId == MSG_XML;
}

// Computed once with the reference digest and used as the password for every log-on that does not
// use empty texts.
const std::string PASSWORD_TEXT = reference::LetterDigest("pw");
} // namespace

TEST(HandshakeE2E, EveryFlagsValueLogsOnAndExchangesXmlBothWays)
{
    // The test reads bits 0x10 and 0x20 below; 0x07 sets neither of them, and 0 is the plain case.
    for (std::uint32_t nFlags : {0x00u, 0x20u, 0x10u, 0x30u, 0x07u})
    {
        SCOPED_TRACE(nFlags);
        const bool bTransformed = (nFlags & 0x30) != 0;
        // The plain case logs on as the C sample does, with empty texts.
        const bool bEmptyTexts = nFlags == 0;
        qtest::CTestDecoder decoder(Options(nFlags));
        ASSERT_TRUE(decoder.IsListening());
        CE2EClient client(bEmptyTexts ? "" : "abcd", bEmptyTexts ? "" : PASSWORD_TEXT);
        client.Connect(decoder.Port());

        ASSERT_TRUE(client.WaitFor([](const ClientRecord& r) { return r.nConnected == 1; }));
        ASSERT_TRUE(decoder.WaitForHandshakes(1));
        const qtest::ConnectionInfo info = decoder.Connection(1);
        // The decoder must report exactly the flags offered, and a proof arrives only when 0x10 is
        // set.
        EXPECT_EQ(info.nNegotiatedFlags, nFlags);
        EXPECT_EQ(info.bProofReceived, (nFlags & 0x10) != 0);
        if (nFlags & 0x10)
        {
            EXPECT_TRUE(info.bProofOk);
        }
        EXPECT_EQ(info.strConnectRequest.size(), bEmptyTexts ? 28u : 72u);

        // 25 bytes with zero bytes inside; the explicit length keeps the literal from being cut at
        // its first zero.
        const std::string strOut("<Message>\0u\0t\0f</Message>", 25);
        client.SendXML(strOut.data(), strOut.size(), 0);
        const auto received = decoder.WaitForMessage(IsXml);
        ASSERT_TRUE(received);
        EXPECT_FALSE(received->bTransformFailed);
        EXPECT_EQ(received->strBody, strOut);
        // The wire body differs from the text exactly when 0x10 or 0x20 was negotiated.
        EXPECT_EQ(received->strWireBody != strOut, bTransformed);

        const std::string strIn("<Reply>\0ok</Reply>", 18);
        ASSERT_TRUE(decoder.SendXml(strIn));
        ASSERT_TRUE(client.WaitFor([](const ClientRecord& r) { return r.texts.size() == 1; }));
        const ClientRecord record = client.Record();
        EXPECT_EQ(record.texts[0], strIn);
        // The delivered text must be followed by a zero byte even though it contains zeros itself.
        EXPECT_EQ(record.terminators[0], '\0');
        EXPECT_EQ(record.nDisconnected, 0);

        // The record read straight after Stop already shows one disconnect and one link close, so
        // both hooks have run before Stop returns.
        client.Stop();
        const ClientRecord after = client.Record();
        EXPECT_EQ(after.nDisconnected, 1);
        EXPECT_EQ(after.nLinkClosed, 1);
    }
}

TEST(HandshakeE2E, RefusedLogOnKeepsTheLinkAliveUntilTheDecoderCloses)
{
    qtest::ServerInfo serverInfo;
    serverInfo.strInfo4 = "last";
    // A server information message whose last string is set, encoded whole so that one case can
    // cut its tail.
    const std::string strInfo = qtest::EncodeServerInfoMsg(0, serverInfo);

    const struct
    {
        const char* szName;
        std::uint32_t nFlags;
        qtest::Validation validation;
        bool bCutServerInfo;
    } cases[] = {
        {"validation 0", 0x10, qtest::Validation::Refuse, false},
        {"validation 2", 0x10, qtest::Validation::Two, false},
        {"empty validation", 0x30, qtest::Validation::Empty, false},
        {"server information cut in its last string", 0, qtest::Validation::CheckProof, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        qtest::DecoderOptions options = Options(c.nFlags);
        options.validation = c.validation;
        if (c.bCutServerInfo)
            options.serverInfoBody = strInfo.substr(0, strInfo.size() - 2);
        qtest::CTestDecoder decoder(options);
        CE2EClient client("abcd", PASSWORD_TEXT);
        client.Connect(decoder.Port());

        // A refused log-on reports a disconnect with no connect before it.
        ASSERT_TRUE(client.WaitFor([](const ClientRecord& r) { return r.nDisconnected == 1; }));
        // This send must not reach the decoder, as the empty XML list at the end of the case
        // shows.
        client.SendXML("<x/>", 4, 0);
        // The client keeps a silent decoder's side alive, and the link stays up.
        ASSERT_TRUE(decoder.WaitFor([](const std::vector<qtest::ConnectionInfo>& conns)
                                    { return !conns.empty() && conns[0].nKeepAliveFrames >= 1; }));
        EXPECT_TRUE(decoder.Connection(1).bActive);
        EXPECT_EQ(decoder.ConnectionCount(), 1u);
        ClientRecord record = client.Record();
        EXPECT_EQ(record.nConnected, 0);
        EXPECT_EQ(record.nLinkClosed, 0);

        // Only the decoder closing the link brings the link-closed hook.
        ASSERT_TRUE(decoder.Drop());
        ASSERT_TRUE(client.WaitFor([](const ClientRecord& r) { return r.nLinkClosed >= 1; }));
        client.Stop();
        record = client.Record();
        EXPECT_EQ(record.nConnected, 0);
        EXPECT_TRUE(decoder.XmlMessages().empty());
    }
}

TEST(HandshakeE2E, RejectionInEachStateStopsTheLinkAndTheClientComesBack)
{
    const struct
    {
        const char* szName;
        std::uint32_t nFlags;
        qtest::Stage stage;
        bool bRefuseFirst;
        int nDisconnectsExpected;
    } cases[] = {
        {"during the log-on", 0x10, qtest::Stage::AfterServerInfo, false, 1},
        {"when connected", 0x30, qtest::Stage::AfterHandshake, false, 1},
        {"after a refusal", 0x10, qtest::Stage::None, true, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        // Default options for later connections; SetOptionsFor gives the interrupt to connection 1
        // only, so the reconnect logs on normally.
        qtest::CTestDecoder decoder(Options(0));
        qtest::DecoderOptions first = Options(c.nFlags);
        first.interruptAt = c.stage;
        first.interruptAction = c.bRefuseFirst ? qtest::Action::None : qtest::Action::Reject;
        if (c.bRefuseFirst)
            first.validation = qtest::Validation::Refuse;
        decoder.SetOptionsFor(1, first);
        CE2EClient client("abcd", PASSWORD_TEXT);
        client.Connect(decoder.Port());

        if (c.bRefuseFirst)
        {
            ASSERT_TRUE(client.WaitFor([](const ClientRecord& r) { return r.nDisconnected == 1; }));
            // After the refusal, a rejection is sent on the link that is still open.
            ASSERT_TRUE(decoder.SendRejection());
        }
        // The client answers a rejection by closing its link.
        ASSERT_TRUE(decoder.WaitFor([](const std::vector<qtest::ConnectionInfo>& conns)
                                    { return !conns.empty() && conns[0].nCloseFrames >= 1; }));
        ASSERT_TRUE(client.WaitFor([](const ClientRecord& r) { return r.nLinkClosed >= 1; }));
        // The refusal case counts two disconnects, and the other two cases one each.
        EXPECT_EQ(client.Record().nDisconnected, c.nDisconnectsExpected);

        // The next link logs on as usual.
        ASSERT_TRUE(
            client.WaitFor([&](const ClientRecord& r)
                           { return r.nConnected == (c.stage == qtest::Stage::AfterHandshake ? 2 : 1); }));
        EXPECT_EQ(client.Record().nDisconnected, c.nDisconnectsExpected);
        client.Stop();
    }
}

TEST(HandshakeE2E, TwoGreetingsOnOneLinkGiveTwoEqualConnectRequests)
{
    qtest::DecoderOptions options = Options(0);
    // The decoder stalls after its greeting, so the log-on never completes and a second greeting
    // can be sent on the same link.
    options.interruptAt = qtest::Stage::AfterGreeting;
    options.interruptAction = qtest::Action::Stall;
    qtest::CTestDecoder decoder(options);
    CE2EClient client("abcd", PASSWORD_TEXT);
    client.Connect(decoder.Port());

    const auto isRequest = [](const qtest::ReceivedMessage& m) { return m.nId == MSG_CONNECT_REQUEST; };
    const auto first = decoder.WaitForMessage(isRequest);
    ASSERT_TRUE(first);
    ASSERT_TRUE(decoder.SendMessage(MSG_GREETING, "again", qtest::Transform::None));
    // The search starts just past the first request's index, so the first request is not found
    // again.
    const auto second = decoder.WaitForMessage(isRequest, qtest::kWaitLong, first->nIndex + 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->nConnection, 1u);
    // The client answers each greeting with an identical request and never reports a connect.
    EXPECT_EQ(first->strBody, second->strBody);
    EXPECT_EQ(client.Record().nConnected, 0);
    client.Stop();
}

TEST(HandshakeE2E, BodiesUnderCompressionAndEncryption)
{
    qtest::CTestDecoder decoder(Options(0x30));
    CE2EClient client("abcd", PASSWORD_TEXT);
    client.Connect(decoder.Port());
    ASSERT_TRUE(client.WaitFor([](const ClientRecord& r) { return r.nConnected == 1; }));
    ASSERT_TRUE(decoder.WaitForHandshakes(1));

    // A megabyte with zero bytes in it, both ways.
    std::string strBig(1 << 20, '\0');
    for (std::size_t i = 0; i < strBig.size(); ++i)
        strBig[i] = (i % 3 == 0) ? '\0' : static_cast<char>('a' + (i * 7919) % 26);
    client.SendXML(strBig.data(), strBig.size(), 0);
    const auto big = decoder.WaitForMessage(IsXml);
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->strBody == strBig);
    ASSERT_TRUE(decoder.SendXml(strBig));
    ASSERT_TRUE(client.WaitFor([](const ClientRecord& r) { return r.texts.size() == 1; }));
    EXPECT_TRUE(client.Record().texts[0] == strBig);

    // Equal texts give equal cipher texts on the wire.
    client.SendXML("<same/>", 7, 0);
    client.SendXML("<same/>", 7, 0);
    // The search starts past the large message, so the two small ones are found in the order they
    // were sent.
    const auto first = decoder.WaitForMessage(IsXml, qtest::kWaitLong, big->nIndex + 1);
    ASSERT_TRUE(first);
    const auto second = decoder.WaitForMessage(IsXml, qtest::kWaitLong, first->nIndex + 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->strBody, "<same/>");
    EXPECT_EQ(first->strWireBody, second->strWireBody);

    // A body under another key arrives as an empty text.
    const std::string strForeign =
        reference::Encrypt(reference::Compress("<x/>"), std::string(16, 'k'), MSG_XML);
    ASSERT_TRUE(decoder.SendMessage(MSG_XML, strForeign, qtest::Transform::None));
    ASSERT_TRUE(client.WaitFor([](const ClientRecord& r) { return r.texts.size() == 2; }));
    const ClientRecord record = client.Record();
    // The failed body arrives as an empty text that is still followed by a zero byte.
    EXPECT_TRUE(record.texts[1].empty());
    EXPECT_EQ(record.terminators[1], '\0');
    client.Stop();
}
