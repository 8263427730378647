/*
 * Drives CClientConnection's log-on without any socket: a test subclass calls OnLinkUp and
 * OnLinkDown itself, feeds messages through OnReceive, and then inspects the outgoing queue, the
 * stored settings, the server information and which hooks ran. The sequence the tests follow is: a
 * greeting brings a connect request; server information sets the flags; with flag 0x10 a key proof
 * goes out and a key validation must come back; then a handshake-done message is queued and
 * OnConnected fires. Bodies are checked against the separate reference compression and encryption,
 * so both directions can be verified independently of the connection's own code.
 */
#include "communication/clientconnection.h"
#include "unit/communication/queue_snapshot.h"

#include "unit/communication/reference_transforms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Application message id, used for bodies that travel after the log-on.
constexpr DWORD XML_ID = 0x3000000;
// Id the tests treat as keep-alive: ignored during the log-on and never passed to decryption once
// connected.
constexpr DWORD KEEPALIVE_ID = 0xFFFFFFFD;

// Each int becomes one char, so values 0 to 255 map to single bytes; for example 0xFF gives the
// byte '\xFF'.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

std::string U32(DWORD n)
{
    // Lowest byte first: 0x01020304 gives the bytes 4 3 2 1.
    return Bytes({int(n & 0xFF), int((n >> 8) & 0xFF), int((n >> 16) & 0xFF), int(n >> 24)});
}

std::string Counted(const std::string& s)
{
    // Length prefix as four little-endian bytes, then the text: Counted("v2") is 2 0 0 0 'v' '2',
    // and Counted("") is four zero bytes.
    return U32(static_cast<DWORD>(s.size())) + s;
}

// A server-information body: flags, the bytes 9 8 7 6, 0x01020304 and four strings.
std::string ServerInfoBody(DWORD nFlags, const std::string& s1 = "decoder", const std::string& s4 = "last")
{
    // With the defaults this is 12 + (4+7) + 4 + (4+2) + (4+4) = 41 bytes; the fourth string comes
    // last, which the truncation test relies on.
    return U32(nFlags) + Bytes({9, 8, 7, 6}) + U32(0x01020304) + Counted(s1) + Counted("") + Counted("v2") +
           Counted(s4);
}

// A client connection that answers the greeting as the instance object does, records its hooks
// and exposes what it queued and stored.
class CTestClient : public CClientConnection
{
public:
    void OnConnectRequested() override
    {
        // The expected bytes show 1 and 2 as one byte each, -1 as FF FF FF FF and 0x10000 as 0 0 1
        // 0.
        SendConnectRequest(m_strUser, m_strPassword, 1, 2, -1, m_format, 0x10000);
    }
    void OnConnected() override
    {
        m_events.push_back("connected");
        // Records the state as seen inside the hook, to prove the connection is already CONNECTED
        // when it is called.
        m_nStateAtConnected = GetState();
        m_nQueuedAtConnected = Outgoing().size();
        // Another thread must be able to take the outgoing queue's lock: hosts send from here.
        auto pDone = std::make_shared<std::promise<void>>();
        std::future<void> done = pDone->get_future();
        // The probe takes the queue's lock from another thread; if OnConnected ran while holding
        // that lock, the probe would block and the wait below would time out.
        std::thread probe(
            [this, pDone]
            {
                (void)GetOutgoingCount();
                pDone->set_value();
            });
        m_bQueueFreeAtConnected = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // Detaching on timeout lets the test report a failure instead of hanging in join.
        if (m_bQueueFreeAtConnected)
            probe.join();
        else
            probe.detach();
    }
    void OnDisconnected() override { m_events.push_back("disconnected"); }
    void OnMessage(const CTransportMsg& msg) override { m_received.push_back(msg); }

