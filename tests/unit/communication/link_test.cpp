// The link's three threads over a real loopback socket, against the test decoder in raw-frame mode
// or a peer that reads frames itself: messages both ways, keep-alive, idle and close frames, the
// silence limit, a peer that resets or stops reading, a host that falls behind a flooding decoder,
// and the complete teardown.
#include "communication/comms.h"
#include "communication/socketlink.h"
#include "transport_support.h"

#include "support/netutil.h"
#include "support/testdecoder.h"
#include "support/wire.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

using namespace transport_test;

namespace
{
const milliseconds kLong = qtest::kWaitLong;

// A socket link that counts its deletion, so a test can see the owner delete it once it ended.
class CTrackedLink : public CSocketLink
{
public:
    explicit CTrackedLink(std::atomic<int>& nDeleted) : m_nDeleted(nDeleted) {}
    ~CTrackedLink() override { ++m_nDeleted; }

private:
    std::atomic<int>& m_nDeleted;
};

// An owner without a worker: the test connects the socket and starts the link itself, and sees
// the link's last steps through the link token it gets back.
class CLinkOwner : public CComms
{
public:
    CLinkOwner() : CComms(1) {}
    ~CLinkOwner() override { Stop(); }

    CConnection* GetConnection() override { return &m_connection; }
    void LinkClosed(CConnection* pConnection, bool& bWasOnStack) override
    {
        EXPECT_EQ(pConnection, &m_connection);
        m_connection.Record("ownerlinkclosed");
        bWasOnStack = m_bAskForLinkClosed.load();
    }

    // Lists the link and starts it on the connected socket s, which it then owns.
    bool StartLink(CSocketLink* pLink, SOCKET s)
    {
        {
            CLockedPtr<CLinkList> pList(m_links);
            pList->push_back(pLink);
        }
        return pLink->Start(this, &m_connection, s);
    }
    // bAtOnce: as the host's stop does, waking the threads; otherwise only their flags are set.
    void StopLinks(bool bAtOnce = false)
    {
        CLockedPtr<CLinkList> pList(m_links);
        for (CLink* pLink : *pList)
        {
            if (bAtOnce)
                pLink->StopThreadsAtOnce();
            else
                pLink->StopThreads();
        }
    }
    // The link has given its token back: its teardown has passed the last step that touches us.
    bool WaitForToken(milliseconds timeout = kLong)
    {
        return !m_linkSlots.Wait(static_cast<DWORD>(timeout.count()));
    }
    std::size_t ListedLinks()
    {
        CLockedPtr<CLinkList> pList(m_links);
        return pList->size();
    }
    // After the token: the link has moved itself to the ended links; waits for its main thread to
    // end and deletes it, as a stop does. Gives how many links that took.
    std::size_t ReapLinks()
    {
        std::size_t nEnded = 0;
        {
            CLockedPtr<CLinkList> pEnded(m_endedLinks);
            nEnded = pEnded->size();
        }
        ReapEndedLinks();
        return nEnded;
    }

    CRecordingConnection m_connection;
    std::atomic<bool> m_bAskForLinkClosed{true};

protected:
    void Begin() override {}
    void End() override {}
    void Run() override {}
};

qtest::DecoderOptions RawDecoder()
{
    qtest::DecoderOptions options;
    options.mode = qtest::Mode::RawFrames;
    options.bScriptXml = false;
    return options;
}

class CLinkTest : public CTimingFixture
{
protected:
    void TearDown() override
    {
        // No link may outlive its owner and connection, whatever the test left behind.
        if (m_bLinkStarted && !m_bTokenBack)
        {
            m_owner.StopLinks();
            EXPECT_TRUE(m_owner.WaitForToken());
        }
        // The owner deletes the ended link; the counter must outlive that.
        if (m_bLinkStarted)
        {
            m_owner.ReapLinks();
            EXPECT_EQ(m_nDeleted.load(), 1);
        }
        CTimingFixture::TearDown();
    }

