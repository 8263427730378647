/*
 * Drives the encrypting connection's send and receive transforms and compares them against
 * independent reference transforms. DecodeOutgoing undoes what was sent, and EncodeIncoming builds
 * what is received. The test subclass sets the key, the switches and the state directly, as a
 * handshake would. Ready marks the link connected under the outgoing lock. Encryption always goes
 * with compression in the reference pipeline, and the message id feeds the IV. Link-up and
 * link-down are checked for clearing, state and notification. A threaded test checks that settings
 * installed between links never mix with bodies queued under another link.
 */
#include "communication/cryptconnection.h"
#include "unit/communication/queue_snapshot.h"

#include "unit/communication/reference_transforms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Both keys are 16 bytes; KEY_B is given its length explicitly so that no byte of its literal is
// lost.
const std::string KEY_A = "0123456789abcdef";
const std::string KEY_B = std::string("\x01\xff\x00\x10zyxwvutsrqpo", 16);
// The cipher's IV is derived from the message id, so a different id gives a different cipher text
// for the same body.
constexpr DWORD XML_ID = 0x3000000;

// An encrypting connection that records its hooks and lets a test set state and settings as a
// handshake would.
class CTestCrypt : public CCryptConnection
{
public:
    CTestCrypt() : CCryptConnection(false, false) {}

    bool QueryFlag() override { return false; }
    void OnConnectRequested() override {}
    void OnConnected() override { m_events.push_back("connected"); }
    void OnDisconnected() override { m_events.push_back("disconnected"); }
    void OnMessage(const CTransportMsg& msg) override { m_received.push_back(msg); }

    void Use(bool bEncrypt, bool bCompress, const std::string& strKey)
    {
        SetKey(strKey);
        SetSwitches(bEncrypt, bCompress);
    }
    CryptSettings Settings() const { return GetSettings(); }
    void Force(int nState) { SetState(nState); }
    // What a completed handshake does: the state becomes ready under the outgoing queue's lock.
    void Ready()
    {
        CLockedPtr<CMsgQueue> pMsgQue(m_queOutgoing);
        // The reconnect test installs settings with Use before calling this, so by the time the
        // state reads connected the new key and switches are already in place.
        SetState(STATE_CONNECTED);
    }
    // AppendOutgoing skips SendMsg's state check, so a message with an empty body can be queued in
    // any state and left for link-up or link-down to clear.
    void Append(DWORD nId) { AppendOutgoing(new CTransportMsg(nId, 0, false)); }
    void PutIncoming(DWORD nId)
    {
        CLockedPtr<CMsgQueue> pMsgQue(m_queIncoming);
        pMsgQue->push_back(new CTransportMsg(nId, 0, false));
    }
    std::size_t IncomingCount()
    {
        CLockedPtr<CMsgQueue> pMsgQue(m_queIncoming);
        return pMsgQue->size();
    }
    std::vector<CTransportMsg> Outgoing() { return QueueSnapshot(m_queOutgoing); }
    bool OutgoingSignalled() { return !m_evOutgoing.Wait(0); }

    std::vector<std::string> m_events;
    std::vector<CTransportMsg> m_received;
};

struct Switches
{
    const char* szName;
    bool bEncrypt;
    bool bCompress;
};

// Every combination of the two switches; each test loops over all four with a fresh connection.
const Switches ALL_SWITCHES[] = {
    {"encrypt", true, false},
    {"encrypt and compress", true, true},
    {"compress", false, true},
    {"plain", false, false},
};

// Undoes on the reference side what the switches do to an outgoing body.
bool DecodeOutgoing(std::string& strPlain, const std::string& strBody, bool bEncrypt, bool bCompress,
                    const std::string& strKey, DWORD nId)
{
    // Decryption comes first, and its result is always decompressed: when encrypting, the body is
    // compressed first even if bCompress is false.
    if (bEncrypt)
    {
        std::string strZipped;
        return reference::Decrypt(strZipped, strBody, strKey, nId) &&
               reference::Decompress(strPlain, strZipped);
    }
    if (bCompress)
        return reference::Decompress(strPlain, strBody);
    strPlain = strBody;
    return true;
}

std::string EncodeIncoming(const std::string& strPlain, bool bEncrypt, bool bCompress,
                           const std::string& strKey, DWORD nId)
{
    // Mirror of the decoding above: compress, then encrypt, with the id as input to the IV.
    if (bEncrypt)
        return reference::Encrypt(reference::Compress(strPlain), strKey, nId);
    if (bCompress)
        return reference::Compress(strPlain);
    return strPlain;
}