    void Receive(DWORD nId, const std::string& strBody = std::string())
    {
        OnReceive(CTransportMsg(nId, strBody.data(), strBody.size(), 0, false));
    }
    // Tests call this repeatedly and see the count grow, so reading it does not drain the queue.
    std::vector<CTransportMsg> Outgoing() { return QueueSnapshot(m_queOutgoing); }
    std::vector<DWORD> OutgoingIds()
    {
        std::vector<DWORD> ids;
        for (const CTransportMsg& msg : Outgoing())
            ids.push_back(msg.m_nId);
        return ids;
    }
    CryptSettings Settings() const { return GetSettings(); }
    BYTE ServerFlags() const { return m_nServerFlags; }
    const ServerInfo& Info() const { return m_serverInfo; }
    std::string RejectBlock() const
    {
        // Uses the block's full fixed size, so trailing zero bytes take part in comparisons.
        return std::string(reinterpret_cast<const char*>(m_rejectBlock), sizeof(m_rejectBlock));
    }

    // Greeting, server information and, with encryption, an accepting key validation.
    void LogOn(DWORD nFlags)
    {
        // The link must come up first: log-on messages that arrive before any link are dropped.
        OnLinkUp();
        Receive(MSG_GREETING);
        Receive(MSG_SERVER_INFO, ServerInfoBody(nFlags));
        // Bit 0x10 asks for encryption; a single byte 1 is the validation that accepts the proof.
        if (nFlags & 0x10)
            Receive(MSG_KEY_VALIDATION, Bytes({1}));
    }

    std::string m_strUser = "abcd";
    // PW_KEY below is derived from "pw", the text this digest stands for.
    std::string m_strPassword = reference::LetterDigest("pw");
    QuillonFormat m_format{false, true, 1, 0};
    std::vector<std::string> m_events;
    std::vector<CTransportMsg> m_received;
    // Stays -1 if OnConnected never runs.
    int m_nStateAtConnected = -1;
    std::size_t m_nQueuedAtConnected = 0;
    bool m_bQueueFreeAtConnected = false;
};

// The key the decoder derives from the password digest text "pw" stands for.
const std::string PW_KEY = reference::Sha1("pw").substr(0, 16);

std::string KeyProofBody(const std::string& strKey)
{
    // Twenty digest bytes behind a four-byte count, which gives the 24 bytes checked in the flags
    // test.
    return Counted(reference::Sha1("QLNPRF" + strKey));
}
} // namespace

// Case sizes: 8 count bytes plus 20 fixed bytes is 28; adding 4 user bytes and 40 password bytes
// gives 72. The key is the first 16 bytes of SHA-1 over the empty-key text or over the plain
// password, and the greeting alone leaves the state at HANDSHAKE with no hooks called.
TEST(CClientConnection, ConnectRequestBytes)
{
    const std::string strLetters = reference::LetterDigest("secret");
    const struct
    {
        const char* szName;
        std::string strUser;
        std::string strPassword;
        QuillonFormat format;
        std::string strExpected;
        std::string strKey;
    } cases[] = {
        {"empty user and password", "", "", QuillonFormat{false, true, 1, 0},
         Bytes({0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF,
                0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,    0,    1,    0}),
         reference::Sha1(CEncryption::GetEmptyKeyText()).substr(0, 16)},
        {"user and digest password", "abcd", strLetters, QuillonFormat{true, false, 3, 7},
         Bytes({4, 0, 0, 0, 'a', 'b', 'c', 'd', 40, 0, 0, 0}) + strLetters +
             Bytes({1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0, 0, 1, 0}),
         reference::Sha1("secret").substr(0, 16)},
    };
    for (const auto& c : cases)
    {
        CTestClient conn;
        conn.m_strUser = c.strUser;
        conn.m_strPassword = c.strPassword;
        conn.m_format = c.format;
        conn.OnLinkUp();
        conn.Receive(MSG_GREETING, "any body");

        const std::vector<CTransportMsg> out = conn.Outgoing();
        ASSERT_EQ(out.size(), 1u) << c.szName;
        EXPECT_EQ(out[0].m_nId, MSG_CONNECT_REQUEST) << c.szName;
        EXPECT_EQ(out[0].m_nPriority, 0) << c.szName;
        EXPECT_FALSE(out[0].m_bReplace) << c.szName;
        EXPECT_EQ(out[0].m_strData, c.strExpected) << c.szName;
        EXPECT_EQ(conn.Settings().strKey, c.strKey) << c.szName;
        EXPECT_EQ(conn.GetState(), STATE_HANDSHAKE) << c.szName;
        EXPECT_TRUE(conn.m_events.empty()) << c.szName;
    }
    EXPECT_EQ(28u, cases[0].strExpected.size());
    EXPECT_EQ(72u, cases[1].strExpected.size());
}