    // Connects to 127.0.0.1:nPort and starts a link on the socket; pLink (a CTrackedLink on
    // m_nDeleted unless given) is the owner's from then on.
    void StartLink(std::uint16_t nPort, int nSendBuffer = 0, CTrackedLink* pLink = nullptr)
    {
        std::unique_ptr<CTrackedLink> pOwned(pLink != nullptr ? pLink : new CTrackedLink(m_nDeleted));
        qtest::CFd fd = qtest::ConnectLoopback(nPort);
        ASSERT_TRUE(fd.Valid());
        if (nSendBuffer > 0)
            ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &nSendBuffer, sizeof nSendBuffer);
        ASSERT_TRUE(m_owner.StartLink(pOwned.release(), fd.Release()));
        m_bLinkStarted = true;
    }

    // The whole teardown has run: hooks, unlisting, token, socket closed, link deleted. bTokenTaken:
    // the test has already waited for the token.
    void ExpectLinkGone(bool bTokenTaken = false)
    {
        if (!bTokenTaken)
        {
            ASSERT_TRUE(m_owner.WaitForToken());
        }
        m_bTokenBack = true;
        EXPECT_EQ(m_owner.ListedLinks(), 0u);
        EXPECT_EQ(m_owner.ReapLinks(), 1u);
        EXPECT_EQ(m_nDeleted.load(), 1);
        EXPECT_EQ(m_owner.m_connection.GetState(), STATE_NOT_CONNECTED);
    }

    CRecordingConnection& Conn() { return m_owner.m_connection; }

    std::atomic<int> m_nDeleted{0};
    CLinkOwner m_owner;
    bool m_bLinkStarted = false;
    bool m_bTokenBack = false;
};

// A peer that reads the link's frames itself and notes when each arrived.
class CFramePeer
{
public:
    CFramePeer(int nReceiveBuffer = 0)
    {
        m_listen = qtest::ListenLoopback(0, m_nPort);
        // Set on the listener so the accepted socket starts with it.
        if (nReceiveBuffer > 0)
            ::setsockopt(m_listen.Get(), SOL_SOCKET, SO_RCVBUF, &nReceiveBuffer, sizeof nReceiveBuffer);
    }
    std::uint16_t Port() const { return m_nPort; }
    bool Accept()
    {
        if (qtest::WaitReadable(m_listen.Get(), kLong) != 1)
            return false;
        m_fd = qtest::AcceptOne(m_listen.Get());
        return m_fd.Valid();
    }
    // The next frame and the time the read that completed it returned.
    bool NextFrame(qtest::Frame& frame, Clock::time_point& when, milliseconds timeout = kLong)
    {
        Clock::time_point deadline = Clock::now() + timeout;
        while (!m_reader.Next(frame))
        {
            Clock::time_point now = Clock::now();
            if (now >= deadline)
                return false;
            std::string bytes;
            auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
            qtest::IoResult r = qtest::RecvSome(m_fd.Get(), bytes, 65536, left);
            if (r == qtest::IoResult::TimedOut)
                continue;
            if (r != qtest::IoResult::Ok)
                return false;
            m_reader.Feed(bytes);
            m_lastRead = Clock::now();
        }
        when = m_lastRead;
        return true;
    }
    // The raw bytes that arrive until none has come for the quiet time, or until the link closed
    // its end (bClosed); at most kLong in all.
    std::string ReadBytes(milliseconds quiet, bool& bClosed)
    {
        std::string bytes;
        bClosed = false;
        const Clock::time_point deadline = Clock::now() + kLong;
        while (Clock::now() < deadline)
        {
            qtest::IoResult r = qtest::RecvSome(m_fd.Get(), bytes, 65536, quiet);
            if (r == qtest::IoResult::Ok)
                continue;
            bClosed = r == qtest::IoResult::Closed;
            break;
        }
        return bytes;
    }

private:
    qtest::CFd m_listen;
    qtest::CFd m_fd;
    std::uint16_t m_nPort = 0;
    qtest::CFrameReader m_reader;
    Clock::time_point m_lastRead;
};

const std::vector<std::string> kFullLife = {"linkup",       "connected",       "linkdown",
                                            "disconnected", "ownerlinkclosed", "onlinkclosed"};

