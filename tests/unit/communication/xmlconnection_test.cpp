/*
 * Runs an XML client connection through its message handlers with no link, checking which message
 * ids reach the XML text callback, how SendXML queues texts, and that texts pass unchanged through
 * compression and encryption. CTestXML fills in the abstract hooks and records each delivered text
 * together with the byte after it. Its LogOn feeds the log-on messages that sending needs, and
 * Outgoing copies the queue for inspection.
 */
#include "communication/xmlconnection.h"
#include "unit/communication/queue_snapshot.h"

#include "unit/communication/reference_transforms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Writes n as four bytes, lowest first, so 0x30 becomes "\x30\0\0\0".
std::string U32(DWORD n)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return s;
}

// A server-information body with the given flags, empty server information.
std::string ServerInfoBody(DWORD nFlags)
{
    // Four flag bytes followed by 24 zero bytes, 28 bytes in all.
    return U32(nFlags) + std::string(24, '\0');
}

// Completes the XML client connection the way the instance object does, and records every text it
// is given together with the byte that follows it in memory.
class CTestXML : public CXMLClientConnection
{
public:
    void OnXMLMessage(const void* data, std::size_t length) override
    {
        const char* p = static_cast<const char*>(data);
        m_texts.emplace_back(p, length);
        // Reads the byte just past the text; the tests expect the connection to have put a zero
        // there.
        m_terminators.push_back(p[length]);
    }
    bool QueryFlag() override { return false; }
    void OnConnectRequested() override
    {
        SendConnectRequest("user", m_strPassword, 1, 2, -1, QuillonFormat{false, true, 3, 0}, 0x10000);
    }
    void OnConnected() override {}
    void OnDisconnected() override {}

    void Receive(DWORD nId, const std::string& strBody)
    {
        OnReceive(CTransportMsg(nId, strBody.data(), strBody.size(), 0, false));
    }
    void LogOn(DWORD nFlags)
    {
        // Link up, greeting and server information come first. Key validation, with the single
        // byte 1, follows only when flag bit 0x10 is set, so flags 0 skip it.
        OnLinkUp();
        Receive(MSG_GREETING, "");
        Receive(MSG_SERVER_INFO, ServerInfoBody(nFlags));
        if (nFlags & 0x10)
            Receive(MSG_KEY_VALIDATION, std::string(1, '\x01'));
        // Empties the outgoing queue so later snapshots hold only what the test itself sends.
        ClearOutgoing();
    }
    std::vector<CTransportMsg> Outgoing() { return QueueSnapshot(m_queOutgoing); }

    std::string m_strPassword = reference::LetterDigest("xml");
    std::vector<std::string> m_texts;
    std::vector<char> m_terminators;
};

// The Utf16 test expects the connection to use this key for MSG_XML traffic, both when checking
// what it sends and when building what it receives.
const std::string XML_KEY = reference::Sha1("xml").substr(0, 16);
} // namespace

TEST(CXMLConnection, DeliversIdsWithBothXmlBitsOnly)
{
    const struct
    {
        DWORD nId;
        bool bDelivered;
    } cases[] = {
        {0x3000000, true},  {0x3000005, true}, {0x7000000, true}, {0x3FFFFFF, true}, {0x1000000, false},
        {0x2000000, false}, {0x100000, false}, {0x100003, false}, {0x200002, false}, {0, false},
    };
    // A text is delivered only when both 0x1000000 and 0x2000000 are set. 0x3000005 and 0x7000000
    // qualify; 0x1000000, 0x2000000 and 0 have one of the bits or none. Each case uses a fresh
    // connection so counts do not carry over.
    for (const auto& c : cases)
    {
        CTestXML conn;
        conn.HandleMessage(CTransportMsg(c.nId, "<a/>", 4, 0, false));
        EXPECT_EQ(conn.m_texts.size(), c.bDelivered ? 1u : 0u) << std::hex << c.nId;
    }
}

