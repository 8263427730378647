// Both interfaces through the real shared library against the test decoder on loopback.
#include "integration/instance.h"
#include "support/testdecoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace
{
using namespace qtest;

// The library's error text for a send with no live link, as received under text format 1: 115
// bytes, or 230 once widened for format 3.
const std::string kNotConnected = "<Message version=\"1.0\">\n<Error id=\"8\" severity=\"error\">\n"
                                  "the client is not connected to a server\n</Error>\n</Message>";

// Follows every byte with a zero byte, doubling the length: "<x" becomes '<', 0, 'x', 0, which is
// little-endian UTF-16 for ASCII text.
std::string Widened(const std::string& str)
{
    std::string wide;
    for (char c : str)
    {
        wide.push_back(c);
        wide.push_back('\0');
    }
    return wide;
}

// A decoder that asks for nFlags at log-on and echoes every XML message back to the host.
DecoderOptions Flags(uint32_t nFlags)
{
    DecoderOptions options;
    options.nFlags = nFlags;
    options.bScriptXml = false;
    options.bEchoXml = true;
    return options;
}

// Every TEST_P below runs once per interface, through the instantiation after the last one.
class Interface : public ::testing::TestWithParam<Api>
{
protected:
    std::string Port(const CTestDecoder& decoder) { return std::to_string(decoder.Port()); }
};

// Log on under every flags value and exchange XML both ways; the decoder echoes what it gets.
TEST_P(Interface, LogsOnAndExchangesXmlUnderEveryFlagsValue)
{
    // Covers 0x10 and 0x20 alone, both together, neither, and 0x07, which has neither of those two
    // bits set.
    for (uint32_t nFlags : {0x00u, 0x20u, 0x10u, 0x30u, 0x07u})
    {
        SCOPED_TRACE(nFlags);
        CTestDecoder decoder(Flags(nFlags));
        auto p = MakeInstance(GetParam(), "user", "secret");
        p->Connect("127.0.0.1", Port(decoder));
        ASSERT_TRUE(p->m_rec.WaitCount("connected", 1));
        const std::string strXml = "<Message version=\"1.0\">\n<Command>\n<Get item=\"x\"/></Command>\n</Message>\n";
        p->Send(strXml);
        auto got = decoder.WaitForXml("<Get item=\"x\"/>");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->strBody, strXml);
        EXPECT_EQ(got->nId, kMsgXml);
        Notification echoed;
        ASSERT_TRUE(p->m_rec.WaitReceived("<Get item=\"x\"/>", &echoed));
        EXPECT_EQ(echoed.strData, strXml);
        EXPECT_TRUE(echoed.bZeroAfter);
        // Only bits 0x30 are compared, so for 0x07 the negotiated value must carry neither.
        EXPECT_EQ(decoder.LastConnection().nNegotiatedFlags & 0x30u, nFlags & 0x30u);
        p->Free();
        EXPECT_EQ(p->m_rec.Count("disconnected"), 1u);
        EXPECT_FALSE(p->m_rec.Overlapped());
    }
}

// Formats 0, 2 and 7 must give the same 115 bytes as format 1; only format 3 doubles them to 230.
// No link thread exists yet, so the single receive is recorded on the test's own thread before
// Send returns.
TEST_P(Interface, NotConnectedErrorOnTheCallersThreadBeforeSendReturns)
{
    for (int nTextFormat : {0, 1, 2, 3, 7})
    {
        SCOPED_TRACE(nTextFormat);
        auto p = MakeInstance(GetParam(), "", "", nTextFormat);
        p->Send("<x/>");
        auto events = p->m_rec.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].strKind, "receive");
        EXPECT_EQ(events[0].thread, std::this_thread::get_id());
        EXPECT_EQ(events[0].strData, nTextFormat == 3 ? Widened(kNotConnected) : kNotConnected);
        EXPECT_EQ(events[0].strData.size(), nTextFormat == 3 ? 230u : 115u);
        EXPECT_TRUE(events[0].bZeroAfter);
    }
}