TEST_F(CLinkTest, MessagesOfEverySizeCrossBothWaysIntact)
{
    struct Case
    {
        std::size_t nSize;
        std::size_t nFrames; // data frames for the body and its 4 id bytes
    };
    // Around the frame limit: 32764 + 4 fills one frame exactly, 32765 needs two.
    const std::vector<Case> cases = {{0, 1}, {1, 1}, {32764, 1}, {32765, 2}, {65532, 2}, {1u << 20, 33}};
    qtest::CTestDecoder decoder(RawDecoder());
    StartLink(decoder.Port());
    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    ASSERT_TRUE(decoder.WaitForConnections(1));

    // Everything the client sends is queued before the decoder starts writing, so the 1 MiB
    // messages are in flight both ways at once.
    std::size_t nFrames = 0;
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        Conn().Send(0x100 + static_cast<DWORD>(i), Pattern(cases[i].nSize, static_cast<unsigned>(i)));
        nFrames += cases[i].nFrames;
    }
    for (std::size_t i = 0; i < cases.size(); ++i)
        ASSERT_TRUE(decoder.SendMessage(0x200 + static_cast<std::uint32_t>(i),
                                        Pattern(cases[i].nSize, 100 + static_cast<unsigned>(i)),
                                        qtest::Transform::None));

    ASSERT_TRUE(decoder.WaitForMessageCount(cases.size()));
    ASSERT_TRUE(Conn().WaitForMessages(cases.size()));
    std::vector<qtest::ReceivedMessage> atDecoder = decoder.Messages();
    std::vector<CRecordingConnection::Received> atClient = Conn().Messages();
    ASSERT_EQ(atDecoder.size(), cases.size());
    ASSERT_EQ(atClient.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].nSize);
        EXPECT_EQ(atDecoder[i].nId, 0x100 + i);
        EXPECT_TRUE(atDecoder[i].strBody == Pattern(cases[i].nSize, static_cast<unsigned>(i)));
        EXPECT_EQ(atClient[i].nId, 0x200 + i);
        EXPECT_TRUE(atClient[i].strData == Pattern(cases[i].nSize, 100 + static_cast<unsigned>(i)));
    }
    qtest::ConnectionInfo info = decoder.LastConnection();
    EXPECT_EQ(info.nDataFrames, nFrames);
    // A frame torn by a partial write would show as skipped bytes.
    EXPECT_EQ(info.nSkippedBytes, 0u);
}

TEST_F(CLinkTest, ReassemblesMessagesThatArriveInSmallPiecesAfterNoise)
{
    qtest::DecoderOptions options = RawDecoder();
    options.strGarbageFirst = std::string("\x34\x27\x83noise\0\x01", 10);
    options.nWriteChunk = 7;
    qtest::CTestDecoder decoder(options);
    StartLink(decoder.Port());
    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    ASSERT_TRUE(decoder.WaitForConnections(1));
    const std::vector<std::size_t> sizes = {0, 1, 509, 600, 2000};
    for (std::size_t i = 0; i < sizes.size(); ++i)
        ASSERT_TRUE(decoder.SendMessage(0x300 + static_cast<std::uint32_t>(i),
                                        Pattern(sizes[i], 7 + static_cast<unsigned>(i)),
                                        qtest::Transform::None));
    ASSERT_TRUE(Conn().WaitForMessages(sizes.size()));
    std::vector<CRecordingConnection::Received> atClient = Conn().Messages();
    ASSERT_EQ(atClient.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i)
    {
        EXPECT_EQ(atClient[i].nId, 0x300 + i);
        EXPECT_TRUE(atClient[i].strData == Pattern(sizes[i], 7 + static_cast<unsigned>(i))) << sizes[i];
    }
    EXPECT_EQ(Conn().CountOf("linkdown"), 0u);
}