// Varied, compressible content with zero bytes in it.
std::string Body(std::size_t nSize, unsigned nSeed = 1)
{
    std::string s(nSize, '\0');
    unsigned x = nSeed;
    for (std::size_t i = 0; i < nSize; ++i)
    {
        // Linear congruential step. The bits from 16 up choose an index below 14 into the literal,
        // so the output is repeatable for a given seed and repetitive enough to compress.
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>("<xml a='\0'>\xff\x01"[(x >> 16) % 14]);
    }
    return s;
}
} // namespace

TEST(CCryptConnection, OutgoingBodyFollowsTheSwitchesAndKeepsTheRest)
{
    for (const Switches& sw : ALL_SWITCHES)
    {
        CTestCrypt conn;
        conn.Use(sw.bEncrypt, sw.bCompress, KEY_A);
        conn.Force(STATE_CONNECTED);
        const std::string strBody = Body(5000);
        // The id, priority 3 and replace flag all differ from the defaults, so the checks below
        // can show they come through the transform unchanged.
        conn.SendMsg(CTransportMsg(XML_ID + 7, strBody.data(), strBody.size(), 3, true));

        const std::vector<CTransportMsg> out = conn.Outgoing();
        ASSERT_EQ(out.size(), 1u) << sw.szName;
        EXPECT_EQ(out[0].m_nId, XML_ID + 7) << sw.szName;
        EXPECT_EQ(out[0].m_nPriority, 3) << sw.szName;
        EXPECT_TRUE(out[0].m_bReplace) << sw.szName;
        std::string strPlain;
        ASSERT_TRUE(DecodeOutgoing(strPlain, out[0].m_strData, sw.bEncrypt, sw.bCompress, KEY_A, XML_ID + 7))
            << sw.szName;
        EXPECT_EQ(strPlain, strBody) << sw.szName;
        // With either switch on, the wire body must differ from the plain body; only the plain
        // case sends it as it is.
        if (sw.bEncrypt || sw.bCompress)
        {
            EXPECT_NE(out[0].m_strData, strBody) << sw.szName;
        }
    }
}

TEST(CCryptConnection, IncomingBodyIsRestoredByTheSwitches)
{
    for (const Switches& sw : ALL_SWITCHES)
    {
        CTestCrypt conn;
        conn.Use(sw.bEncrypt, sw.bCompress, KEY_A);
        conn.Force(STATE_CONNECTED);
        const std::string strBody = Body(3000, 9);
        const std::string strWire = EncodeIncoming(strBody, sw.bEncrypt, sw.bCompress, KEY_A, XML_ID + 2);
        // Priority -4 and the replace flag must also survive decoding unchanged.
        conn.OnReceive(CTransportMsg(XML_ID + 2, strWire.data(), strWire.size(), -4, true));

        ASSERT_EQ(conn.m_received.size(), 1u) << sw.szName;
        EXPECT_EQ(conn.m_received[0].m_nId, XML_ID + 2) << sw.szName;
        EXPECT_EQ(conn.m_received[0].m_nPriority, -4) << sw.szName;
        EXPECT_TRUE(conn.m_received[0].m_bReplace) << sw.szName;
        EXPECT_EQ(conn.m_received[0].m_strData, strBody) << sw.szName;
    }
}

TEST(CCryptConnection, CipherTextDependsOnBodyAndIdOnly)
{
    CTestCrypt conn;
    conn.Use(true, false, KEY_A);
    conn.Force(STATE_CONNECTED);
    const std::string strBody = "<Message><Command>Get</Command></Message>";
    conn.SendMsg(CTransportMsg(XML_ID, strBody.data(), strBody.size(), 0, false));
    // Two identical sends must give identical cipher texts, so nothing random or counting goes
    // into the IV; the third send changes only the id, and its cipher text must differ.
    conn.SendMsg(CTransportMsg(XML_ID, strBody.data(), strBody.size(), 0, false));
    conn.SendMsg(CTransportMsg(XML_ID + 1, strBody.data(), strBody.size(), 0, false));

    const std::vector<CTransportMsg> out = conn.Outgoing();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].m_strData, out[1].m_strData);
    EXPECT_NE(out[0].m_strData, out[2].m_strData);
    // The IV of the XML id is 00 00 00 03 followed by zero fill.
    std::string strPlain;
    ASSERT_TRUE(DecodeOutgoing(strPlain, out[0].m_strData, true, false, KEY_A, XML_ID));
    EXPECT_EQ(strPlain, strBody);
}