TEST(CClientConnection, EveryFlagsValueLogsOnAndCarriesBodiesBothWays)
{
    // 0x07 covers low bits with neither encryption nor compression; the server flags then keep
    // only bits 0 to 2.
    for (DWORD nFlags : {0x00u, 0x20u, 0x10u, 0x30u, 0x07u})
    {
        SCOPED_TRACE(nFlags);
        const bool bEncrypt = (nFlags & 0x10) != 0;
        const bool bCompress = (nFlags & 0x20) != 0;
        CTestClient conn;
        conn.OnLinkUp();
        // Keep-alive is wanted only until the log-on completes; the check below expects false once
        // connected.
        EXPECT_TRUE(conn.WantsKeepAlive());
        conn.Receive(MSG_GREETING);
        conn.Receive(MSG_SERVER_INFO, ServerInfoBody(nFlags));
        if (bEncrypt)
        {
            // Not ready before the decoder accepts the proof.
            EXPECT_EQ(conn.GetState(), STATE_HANDSHAKE);
            EXPECT_TRUE(conn.m_events.empty());
            const std::vector<CTransportMsg> out = conn.Outgoing();
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(out[1].m_nId, MSG_KEY_PROOF);
            EXPECT_EQ(out[1].m_strData, KeyProofBody(PW_KEY));
            EXPECT_EQ(out[1].m_strData.size(), 24u);
            conn.Receive(MSG_KEY_VALIDATION, Bytes({1}));
        }

        std::vector<DWORD> expectedIds = {MSG_CONNECT_REQUEST};
        if (bEncrypt)
            expectedIds.push_back(MSG_KEY_PROOF);
        expectedIds.push_back(MSG_HANDSHAKE_DONE);
        EXPECT_EQ(conn.OutgoingIds(), expectedIds);
        EXPECT_TRUE(conn.Outgoing().back().m_strData.empty());
        EXPECT_EQ(conn.GetState(), STATE_CONNECTED);
        EXPECT_EQ(conn.m_events, std::vector<std::string>{"connected"});
        EXPECT_EQ(conn.m_nStateAtConnected, STATE_CONNECTED);
        EXPECT_EQ(conn.m_nQueuedAtConnected, expectedIds.size());
        EXPECT_TRUE(conn.m_bQueueFreeAtConnected);
        EXPECT_FALSE(conn.WantsKeepAlive());
        EXPECT_EQ(conn.ServerFlags(), nFlags & 7);
        EXPECT_EQ(conn.Info().strInfo1, "decoder");
        EXPECT_EQ(conn.Info().nInfo5, 0x01020304u);
        const auto settings = conn.Settings();
        EXPECT_EQ(settings.bEncrypt, bEncrypt);
        EXPECT_EQ(settings.bCompress, bCompress);

        // Application bodies now travel as the flags say, in both directions.
        const std::string strBody("<Message>\0x</Message>", 21);
        conn.SendMsg(CTransportMsg(XML_ID, strBody.data(), strBody.size(), 0, false));
        const CTransportMsg sent = conn.Outgoing().back();
        std::string strZipped = sent.m_strData;
        std::string strPlain = sent.m_strData;
        // The decoding runs in reverse: decrypt into strZipped, then inflate into strPlain.
        // Encryption always implies compression, and with neither flag the raw data is already
        // plain.
        const bool bDecrypted = !bEncrypt || reference::Decrypt(strZipped, sent.m_strData, PW_KEY, XML_ID);
        const bool bInflated = !(bEncrypt || bCompress) || reference::Decompress(strPlain, strZipped);
        EXPECT_TRUE(bDecrypted && bInflated);
        EXPECT_EQ(strPlain, strBody);

        std::string strWire = strBody;
        // The incoming wire form is built in the opposite order: compress first, then encrypt
        // under the message id.
        if (bEncrypt || bCompress)
            strWire = reference::Compress(strWire);
        if (bEncrypt)
            strWire = reference::Encrypt(strWire, PW_KEY, XML_ID);
        conn.Receive(XML_ID, strWire);
        ASSERT_EQ(conn.m_received.size(), 1u);
        EXPECT_EQ(conn.m_received[0].m_strData, strBody);
    }
}