TEST_F(CLinkTest, SendsQueuedMessagesInPriorityOrder)
{
    qtest::CTestDecoder decoder(RawDecoder());
    // Queued before the send thread starts, so all three wait together.
    Conn().SetOnConnected(
        [](CRecordingConnection& c)
        {
            c.Send(1, "zero");
            c.Send(2, "five", 5);
            c.Send(3, "minus one", -1);
        });
    StartLink(decoder.Port());
    ASSERT_TRUE(decoder.WaitForMessageCount(3));
    std::vector<qtest::ReceivedMessage> got = decoder.Messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].strBody, "five");
    EXPECT_EQ(got[1].strBody, "zero");
    EXPECT_EQ(got[2].strBody, "minus one");
}

// (owner asks for OnLinkClosed, threads woken at once)
class CLinkStopTest : public CLinkTest, public ::testing::WithParamInterface<std::tuple<bool, bool>>
{
};

TEST_P(CLinkStopTest, StopWritesCloseFrameAndTearsDownInOrder)
{
    const bool bAsk = std::get<0>(GetParam());
    m_owner.m_bAskForLinkClosed = bAsk;
    qtest::DecoderOptions options = RawDecoder();
    options.bCloseOnCloseFrame = false;
    qtest::CTestDecoder decoder(options);
    StartLink(decoder.Port());
    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    ASSERT_TRUE(decoder.WaitForConnections(1));

    m_owner.StopLinks(std::get<1>(GetParam()));
    ExpectLinkGone();
    std::vector<std::string> expected = kFullLife;
    if (!bAsk)
        expected.pop_back();
    EXPECT_EQ(Conn().Events(), expected);
    EXPECT_TRUE(decoder.WaitForClientGone());
    EXPECT_EQ(decoder.LastConnection().nCloseFrames, 1u);
}

INSTANTIATE_TEST_SUITE_P(AskAndWake, CLinkStopTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info)
                         {
                             return std::string(std::get<0>(info.param) ? "Ask" : "NoAsk") +
                                    (std::get<1>(info.param) ? "AtOnce" : "Polled");
                         });

TEST_F(CLinkTest, CloseFrameFromDecoderEndsLinkAndWhatFollowsIsDropped)
{
    qtest::DecoderOptions options = RawDecoder();
    options.bCloseOnCloseFrame = false;
    qtest::CTestDecoder decoder(options);
    StartLink(decoder.Port());
    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    ASSERT_TRUE(decoder.WaitForConnections(1));

    ASSERT_TRUE(
        decoder.SendRaw(qtest::CloseFrame() + qtest::MessageFrames(9, 0x77, "after the close frame")));
    ExpectLinkGone();
    EXPECT_EQ(Conn().Events(), kFullLife);
    EXPECT_TRUE(Conn().Messages().empty());
    // The link answers with its own close frame as its send thread stops.
    EXPECT_TRUE(decoder.WaitFor([](const std::vector<qtest::ConnectionInfo>& c)
                                { return !c.empty() && c[0].nCloseFrames == 1; }));
}

class CLinkDropTest : public CLinkTest, public ::testing::WithParamInterface<qtest::DropKind>
{
};