TEST(CCryptConnection, UndecodableIncomingBodyArrivesEmptyWithItsId)
{
    const std::string strBody = "<Message/>";
    // Each wire body is undecodable in its own way. Under encryption: a wrong key, a wrong id for
    // the IV, 13 bytes that are not whole blocks, an empty body, and a cipher text whose plain
    // text was never compressed. With encryption off: a body that is not a zlib stream, and a zlib
    // stream cut short.
    const struct
    {
        const char* szName;
        bool bEncrypt;
        std::string strWire;
    } cases[] = {
        {"wrong key", true, reference::Encrypt(reference::Compress(strBody), KEY_B, XML_ID)},
        {"wrong id for the IV", true, reference::Encrypt(reference::Compress(strBody), KEY_A, XML_ID + 1)},
        {"not whole blocks", true, std::string(13, 'x')},
        {"empty", true, std::string()},
        {"encrypted but not compressed", true, reference::Encrypt(strBody, KEY_A, XML_ID)},
        {"not a zlib stream", false, strBody},
        {"cut zlib stream", false, reference::Compress(strBody).substr(0, 8)},
    };
    for (const auto& c : cases)
    {
        CTestCrypt conn;
        // Compression is on in every case, so the unencrypted cases still go through
        // decompression.
        conn.Use(c.bEncrypt, true, KEY_A);
        conn.Force(STATE_CONNECTED);
        conn.OnReceive(CTransportMsg(XML_ID, c.strWire.data(), c.strWire.size(), 0, false));
        ASSERT_EQ(conn.m_received.size(), 1u) << c.szName;
        EXPECT_EQ(conn.m_received[0].m_nId, XML_ID) << c.szName;
        // A failed decode still delivers the message, keeping its id but with an empty body.
        EXPECT_TRUE(conn.m_received[0].m_strData.empty()) << c.szName;
    }
}