TEST(CClientConnection, RefusedKeyProofEndsTheLogOnButNotTheLink)
{
    const struct
    {
        const char* szName;
        std::string strBody;
    } cases[] = {{"0", Bytes({0})}, {"2", Bytes({2})}, {"empty", ""}};
    for (const auto& c : cases)
    {
        CTestClient conn;
        conn.OnLinkUp();
        conn.Receive(MSG_GREETING);
        conn.Receive(MSG_SERVER_INFO, ServerInfoBody(0x10));
        conn.Receive(MSG_KEY_VALIDATION, c.strBody);
        EXPECT_EQ(conn.GetState(), STATE_NOT_CONNECTED) << c.szName;
        EXPECT_EQ(conn.m_events, std::vector<std::string>{"disconnected"}) << c.szName;
        EXPECT_EQ(conn.OutgoingIds(), (std::vector<DWORD>{MSG_CONNECT_REQUEST, MSG_KEY_PROOF})) << c.szName;
        // The refusal fires "disconnected" although "connected" never did, and keep-alive is still
        // wanted because the link itself stays up.
        EXPECT_TRUE(conn.WantsKeepAlive()) << c.szName;

        // Nothing gets through afterwards, in either direction.
        conn.SendMsg(CTransportMsg(XML_ID, "x", 1, 0, false));
        // A late acceptance or a fresh greeting does not restart the log-on; only a new link
        // would.
        conn.Receive(MSG_KEY_VALIDATION, Bytes({1}));
        conn.Receive(MSG_GREETING);
        EXPECT_EQ(conn.Outgoing().size(), 2u) << c.szName;
        EXPECT_EQ(conn.GetState(), STATE_NOT_CONNECTED) << c.szName;
        EXPECT_TRUE(conn.m_received.empty()) << c.szName;
    }
}

TEST(CClientConnection, RejectionInEveryState)
{
    std::string strRecord(REJECT_BLOCK_SIZE, '\0');
    for (std::size_t i = 0; i < strRecord.size(); ++i)
        strRecord[i] = static_cast<char>(i * 7 + 1);

    for (int nState : {STATE_NOT_CONNECTED, STATE_HANDSHAKE, STATE_CONNECTED})
    {
        SCOPED_TRACE(nState);
        CTestClient conn;
        if (nState == STATE_HANDSHAKE)
            conn.OnLinkUp();
        if (nState == STATE_CONNECTED)
            conn.LogOn(0x30);
        ASSERT_EQ(conn.GetState(), nState);
        const std::size_t nQueued = conn.Outgoing().size();
        const std::size_t nEvents = conn.m_events.size();

        // Bytes after the first REJECT_BLOCK_SIZE ("tail") are not stored.
        conn.Receive(MSG_REJECTION, strRecord + "tail");
        EXPECT_EQ(conn.GetState(), STATE_NOT_CONNECTED);
        ASSERT_EQ(conn.m_events.size(), nEvents + 1);
        EXPECT_EQ(conn.m_events.back(), "disconnected");
        EXPECT_EQ(conn.Outgoing().size(), nQueued);
        EXPECT_EQ(conn.RejectBlock(), strRecord);
        EXPECT_TRUE(conn.m_received.empty());

        // A short record leaves the block as it was and still rejects.
        conn.Receive(MSG_REJECTION);
        EXPECT_EQ(conn.m_events.size(), nEvents + 2);
        EXPECT_EQ(conn.RejectBlock(), strRecord);

        // The end of the link raises no further notification and forgets the record.
        conn.OnLinkDown();
        EXPECT_EQ(conn.m_events.size(), nEvents + 2);
        EXPECT_EQ(conn.RejectBlock(), std::string(REJECT_BLOCK_SIZE, '\0'));
    }
}