// Both directions are mid-transfer when the decoder goes: the client's writes then fail (with a
// reset, a SIGPIPE would kill the test) and a half-received transfer is left behind.
TEST_P(CLinkDropTest, DecoderGoingMidTransferEndsLinkCleanly)
{
    qtest::CTestDecoder decoder(RawDecoder());
    StartLink(decoder.Port());
    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    ASSERT_TRUE(decoder.WaitForConnections(1));
    for (int i = 0; i < 4; ++i)
        Conn().Send(0x500, Pattern(1u << 20, static_cast<unsigned>(i)));
    ASSERT_TRUE(decoder.WaitFor([](const std::vector<qtest::ConnectionInfo>& c)
                                { return !c.empty() && c[0].nDataFrames > 0; }));

    ASSERT_TRUE(decoder.SendPartialThenDrop(0x501, Pattern(1u << 20), 300000, GetParam()));
    ExpectLinkGone();
    EXPECT_EQ(Conn().Events(), kFullLife);
    EXPECT_TRUE(Conn().Messages().empty());
    EXPECT_EQ(Conn().GetOutgoingCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CLinkDropTest,
                         ::testing::Values(qtest::DropKind::Close, qtest::DropKind::Reset),
                         [](const auto& info)
                         { return info.param == qtest::DropKind::Close ? "Close" : "Reset"; });

TEST_F(CLinkTest, KeepAliveFramesOnlyWhileTheConnectionWantsThem)
{
    quillon_timing::SetTimingsForTest(Timings(1000, 1000, 5));
    qtest::CTestDecoder decoder(RawDecoder());
    StartLink(decoder.Port());
    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    ASSERT_TRUE(decoder.WaitForConnections(1));
    auto keepAlives = [](std::size_t n)
    {
        return [n](const std::vector<qtest::ConnectionInfo>& c)
        { return !c.empty() && c[0].nKeepAliveFrames >= n; };
    };
    // Six silent polls pass the fourth, where a keep-alive would be due.
    EXPECT_FALSE(decoder.WaitFor(keepAlives(1), milliseconds(6000)));

    Conn().m_bKeepAlive = true;
    EXPECT_TRUE(decoder.WaitFor(keepAlives(2)));
    EXPECT_EQ(decoder.LastConnection().nIdleFrames, 0u);
    EXPECT_EQ(Conn().CountOf("linkdown"), 0u);
}

TEST_F(CLinkTest, IdleFramesStartOnlyAfterTheIdleLimitSinceTheLastMessage)
{
    const double dIdle = 2.0;
    quillon_timing::SetTimingsForTest(Timings(dIdle, 1000, 5));
    CFramePeer peer;
    Clock::time_point t0 = Clock::now();
    StartLink(peer.Port());
    ASSERT_TRUE(peer.Accept());

    qtest::Frame frame;
    Clock::time_point when;
    ASSERT_TRUE(peer.NextFrame(frame, when));
    EXPECT_EQ(frame.nId, qtest::kIdIdle);
    EXPECT_GE(std::chrono::duration<double>(when - t0).count(), dIdle);
    // Then one on every pass that finds the queue empty.
    ASSERT_TRUE(peer.NextFrame(frame, when));
    EXPECT_EQ(frame.nId, qtest::kIdIdle);

    // The message goes out after this moment, however late the peer reads it.
    Clock::time_point tSend = Clock::now();
    Conn().Send(0x42, "wake up");
    Clock::time_point tData;
    do
        ASSERT_TRUE(peer.NextFrame(frame, tData));
    while (frame.nId == qtest::kIdIdle);
    EXPECT_EQ(frame.strPayload.substr(4), "wake up");
    // A message restarts the count: the next idle frame waits out the limit again.
    ASSERT_TRUE(peer.NextFrame(frame, when));
    EXPECT_EQ(frame.nId, qtest::kIdIdle);
    EXPECT_GE(std::chrono::duration<double>(when - tSend).count(), dIdle);
}

TEST_F(CLinkTest, SilentDecoderIsDroppedAfterTheLimitAlthoughTheClientSends)
{
    // Long beside the half second between the decoder's frames, so that this thread may be held
    // up for seconds on a loaded machine before a frame comes too late.
    const double dSilence = 5.0;
    quillon_timing::SetTimingsForTest(Timings(0.2, dSilence, 5));
    qtest::CTestDecoder decoder(RawDecoder());
    StartLink(decoder.Port());
    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    ASSERT_TRUE(decoder.WaitForConnections(1));

    // Every byte from the decoder restarts the limit: twice its length with a frame every half
    // second keeps the link up.
    // The last byte the client gets is written after tQuiet, however late this thread runs.
    Clock::time_point tQuiet;
    for (int i = 0; i < static_cast<int>(2 * dSilence / 0.5); ++i)
    {
        ASSERT_FALSE(Conn().WaitForEvent("linkdown", 1, milliseconds(500)));
        tQuiet = Clock::now();
        ASSERT_TRUE(decoder.SendIdle());
    }
    ExpectLinkGone();
    EXPECT_GE(SecondsSince(tQuiet), dSilence);
    EXPECT_EQ(Conn().Events(), kFullLife);
    ASSERT_TRUE(decoder.WaitForClientGone());
    qtest::ConnectionInfo info = decoder.LastConnection();
    EXPECT_GE(info.nIdleFrames, 1u);
    EXPECT_EQ(info.nCloseFrames, 1u);
}

// A decoder that stops reading fills the socket; the send thread then waits in a write. A stop
// request must still end the link once that write has made no progress for the abandon limit.
TEST_F(CLinkTest, StopEndsLinkWhoseDecoderStoppedReading)
{
    quillon_timing::SetTimingsForTest(Timings(1000, 1000, 5, 20, 30, 0.5));
    CFramePeer peer(16384);
    StartLink(peer.Port(), 16384);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    for (int i = 0; i < 3; ++i)
        Conn().Send(0x600, Pattern(1u << 20, static_cast<unsigned>(i)));
    // The first 1 MiB is far more than both socket buffers hold, so the writer is stuck in it.
    ASSERT_TRUE(qtest::WaitUntil([this] { return Conn().GetOutgoingCount() <= 2; }));

    m_owner.StopLinks();
    ExpectLinkGone();
    EXPECT_EQ(Conn().Events(), kFullLife);
}

// A host's stop ends a write that waits for room at once. The write's own look at its stop flags
// and the abandon limit are made a minute long here, so a stop that waits for either takes far longer
// than the bound below, while one that wakes the write takes milliseconds.
TEST_F(CLinkTest, HostStopEndsAWriteThatWaitsForRoomAtOnce)
{
    constexpr double kFallbackSeconds = 60.0;
    constexpr milliseconds kAtOnce{10000};
    quillon_timing::CTimings timings = Timings(1000, 1000, 5, 20, 30, kFallbackSeconds);
    timings.dWriteWaitSeconds = kFallbackSeconds;
    quillon_timing::SetTimingsForTest(timings);
    qtest::DecoderOptions options = RawDecoder();
    options.bStopReadingAfterLogOn = true;
    qtest::CTestDecoder decoder(options);
    StartLink(decoder.Port(), 16384);
    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    // Far more than the link's small send buffer and the decoder's small receive buffer hold.
    Conn().Send(0x600, Pattern(4u << 20));
    // The decoder's unread bytes standing still for a second: nothing flows, the link's socket is
    // full and its send thread waits in the write.
    ASSERT_TRUE(decoder.WaitForUnreadToSettle(1, 1, milliseconds(1000)));

    const Clock::time_point tStop = Clock::now();
    m_owner.StopLinks(true);
    const bool bAtOnce = m_owner.WaitForToken(kAtOnce);
    const double dStop = SecondsSince(tStop);
    if (!bAtOnce)
        decoder.Drop(qtest::DropKind::Reset); // lets a write that missed the stop go, so the test can end
    ExpectLinkGone(bAtOnce);
    EXPECT_TRUE(bAtOnce) << "the link had not ended " << dStop << " s after the stop";
    EXPECT_EQ(Conn().Events(), kFullLife);
}

// A socket link that notes every frame it writes and whether the write went through, and holds each
// write that follows one given up until the test lets it go: the peer can empty its socket first,
// so that a write that must not happen finds room and shows.
class CWatchedLink : public CTrackedLink
{
public:
    struct Write
    {
        std::string strFrame;
        bool bWritten;
    };
    struct CLog
    {
        std::mutex mutex;
        std::condition_variable cv;
        int nBegun = 0;
        std::vector<Write> writes;
        qtest::CGate afterGivenUp;
    };

    CWatchedLink(std::atomic<int>& nDeleted, CLog& log) : CTrackedLink(nDeleted), m_log(log) {}

protected:
    // Under the link's write lock: one write at a time.
    bool Send(const std::string& strFrame) override
    {
        if (m_bGivenUp)
        {
            EXPECT_TRUE(m_log.afterGivenUp.Pass());
        }
        {
            std::lock_guard<std::mutex> lock(m_log.mutex);
            ++m_log.nBegun;
        }
        m_log.cv.notify_all();
        const bool bWritten = CSocketLink::Send(strFrame);
        m_bGivenUp = m_bGivenUp || !bWritten;
        {
            std::lock_guard<std::mutex> lock(m_log.mutex);
            m_log.writes.push_back(Write{strFrame, bWritten});
        }
        m_log.cv.notify_all();
        return bWritten;
    }

private:
    CLog& m_log;
    bool m_bGivenUp = false;
};

class CLinkTornFrameTest : public CLinkTest
{
protected:
    void TearDown() override
    {
        // A test that failed early must not leave a write held.
        m_log.afterGivenUp.Open();
        CLinkTest::TearDown();
    }

    template <class Pred> bool WaitForLog(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m_log.mutex);
        return m_log.cv.wait_for(lock, kLong, [&] { return pred(m_log); });
    }

    CWatchedLink::CLog m_log;
};