TEST_P(Interface, NotConnectedErrorDuringTheHandshake)
{
    // The decoder stalls after the key proof, so the link stays in its handshake. Waiting for the
    // stall first makes sure Send runs during the handshake and not before the link has begun.
    DecoderOptions options = Flags(0x10);
    options.interruptAt = Stage::AfterKeyProof;
    options.interruptAction = Action::Stall;
    CTestDecoder decoder(options);
    auto p = MakeInstance(GetParam(), "user", "secret");
    p->Connect("127.0.0.1", Port(decoder));
    ASSERT_TRUE(decoder.WaitFor([](const std::vector<ConnectionInfo>& c) { return !c.empty() && c[0].bStalled; }));
    p->Send("<x/>");
    Notification n;
    // A zero wait: the error must already be recorded when Send returns.
    ASSERT_TRUE(p->m_rec.WaitReceived("not connected", &n, std::chrono::milliseconds(0)));
    EXPECT_EQ(n.thread, std::this_thread::get_id());
    EXPECT_EQ(p->m_rec.Count("connected"), 0u);
    EXPECT_TRUE(decoder.XmlMessages().empty());
    p->Free();
    // The link ended during its handshake: still exactly one disconnected notification.
    EXPECT_EQ(p->m_rec.Kinds(), (std::vector<std::string>{"receive", "disconnected"}));
}

// The hook sends from inside the connected notification on the link thread; the message must still
// reach the decoder.
TEST_P(Interface, SendFromInsideConnectedIsQueued)
{
    CTestDecoder decoder(Flags(0x30));
    auto p = MakeInstance(GetParam());
    CInstance* pRaw = p.get();
    p->m_hook = [pRaw](const std::string& strKind) {
        if (strKind == "connected")
            pRaw->Send("<from-connected/>");
    };
    p->Connect("127.0.0.1", Port(decoder));
    ASSERT_TRUE(decoder.WaitForXml("<from-connected/>"));
    p->Free();
}

// The disconnected notification that follows Disconnect runs the hook, which sends. The
// not-connected error must be recorded after it, giving the order connected, disconnected,
// receive.
TEST_P(Interface, ErrorArrivesNestedInsideDisconnected)
{
    CTestDecoder decoder(Flags(0));
    auto p = MakeInstance(GetParam());
    CInstance* pRaw = p.get();
    p->m_hook = [pRaw](const std::string& strKind) {
        if (strKind == "disconnected")
            pRaw->Send("<late/>");
    };
    p->Connect("127.0.0.1", Port(decoder));
    ASSERT_TRUE(p->m_rec.WaitCount("connected", 1));
    p->Disconnect();
    ASSERT_TRUE(p->m_rec.WaitCount("receive", 1));
    auto kinds = p->m_rec.Kinds();
    ASSERT_EQ(kinds.size(), 3u);
    EXPECT_EQ(kinds[1], "disconnected");
    EXPECT_EQ(kinds[2], "receive");
    EXPECT_TRUE(p->m_rec.Events()[2].strData.find("not connected") != std::string::npos);
    p->Free();
}

TEST_P(Interface, OneDisconnectedPerLinkAndNoneAfterFree)
{
    CTestDecoder decoder(Flags(0));
    auto p = MakeInstance(GetParam());
    p->Connect("127.0.0.1", Port(decoder));
    ASSERT_TRUE(p->m_rec.WaitCount("connected", 1));
    // The decoder drops the link: the instance reconnects at once.
    ASSERT_TRUE(decoder.Drop());
    ASSERT_TRUE(p->m_rec.WaitCount("connected", 2));
    EXPECT_EQ(p->m_rec.Count("disconnected"), 1u);
    // Disconnect, then Connect on the same instance.
    p->Disconnect();
    ASSERT_TRUE(p->m_rec.WaitCount("disconnected", 2));
    p->Connect("127.0.0.1", Port(decoder));
    ASSERT_TRUE(p->m_rec.WaitCount("connected", 3));
    // Connect while connected: the live link ends first, then a new one comes up.
    p->Connect("127.0.0.1", Port(decoder));
    EXPECT_EQ(p->m_rec.Count("disconnected"), 3u);
    ASSERT_TRUE(p->m_rec.WaitCount("connected", 4));
    p->Free();
    auto kinds = p->m_rec.Kinds();
    EXPECT_EQ(kinds, (std::vector<std::string>{"connected", "disconnected", "connected", "disconnected", "connected",
                                               "disconnected", "connected", "disconnected"}));
    // Waits 200 ms to show that nothing is notified after Free.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(p->m_rec.Events().size(), kinds.size());
    // The links the host ended (Disconnect, Connect, Free) said goodbye with a close frame.
    ASSERT_TRUE(decoder.WaitForClientGone());
    // Connections are counted from 1, and the decoder dropped the first one itself, so only the
    // host-ended links 2 to 4 are checked for a close frame.
    for (size_t n = 2; n <= 4; ++n)
        EXPECT_EQ(decoder.Connection(n).nCloseFrames, 1u) << "connection " << n;
}