TEST(CClientConnection, ServerInfoCutInsideItsLastStringIsRefusedAndChangesNothing)
{
    CTestClient conn;
    // 0x27 turns on compression and sets the server flags to 7; the link-down that follows must
    // clear compression.
    conn.LogOn(0x27);
    ASSERT_EQ(conn.GetState(), STATE_CONNECTED);
    conn.OnLinkDown();
    EXPECT_FALSE(conn.Settings().bCompress);

    conn.OnLinkUp();
    conn.Receive(MSG_GREETING);
    const std::string strFull = ServerInfoBody(0x31, "other", "truncated");
    // The body "other"/"truncated" is 44 bytes; cutting 3 leaves 41, so the last count promises 9
    // bytes where only 6 remain.
    conn.Receive(MSG_SERVER_INFO, strFull.substr(0, strFull.size() - 3));
    EXPECT_EQ(conn.GetState(), STATE_NOT_CONNECTED);
    // The second "disconnected" comes from the refusal; the earlier flags and server information
    // survive unchanged.
    EXPECT_EQ(conn.m_events, (std::vector<std::string>{"connected", "disconnected", "disconnected"}));
    EXPECT_EQ(conn.OutgoingIds(), std::vector<DWORD>{MSG_CONNECT_REQUEST});
    EXPECT_EQ(conn.Info().strInfo1, "decoder");
    EXPECT_EQ(conn.Info().strInfo4, "last");
    EXPECT_EQ(conn.ServerFlags(), 7);
    EXPECT_FALSE(conn.Settings().bEncrypt);
    EXPECT_FALSE(conn.Settings().bCompress);

    // The same body with bytes after its last string is accepted on the next link.
    conn.OnLinkDown();
    conn.OnLinkUp();
    conn.Receive(MSG_GREETING);
    // Trailing bytes after the last string are tolerated; 0x31 leaves server flags 1, and its
    // encryption bit brings a key proof.
    conn.Receive(MSG_SERVER_INFO, strFull + "extra");
    EXPECT_EQ(conn.GetState(), STATE_HANDSHAKE);
    EXPECT_EQ(conn.Info().strInfo4, "truncated");
    EXPECT_EQ(conn.ServerFlags(), 1);
    EXPECT_EQ(conn.OutgoingIds(), (std::vector<DWORD>{MSG_CONNECT_REQUEST, MSG_KEY_PROOF}));
}

TEST(CClientConnection, TwoGreetingsGiveTwoEqualConnectRequests)
{
    CTestClient conn;
    conn.OnLinkUp();
    conn.Receive(MSG_GREETING);
    conn.Receive(MSG_GREETING);
    const std::vector<CTransportMsg> out = conn.Outgoing();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].m_nId, MSG_CONNECT_REQUEST);
    EXPECT_EQ(out[1].m_nId, MSG_CONNECT_REQUEST);
    EXPECT_EQ(out[0].m_strData, out[1].m_strData);
    // The key is the same one the first greeting derived.
    EXPECT_EQ(conn.Settings().strKey, PW_KEY);
}