// A frame given up part-way leaves the decoder expecting its rest, and it would read whatever came
// next as that rest. A send thread that gives up a message's frame ends without its close frame, so
// what can still follow such a frame is the keep-alive the receive thread was about to write (the
// close frame follows only a torn idle or keep-alive frame, which no test can tear on demand). Here
// that keep-alive waits behind the torn frame, and the peer takes every byte before it may go: the
// socket has room, and only the link's mark keeps it back.
TEST_F(CLinkTornFrameTest, NothingFollowsAFrameGivenUpPartWay)
{
    // Nothing gives the write up by itself (and no idle frame comes): only the host's stop does.
    quillon_timing::CTimings timings = Timings(1000, 1000, 5, 20, 30, 60);
    timings.dWriteWaitSeconds = 60;
    quillon_timing::SetTimingsForTest(timings);
    // Both buffers hold far less than one frame of a long message.
    constexpr int kSmallBuffer = 4096;
    CFramePeer peer(kSmallBuffer);
    StartLink(peer.Port(), kSmallBuffer, new CWatchedLink(m_nDeleted, m_log));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(Conn().WaitForEvent("connected"));
    Conn().Send(0x600, Pattern(256u << 10));
    // The message's first frame is being written; the peer reads nothing, so that write holds the
    // write lock until the stop. A keep-alive asked for from now on is written after it.
    ASSERT_TRUE(WaitForLog([](CWatchedLink::CLog& log) { return log.nBegun > 0; }));
    Conn().m_bKeepAlive = true;
    ASSERT_TRUE(qtest::WaitUntil([this] { return Conn().m_nKeepAlivesAsked.load() > 0; }));

    m_owner.StopLinks(true);
    ASSERT_TRUE(WaitForLog([](CWatchedLink::CLog& log) { return !log.writes.empty(); }));
    bool bClosed = false;
    std::string got = peer.ReadBytes(milliseconds(1000), bClosed);
    ASSERT_FALSE(bClosed);
    m_log.afterGivenUp.Open();
    ExpectLinkGone();
    got += peer.ReadBytes(kLong, bClosed);
    EXPECT_TRUE(bClosed);

    std::vector<CWatchedLink::Write> writes;
    {
        std::lock_guard<std::mutex> lock(m_log.mutex);
        writes = m_log.writes;
    }
    ASSERT_GE(writes.size(), 2u);
    const std::string& torn = writes[0].strFrame;
    EXPECT_FALSE(writes[0].bWritten);
    // The keep-alive was tried after the torn frame and wrote nothing.
    EXPECT_EQ(writes[1].strFrame, qtest::KeepAliveFrame());
    for (std::size_t i = 1; i < writes.size(); ++i)
        EXPECT_FALSE(writes[i].bWritten) << "write " << i << " went through after the torn frame";
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), torn.size()) << "the frame was not torn: the buffers held all of it";
    EXPECT_TRUE(got == torn.substr(0, got.size()))
        << got.size() << " bytes arrived; bytes followed the torn frame";
    EXPECT_EQ(Conn().Events(), kFullLife);
}