// The decoder refuses the key proof and keeps the socket open, so no connected appears until it
// drops the link. The options change before Drop so that the reconnect logs on plainly.
TEST_P(Interface, RefusedKeyProofEndsInOneDisconnectedWhenTheDecoderCloses)
{
    DecoderOptions options = Flags(0x10);
    options.validation = Validation::Refuse;
    CTestDecoder decoder(options);
    auto p = MakeInstance(GetParam(), "user", "secret");
    p->Connect("127.0.0.1", Port(decoder));
    ASSERT_TRUE(decoder.WaitFor([](const std::vector<ConnectionInfo>& c) { return !c.empty() && c[0].bProofReceived; }));
    EXPECT_EQ(p->m_rec.Count("connected"), 0u);
    decoder.SetOptions(Flags(0)); // the next connection logs on plainly
    ASSERT_TRUE(decoder.Drop());
    ASSERT_TRUE(p->m_rec.WaitCount("disconnected", 1));
    ASSERT_TRUE(p->m_rec.WaitCount("connected", 1));
    p->Free();
    EXPECT_EQ(p->m_rec.Kinds(), (std::vector<std::string>{"disconnected", "connected", "disconnected"}));
}

// The password travels as HashKeyText only when a user is given; without a user it travels as
// typed, and an empty password stays empty either way.
TEST_P(Interface, PasswordTravelsAsDigestTextOnlyWithAUser)
{
    struct Case
    {
        const char* user;
        const char* password;
        std::string expected;
    } cases[] = {
        {"user", "secret", HashKeyText("secret")},
        {"", "secret", "secret"},
        {"user", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        CTestDecoder decoder(Flags(0x10));
        auto p = MakeInstance(GetParam(), c.user, c.password);
        p->Connect("127.0.0.1", Port(decoder));
        ASSERT_TRUE(p->m_rec.WaitCount("connected", 1));
        auto info = decoder.LastConnection();
        ASSERT_TRUE(info.request);
        EXPECT_EQ(info.request->strUser, c.user);
        EXPECT_EQ(info.request->strPassword, c.expected);
        EXPECT_TRUE(info.bProofOk);
        p->Free();
    }
}

// Index 0 is the connected notification, so the receives sit at 1 and 2. The widened text holds
// zero bytes yet must arrive whole, and the empty message must arrive as an empty receive.
TEST_P(Interface, DecoderMessagesArriveOnTheLinkThreadWithTheirLength)
{
    CTestDecoder decoder(Flags(0x30));
    auto p = MakeInstance(GetParam());
    p->Connect("127.0.0.1", Port(decoder));
    ASSERT_TRUE(p->m_rec.WaitCount("connected", 1));
    const std::string strWide = Widened("<Message/>");
    ASSERT_TRUE(decoder.SendXml(strWide));
    ASSERT_TRUE(decoder.SendXml(""));
    ASSERT_TRUE(p->m_rec.WaitCount("receive", 2));
    auto events = p->m_rec.Events();
    EXPECT_EQ(events[1].strData, strWide);
    EXPECT_EQ(events[2].strData, "");
    EXPECT_TRUE(events[2].bZeroAfter);
    EXPECT_NE(events[1].thread, std::this_thread::get_id());
    EXPECT_EQ(events[1].thread, events[0].thread); // connected and received on the same link thread
    p->Free();
}

// Names the instances by interface, so each test appears once with C and once with Cpp.
INSTANTIATE_TEST_SUITE_P(Apis, Interface, ::testing::Values(Api::C, Api::Cpp),
                         [](const auto& info) { return std::string(ApiName(info.param)); });

// The user parameter starts at 0. The hook sets it from inside the connected callback on the link
// thread and reads it back there; the test thread then reads the same value.
TEST(CInterface, CallbacksGetTheHandleAndTheUserParameter)
{
    CTestDecoder decoder(Flags(0));
    CInstanceC instance("", "", QuillonFormatC{0, 1, 1, 0});
    ASSERT_TRUE(instance.Valid());
    EXPECT_EQ(GetUserParameter(instance.Handle()), 0u);
    QuillonHandle handle = instance.Handle();
    std::atomic<std::uint32_t> nSeenInCallback{0};
    std::atomic<bool> bHookDone{false};
    instance.m_hook = [&](const std::string& strKind) {
        if (strKind == "connected")
        {
            SetUserParameter(handle, 7);
            nSeenInCallback = GetUserParameter(handle);
            bHookDone = true;
        }
    };
    instance.Connect("127.0.0.1", std::to_string(decoder.Port()));
    // The hook runs after the notification is recorded, so the record alone does not say it ran.
    ASSERT_TRUE(WaitUntil([&] { return bHookDone.load(); }));
    EXPECT_EQ(nSeenInCallback.load(), 7u);
    EXPECT_EQ(GetUserParameter(handle), 7u);
    instance.Free();
}

TEST(CInterface, NullHandlesAndNullCallbacksAreHarmless)
{
    Stop(nullptr);
    Connect("127.0.0.1", "1", nullptr);
    Disconnect(nullptr);
    SendXMLMessage("<x/>", 4, nullptr);
    SetUserParameter(nullptr, 3);
    EXPECT_EQ(GetUserParameter(nullptr), 0u);

    CTestDecoder decoder(Flags(0));
    QuillonFormatC format{0, 1, 1, 0};
    // All four callbacks are null, yet the early send, the log-on and Stop must still run without
    // notifying anyone.
    QuillonHandle handle = Start(nullptr, nullptr, nullptr, nullptr, "", "", &format);
    ASSERT_NE(handle, nullptr);
    SendXMLMessage("<x/>", 4, handle);
    Connect("127.0.0.1", std::to_string(decoder.Port()).c_str(), handle);
    ASSERT_TRUE(decoder.WaitForHandshakes(1));
    Stop(handle);
    EXPECT_TRUE(decoder.WaitForClientGone());
}

// NULL user and password count as empty texts, a NULL format block as all zero, and NULL data with
// a non-zero length sends nothing.
TEST(BothInterfaces, NullTextsFormatAndDataMeanEmptyZeroAndNothing)
{
    // Static because the C callbacks are capture-less lambdas converted to function pointers; the
    // sink uses it too. Each loop turn points it at a fresh recorder and clears it at the end.
    static CRecorder* s_pRec = nullptr;
    struct CSink final : CQuillonSink
    {
        void OnReceive(const void* d, std::size_t n) override { s_pRec->Add("receive", d, n); }
        void OnConnected() override { s_pRec->Add("connected"); }
        void OnDisconnected() override { s_pRec->Add("disconnected"); }
        void OnTimeout() override { s_pRec->Add("timeout"); }
    } sink;
    for (Api api : {Api::C, Api::Cpp})
    {
        SCOPED_TRACE(ApiName(api));
        CRecorder rec;
        s_pRec = &rec;
        CTestDecoder decoder(Flags(0));
        const std::string strPort = std::to_string(decoder.Port());
        std::function<void(const void*, size_t)> fnSend;
        std::function<void()> fnFree;
        if (api == Api::C)
        {
            // Null disconnected and timeout callbacks, and null user, password and format block.
            QuillonHandle h = Start(
                [](const void* d, size_t n, QuillonHandle) { s_pRec->Add("receive", d, n); },
                [](QuillonHandle) { s_pRec->Add("connected"); }, nullptr, nullptr, nullptr, nullptr, nullptr);
            ASSERT_NE(h, nullptr);
            Connect("127.0.0.1", strPort.c_str(), h);
            fnSend = [h](const void* d, size_t n) { SendXMLMessage(d, n, h); };
            fnFree = [h] { Stop(h); };
        }
        else
        {
            CQuillon* p = CreateQuillonInstance(&sink, nullptr, nullptr, nullptr);
            ASSERT_NE(p, nullptr);
            p->Connect("127.0.0.1", strPort.c_str());
            fnSend = [p](const void* d, size_t n) { p->SendXMLMessage(d, n); };
            fnFree = [p] { p->Release(); };
        }
        ASSERT_TRUE(rec.WaitCount("connected", 1));
        ConnectionInfo info = decoder.LastConnection();
        ASSERT_TRUE(info.request);
        EXPECT_EQ(info.request->strUser, "");
        EXPECT_EQ(info.request->strPassword, "");
        EXPECT_TRUE(info.request->format == WireFormat{});
        // A null pointer with length 5 must send nothing, so the decoder sees exactly one XML
        // message, <after/>.
        fnSend(nullptr, 5);
        fnSend("<after/>", 8);
        auto got = decoder.WaitForXml("<after/>");
        ASSERT_TRUE(got);
        std::vector<ReceivedMessage> xml = decoder.XmlMessages();
        ASSERT_EQ(xml.size(), 1u);
        EXPECT_EQ(xml.front().strBody, "<after/>");
        fnFree();
        s_pRec = nullptr;
    }
}

TEST(CppInterface, NullSinkWorksAndNotifiesNothing)
{
    CTestDecoder decoder(Flags(0));
    QuillonFormat format{true, true, 1, 0};
    CQuillon* pInstance = CreateQuillonInstance(nullptr, "", "", &format);
    ASSERT_NE(pInstance, nullptr);
    pInstance->SendXMLMessage("<x/>", 4);
    pInstance->Connect("127.0.0.1", std::to_string(decoder.Port()).c_str());
    ASSERT_TRUE(decoder.WaitForHandshakes(1));
    // With no sink there is no connected notification to wait for, and a finished handshake at the
    // decoder does not show the instance's link is ready. Sending again every 100 ms until one
    // arrives covers that gap.
    ASSERT_TRUE(WaitUntil([&] {
        pInstance->SendXMLMessage("<null-sink/>", 12);
        return decoder.WaitForXml("<null-sink/>", std::chrono::milliseconds(100)).has_value();
    }));
    pInstance->Release();
    EXPECT_TRUE(decoder.WaitForClientGone());
}

TEST(CppInterface, DeletingThroughTheInterfaceIsRelease)
{
    CTestDecoder decoder(Flags(0));
    CRecorder rec;
    struct CSink final : CQuillonSink
    {
        CRecorder& r;
        explicit CSink(CRecorder& rec_) : r(rec_) {}
        void OnReceive(const void* d, std::size_t n) override { r.Add("receive", d, n); }
        void OnConnected() override { r.Add("connected"); }
        void OnDisconnected() override { r.Add("disconnected"); }
        void OnTimeout() override { r.Add("timeout"); }
    } sink(rec);
    QuillonFormat format{false, false, 0, 0};
    CQuillon* pInstance = CreateQuillonInstance(&sink, "", "", &format);
    pInstance->Connect("127.0.0.1", std::to_string(decoder.Port()).c_str());
    ASSERT_TRUE(rec.WaitCount("connected", 1));
    // Deleting through the interface pointer must act as Release: the disconnected notification is
    // recorded by the time delete returns.
    delete pInstance;
    EXPECT_EQ(rec.Kinds(), (std::vector<std::string>{"connected", "disconnected"}));
}

TEST(CppInterface, ExceptionsFromTheSinkStopAtTheLibrary)
{
    CTestDecoder decoder(Flags(0x30));
    CInstanceCpp instance("", "", QuillonFormat{true, true, 1, 0});
    // Every sink call now throws after recording: first on the caller's thread for the error
    // message from Send, later on the link thread. The link must keep working both ways
    // afterwards.
    instance.m_bThrow = true;
    instance.Send("<x/>"); // the error message's OnReceive throws on this thread
    instance.Connect("127.0.0.1", std::to_string(decoder.Port()));
    ASSERT_TRUE(instance.m_rec.WaitCount("connected", 1));
    ASSERT_TRUE(decoder.SendXml("<y/>"));
    ASSERT_TRUE(instance.m_rec.WaitReceived("<y/>"));
    instance.Send("<still-works/>");
    ASSERT_TRUE(decoder.WaitForXml("<still-works/>"));
    instance.Free();
    EXPECT_EQ(instance.m_rec.Count("disconnected"), 1u);
}
} // namespace