TEST(CXMLConnection, DeliveredTextIsFollowedByAZeroByte)
{
    CTestXML conn;
    conn.HandleMessage(CTransportMsg(MSG_XML, "", 0, 0, false));
    const std::string strText = "<Message>x</Message>";
    CTransportMsg msg(MSG_XML, strText.data(), strText.size(), 0, false);
    conn.HandleMessage(msg);
    ASSERT_EQ(conn.m_texts.size(), 2u);
    EXPECT_EQ(conn.m_texts[0], "");
    EXPECT_EQ(conn.m_texts[1], strText);
    EXPECT_EQ(conn.m_terminators, (std::vector<char>{'\0', '\0'}));
}

TEST(CXMLConnection, SendXmlSetsIdPriorityAndReplaceByN)
{
    CTestXML conn;
    conn.LogOn(0);
    // The third argument n picks the id MSG_XML + n. An n of 5 also gives priority -1 and marks
    // the message replaceable, while an n of 0 gives priority 0 and no replacement.
    conn.SendXML("<b/>", 4, 5);
    conn.SendXML("<a/>", 4, 0);
    conn.SendXML("<c/>", 4, 5); // replaces the waiting <b/> in its place
    const std::vector<CTransportMsg> out = conn.Outgoing();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].m_nId, MSG_XML);
    EXPECT_EQ(out[0].m_nPriority, 0);
    EXPECT_FALSE(out[0].m_bReplace);
    EXPECT_EQ(out[0].m_strData, "<a/>");
    EXPECT_EQ(out[1].m_nId, MSG_XML + 5);
    EXPECT_EQ(out[1].m_nPriority, -1);
    EXPECT_TRUE(out[1].m_bReplace);
    EXPECT_EQ(out[1].m_strData, "<c/>");
}

TEST(CXMLConnection, SendXmlBeforeLogOnOrWithoutTextSendsNothing)
{
    CTestXML conn;
    conn.SendXML("<a/>", 4, 0);
    // Link up alone is not enough: nothing is queued until LogOn's messages have arrived.
    conn.OnLinkUp();
    conn.SendXML("<a/>", 4, 0);
    EXPECT_TRUE(conn.Outgoing().empty());

    conn.LogOn(0);
    // A null pointer with a nonzero length queues nothing, but a null pointer with length 0 queues
    // one empty message.
    conn.SendXML(nullptr, 10, 0);
    EXPECT_TRUE(conn.Outgoing().empty());
    conn.SendXML(nullptr, 0, 0);
    ASSERT_EQ(conn.Outgoing().size(), 1u);
    EXPECT_TRUE(conn.Outgoing()[0].m_strData.empty());
}

// UTF-16 text is full of zero bytes; every byte must survive compression and encryption both ways.
TEST(CXMLConnection, Utf16TextsTravelWholeThroughTheTransforms)
{
    std::string strUtf16;
    for (char c : std::string("<Message><Error>\xe9</Error></Message>"))
    {
        strUtf16 += c;
        strUtf16 += '\0';
    }

    CTestXML conn;
    // Flags 0x30 include 0x10, so key validation runs. The test expects the output to be
    // compressed, then encrypted with XML_KEY under id MSG_XML.
    conn.LogOn(0x30);
    conn.SendXML(strUtf16.data(), strUtf16.size(), 0);
    const std::vector<CTransportMsg> out = conn.Outgoing();
    ASSERT_EQ(out.size(), 1u);
    std::string strZipped, strPlain;
    ASSERT_TRUE(reference::Decrypt(strZipped, out[0].m_strData, XML_KEY, MSG_XML));
    ASSERT_TRUE(reference::Decompress(strPlain, strZipped));
    EXPECT_EQ(strPlain, strUtf16);

    // In the other direction, a compressed and encrypted body must come out at full length, zeros
    // included, followed by a zero byte.
    conn.Receive(MSG_XML, reference::Encrypt(reference::Compress(strUtf16), XML_KEY, MSG_XML));
    ASSERT_EQ(conn.m_texts.size(), 1u);
    EXPECT_EQ(conn.m_texts[0].size(), strUtf16.size());
    EXPECT_EQ(conn.m_texts[0], strUtf16);
    EXPECT_EQ(conn.m_terminators[0], '\0');
}