class CLinkFloodTest : public CLinkTest
{
protected:
    static constexpr std::size_t kMessage = 1024;
    static constexpr std::size_t kFlood = 16u << 20;
    static constexpr std::size_t kCount = kFlood / kMessage;

    void TearDown() override
    {
        // A test that failed early must not leave the link's main thread at the gate.
        m_gate.Open();
        CLinkTest::TearDown();
    }

    // A flooding decoder and a host that holds its first message until the gate opens; returns
    // once the messages have passed the high mark.
    void StartFloodIntoHeldHost()
    {
        quillon_timing::SetIncomingMarksForTest(m_marks);
        qtest::DecoderOptions options = RawDecoder();
        options.nFloodBytes = kFlood;
        options.nFloodMessageSize = kMessage;
        m_pDecoder = std::make_unique<qtest::CTestDecoder>(options);
        Conn().SetOnMessage([this] { EXPECT_TRUE(m_gate.Pass()); });
        StartLink(m_pDecoder->Port());
        // The link counts the first message until the host has taken it, which may be before or
        // after the messages passed the mark.
        ASSERT_TRUE(
            qtest::WaitUntil([this] { return Conn().IncomingBytes() + m_nOneMessage > m_marks.nHighBytes; }));
    }

    // Small marks, so that a flood far beyond them and the sockets' buffers stays small.
    const quillon_timing::CIncomingMarks m_marks{64 * 1024, 32 * 1024};
    // What the link counts for one flood message.
    const std::size_t m_nOneMessage = CLink::QueuedBytes(
        CTransportMsg(qtest::kMsgXml, std::string(kMessage, 'x').data(), kMessage, 0, false));
    qtest::CGate m_gate;
    std::unique_ptr<qtest::CTestDecoder> m_pDecoder;
};