TEST(CClientConnection, IdsOutsideTheirPlaceAreIgnoredDroppedOrPassedOn)
{
    CTestClient conn;
    // Before any link: log-on messages are dropped, so no connect request goes out.
    conn.Receive(MSG_GREETING);
    conn.Receive(MSG_SERVER_INFO, ServerInfoBody(0));
    conn.Receive(MSG_KEY_VALIDATION, Bytes({1}));
    EXPECT_TRUE(conn.Outgoing().empty());
    EXPECT_EQ(conn.GetState(), STATE_NOT_CONNECTED);

    // During the log-on, keep-alive and application ids are ignored.
    conn.OnLinkUp();
    conn.Receive(KEEPALIVE_ID);
    conn.Receive(XML_ID, "early");
    EXPECT_TRUE(conn.Outgoing().empty());
    EXPECT_TRUE(conn.m_received.empty());
    EXPECT_EQ(conn.GetState(), STATE_HANDSHAKE);

    // Once ready with encryption, keep-alive never reaches decryption, and a log-on id is handed on
    // like any message instead of being answered.
    conn.Receive(MSG_GREETING);
    conn.Receive(MSG_SERVER_INFO, ServerInfoBody(0x10));
    conn.Receive(MSG_KEY_VALIDATION, Bytes({1}));
    const std::size_t nQueued = conn.Outgoing().size();
    conn.Receive(KEEPALIVE_ID);
    EXPECT_TRUE(conn.m_received.empty());
    // Encrypted under the greeting id, because each message is decrypted with its own id.
    const std::string strWire = reference::Encrypt(reference::Compress("hi"), PW_KEY, MSG_GREETING);
    conn.Receive(MSG_GREETING, strWire);
    ASSERT_EQ(conn.m_received.size(), 1u);
    EXPECT_EQ(conn.m_received[0].m_nId, MSG_GREETING);
    EXPECT_EQ(conn.m_received[0].m_strData, "hi");
    // Nothing is queued in reply: after the log-on a greeting is passed to OnMessage as ordinary
    // data instead of being answered.
    EXPECT_EQ(conn.Outgoing().size(), nQueued);
    EXPECT_EQ(conn.m_events, std::vector<std::string>{"connected"});
}

TEST(CClientConnection, KeyProofBeforeAnyGreetingUsesTheKeyThereIs)
{
    CTestClient conn;
    conn.OnLinkUp();
    // Without a greeting no connect request has derived a key yet, so the proof is built from an
    // empty key.
    conn.Receive(MSG_SERVER_INFO, ServerInfoBody(0x10));
    const std::vector<CTransportMsg> out = conn.Outgoing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].m_nId, MSG_KEY_PROOF);
    EXPECT_EQ(out[0].m_strData, KeyProofBody(""));
}

TEST(CClientConnection, LinkDownResetsTheLinkButKeepsKeyAndServerInfo)
{
    CTestClient conn;
    // 0x36 turns on encryption and compression and sets the server flags to 6.
    conn.LogOn(0x36);
    ASSERT_EQ(conn.GetState(), STATE_CONNECTED);
    conn.SendMsg(CTransportMsg(XML_ID, "queued", 6, 0, false));
    conn.OnLinkDown();
    EXPECT_EQ(conn.GetState(), STATE_NOT_CONNECTED);
    EXPECT_EQ(conn.m_events, (std::vector<std::string>{"connected", "disconnected"}));
    // Link-down empties the queue, so the queued message is never sent.
    EXPECT_TRUE(conn.Outgoing().empty());
    const auto settings = conn.Settings();
    EXPECT_FALSE(settings.bEncrypt);
    EXPECT_FALSE(settings.bCompress);
    EXPECT_EQ(settings.strKey, PW_KEY);
    EXPECT_EQ(conn.Info().strInfo1, "decoder");
    EXPECT_EQ(conn.ServerFlags(), 6);

    // A link lost during the log-on keeps its state and raises nothing.
    conn.OnLinkUp();
    conn.Receive(MSG_GREETING);
    conn.Receive(MSG_SERVER_INFO, ServerInfoBody(0x30));
    conn.OnLinkDown();
    // A link lost during the log-on leaves the state at HANDSHAKE and fires no hook; the state
    // only returns to NOT_CONNECTED through a completed log-on or a refusal.
    EXPECT_EQ(conn.GetState(), STATE_HANDSHAKE);
    EXPECT_EQ(conn.m_events.size(), 2u);
    EXPECT_FALSE(conn.Settings().bEncrypt);
    EXPECT_TRUE(conn.WantsKeepAlive());
}