TEST(CCryptConnection, EmptyBodyIsSentAsACompleteStream)
{
    CTestCrypt conn;
    conn.Use(false, true, KEY_A);
    conn.Force(STATE_CONNECTED);
    // A zero-length body still compresses to a complete stream, whose first two bytes must match
    // the values below and which decompresses to an empty string.
    conn.SendMsg(CTransportMsg(XML_ID, 0, false));
    const std::vector<CTransportMsg> out = conn.Outgoing();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_GE(out[0].m_strData.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(out[0].m_strData[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(out[0].m_strData[1]), 0x9C);
    // Starting from "x" shows that Decompress overwrites its output and does not leave the old
    // contents in place.
    std::string strPlain = "x";
    ASSERT_TRUE(reference::Decompress(strPlain, out[0].m_strData));
    EXPECT_TRUE(strPlain.empty());
}

TEST(CCryptConnection, MegabyteBodyTravelsBothWaysCompressedAndEncrypted)
{
    CTestCrypt conn;
    conn.Use(true, true, KEY_B);
    conn.Force(STATE_CONNECTED);
    // 1 << 20 gives 1,048,576 bytes, and the compressed, encrypted result must still come out
    // shorter than that.
    const std::string strBody = Body(1 << 20, 77);

    conn.SendMsg(CTransportMsg(XML_ID, strBody.data(), strBody.size(), 0, false));
    const std::vector<CTransportMsg> out = conn.Outgoing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LT(out[0].m_strData.size(), strBody.size());
    std::string strPlain;
    ASSERT_TRUE(DecodeOutgoing(strPlain, out[0].m_strData, true, true, KEY_B, XML_ID));
    EXPECT_TRUE(strPlain == strBody);

    const std::string strWire = EncodeIncoming(strBody, true, true, KEY_B, XML_ID);
    conn.OnReceive(CTransportMsg(XML_ID, strWire.data(), strWire.size(), 0, false));
    ASSERT_EQ(conn.m_received.size(), 1u);
    EXPECT_TRUE(conn.m_received[0].m_strData == strBody);
}

TEST(CCryptConnection, OutsideConnectedNothingIsSentOrDelivered)
{
    // In both states outside connected, sends and received messages are dropped silently and no
    // signal is raised.
    for (int nState : {STATE_NOT_CONNECTED, STATE_HANDSHAKE})
    {
        CTestCrypt conn;
        conn.Use(false, false, KEY_A);
        conn.Force(nState);
        conn.SendMsg(CTransportMsg(XML_ID, "a", 1, 0, false));
        conn.OnReceive(CTransportMsg(XML_ID, "b", 1, 0, false));
        EXPECT_TRUE(conn.Outgoing().empty()) << nState;
        EXPECT_FALSE(conn.OutgoingSignalled()) << nState;
        EXPECT_TRUE(conn.m_received.empty()) << nState;
    }
}

TEST(CCryptConnection, LinkUpClearsAndEntersHandshakeQuietly)
{
    CTestCrypt conn;
    conn.Use(true, true, KEY_A);
    conn.Force(STATE_CONNECTED);
    conn.Append(1);
    conn.PutIncoming(2);
    // Link-up enters the handshake state instead of connected, clears both queues without
    // notifying, and keeps the key and switches.
    conn.OnLinkUp();
    EXPECT_EQ(conn.GetState(), STATE_HANDSHAKE);
    EXPECT_TRUE(conn.Outgoing().empty());
    EXPECT_EQ(conn.IncomingCount(), 0u);
    EXPECT_TRUE(conn.m_events.empty());
    const auto settings = conn.Settings();
    EXPECT_TRUE(settings.bEncrypt);
    EXPECT_TRUE(settings.bCompress);
    EXPECT_EQ(settings.strKey, KEY_A);
}

TEST(CCryptConnection, LinkDownNotifiesOnlyFromConnected)
{
    CTestCrypt conn;
    conn.OnLinkUp();
    conn.Append(0x200000);
    // A link lost during the handshake stays in the handshake state, keeps its queue and sends no
    // notification, because OnConnected never ran.
    conn.OnLinkDown();
    EXPECT_EQ(conn.GetState(), STATE_HANDSHAKE);
    EXPECT_EQ(conn.Outgoing().size(), 1u);
    EXPECT_TRUE(conn.m_events.empty());

    // The next link-up deletes what the lost handshake left behind.
    conn.OnLinkUp();
    EXPECT_TRUE(conn.Outgoing().empty());

    // From connected, link-down returns to not connected, notifies once and empties the queue.
    conn.Ready();
    conn.SendMsg(CTransportMsg(XML_ID, "a", 1, 0, false));
    conn.OnLinkDown();
    EXPECT_EQ(conn.GetState(), STATE_NOT_CONNECTED);
    EXPECT_EQ(conn.m_events, std::vector<std::string>{"disconnected"});
    EXPECT_TRUE(conn.Outgoing().empty());
}

// Host threads keep sending while the link goes down and a new handshake installs other switches
// and another key. Every body in the queue of a ready link must decode under that link's settings:
// no torn settings, and no body transformed for an earlier link.
TEST(CCryptConnection, SendersStayConsistentAcrossReconnects)
{
    const struct
    {
        bool bEncrypt;
        bool bCompress;
        const std::string* pKey;
    } settings[] = {
        {true, false, &KEY_A}, {false, true, &KEY_A}, {true, true, &KEY_B}, {false, false, &KEY_B}};
    const std::string strPrefix = "payload:";

    CTestCrypt conn;
    std::atomic<bool> bStop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back(
            [&, t]
            {
                // Senders keep sending whatever the state, so many of their messages arrive while
                // the link is not ready and are dropped.
                for (int i = 0; i < 1000000 && !bStop.load(); ++i)
                {
                    // An identifying prefix followed by 0 to 299 bytes of Body; the prefix is
                    // checked after decoding.
                    const std::string strBody =
                        strPrefix + std::to_string(t) + "/" + std::to_string(i) + Body(i % 300);
                    conn.SendMsg(CTransportMsg(XML_ID, strBody.data(), strBody.size(), 0, false));
                }
            });

    int nChecked = 0;
    bool bFailed = false;
    for (int nEpoch = 0; nEpoch < 60 && !bFailed; ++nEpoch)
    {
        const auto& s = settings[nEpoch % 4];
        // Per epoch: link-up (handshake state, queues cleared), then the settings, then connected.
        // Every body queued from here on must carry these settings.
        conn.OnLinkUp();
        conn.Use(s.bEncrypt, s.bCompress, *s.pKey);
        conn.Ready();

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits for at least four queued bodies, bounded at 30 seconds so that stalled senders
        // cannot hang the test.
        while (conn.GetOutgoingCount() < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();

        for (const CTransportMsg& msg : conn.Outgoing())
        {
            std::string strPlain;
            const bool bDecoded =
                DecodeOutgoing(strPlain, msg.m_strData, s.bEncrypt, s.bCompress, *s.pKey, msg.m_nId) &&
                strPlain.compare(0, strPrefix.size(), strPrefix) == 0;
            EXPECT_TRUE(bDecoded) << "epoch " << nEpoch;
            bFailed = bFailed || !bDecoded;
            ++nChecked;
        }
        conn.OnLinkDown();
        // The settings change between links, so a send that read the settings outside a ready link
        // would leave a body that the next epoch's check could not decode.
        conn.Use(false, false, *s.pKey);
    }
    bStop = true;
    for (auto& t : senders)
        t.join();
    EXPECT_GT(nChecked, 0);
}