// The receive thread stops reading while the host is behind and reads on once it has caught up.
// The wait counts neither as the decoder's silence nor as empty polls for the keep-alive.
TEST_F(CLinkFloodTest, HostBehindHoldsTheReadsBackWithoutLossOrTimeOut)
{
    const double dSilence = 2.5;
    quillon_timing::SetTimingsForTest(Timings(1000, dSilence, 5));
    Conn().m_bKeepAlive = true;
    ASSERT_NO_FATAL_FAILURE(StartFloodIntoHeldHost());

    // Held for twice the silence limit, which also passes the fourth poll.
    EXPECT_FALSE(m_pDecoder->WaitFor([](const std::vector<qtest::ConnectionInfo>& c)
                                     { return !c.empty() && c[0].nKeepAliveFrames > 0; },
                                     milliseconds(static_cast<int>(2000 * dSilence))));
    // Only the message that a read completes can take the queue past the mark.
    EXPECT_LE(Conn().IncomingBytes(), m_marks.nHighBytes + m_nOneMessage);
    EXPECT_LT(m_pDecoder->LastConnection().nFloodSent, kCount);

    // Once the flood is over the decoder is silent, and the silence limit may end the link at any
    // moment after the last message: only a link that went down while messages were still to come
    // is a fault. A link that is down delivers nothing more, so one seen down before the count was
    // complete went down too early.
    std::size_t nMost = 0;
    bool bDownTooEarly = false;
    m_gate.Open();
    EXPECT_TRUE(qtest::WaitUntil(
        [&]
        {
            nMost = std::max(nMost, Conn().IncomingBytes());
            const bool bDown = Conn().CountOf("linkdown") > 0;
            if (Conn().MessageCount() >= kCount)
                return true;
            bDownTooEarly = bDown;
            return bDown;
        },
        4 * kLong));
    EXPECT_FALSE(bDownTooEarly) << Conn().MessageCount() << " of " << kCount
                                << " messages came before the link ended";
    EXPECT_LE(nMost, m_marks.nHighBytes + m_nOneMessage);
    std::vector<CRecordingConnection::Received> got = Conn().Messages();
    ASSERT_EQ(got.size(), kCount);
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(got[i].nId == qtest::kMsgXml && got[i].strData == qtest::FloodBody(i, kMessage)) << i;
}

// A stop request reaches the receive thread while it waits for the host.
TEST_F(CLinkFloodTest, StopEndsLinkWhileItWaitsForTheHost)
{
    ASSERT_NO_FATAL_FAILURE(StartFloodIntoHeldHost());
    m_owner.StopLinks();
    m_gate.Open();
    ExpectLinkGone();
    EXPECT_EQ(Conn().Events(), kFullLife);
}
} // namespace
