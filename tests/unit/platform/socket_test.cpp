// The socket layer on loopback: whole writes over partial ones, reads joined from pieces, and the
// bounds on connects, reads and stalled writes that keep a stop request from waiting for ever.
#include "platform/socket.h"

#include "support/netutil.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const DWORD kLoopback = htonl(INADDR_LOOPBACK);

double SecondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string Bytes(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// A connected loopback pair; small buffers on request so a write has to go in parts.
struct CPair
{
    explicit CPair(int nBuffer = 0)
    {
        std::uint16_t nPort = 0;
        qtest::CFd listen = qtest::ListenLoopback(0, nPort);
        if (nBuffer > 0)
            ::setsockopt(listen.Get(), SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof nBuffer);
        mine = qtest::ConnectLoopback(nPort);
        if (nBuffer > 0)
            ::setsockopt(mine.Get(), SOL_SOCKET, SO_SNDBUF, &nBuffer, sizeof nBuffer);
        peer = qtest::AcceptOne(listen.Get());
    }
    bool Valid() const { return mine.Valid() && peer.Valid(); }
    qtest::CFd mine;
    qtest::CFd peer;
};

const auto kNever = [] { return false; };

TEST(Socket, SendAllWritesEverythingWhenTheKernelTakesItInParts)
{
    CPair pair(4096);
    ASSERT_TRUE(pair.Valid());
    const std::string data = Bytes(200000);
    std::atomic<bool> bDone{false};
    bool bSent = false;
    std::thread writer(
        [&]
        {
            bSent = quillon_platform::SendAll(pair.mine.Get(), data.data(), data.size(), 2.0, 1.0, kNever,
                                              kNever);
            bDone = true;
        });
    // A slow reader keeps the buffers full, so the writer meets partial writes. It stops once the
    // writer has finished and nothing more comes.
    std::string got;
    Clock::time_point deadline = Clock::now() + qtest::kWaitLong;
    while (got.size() < data.size() && Clock::now() < deadline)
    {
        qtest::IoResult r = qtest::RecvSome(pair.peer.Get(), got, 1000, milliseconds(200));
        if (r == qtest::IoResult::Closed || r == qtest::IoResult::Failed ||
            (r == qtest::IoResult::TimedOut && bDone.load()))
            break;
    }
    if (!bDone)
        pair.peer.Reset();
    writer.join();
    EXPECT_TRUE(bSent);
    EXPECT_TRUE(got == data);
}

TEST(Socket, SendAllToAResetPeerFailsWithoutSignal)
{
    CPair pair;
    ASSERT_TRUE(pair.Valid());
    pair.peer.Reset();
    // Wait until the reset has arrived; a SIGPIPE on the writes below would end the test program.
    char c;
    ASSERT_TRUE(qtest::WaitUntil(
        [&]
        {
            ssize_t n = ::recv(pair.mine.Get(), &c, 1, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }));
    const std::string data = Bytes(1000);
    bool bAnySent = false;
    for (int i = 0; i < 3; ++i)
        bAnySent |=
            quillon_platform::SendAll(pair.mine.Get(), data.data(), data.size(), 2.0, 1.0, kNever, kNever);
    EXPECT_FALSE(bAnySent);
}

// A peer that stops reading holds a write only until the writer is told to give up and the
// abandon limit passes without progress; until then the write waits.
TEST(Socket, StalledSendAllGivesUpOnlyOnceAbandoned)
{
    CPair pair(4096);
    ASSERT_TRUE(pair.Valid());
    const std::string data = Bytes(4u << 20);
    std::atomic<bool> bAbandon{false};
    std::atomic<bool> bDone{false};
    bool bSent = true;
    constexpr double dAbandonSeconds = 3.0;
    // The write's last progress comes after this reading, so the limit cannot pass before t0 + 3 s,
    // however the writer and the test are scheduled.
    const Clock::time_point t0 = Clock::now();
    std::thread writer(
        [&]
        {
            bSent = quillon_platform::SendAll(
                pair.mine.Get(), data.data(), data.size(), dAbandonSeconds, 1.0,
                [&] { return bAbandon.load(); }, kNever);
            bDone = true;
        });
    // Not abandoned: the write goes on waiting for the peer.
    EXPECT_FALSE(qtest::WaitUntil([&] { return bDone.load(); }, milliseconds(1500)));
    bAbandon = true;
    EXPECT_TRUE(qtest::WaitUntil([&] { return bDone.load(); }));
    if (!bDone)
        pair.peer.Reset(); // lets a writer that ignores the request go, so the test can end
    writer.join();
    EXPECT_FALSE(bSent);
    // Given up no earlier than the limit after the last progress (a write that gave up at the
    // request alone would end about 1.5 s after t0).
    EXPECT_GE(SecondsSince(t0), dAbandonSeconds);
}

// A stop that asks for the write to end at once ends a stalled write that would never be abandoned,
// and is woken through the wake-up it signals: its own look at the stop would come only after an
// hour.
TEST(Socket, StalledSendAllEndsOnAStopNow)
{
    CPair pair(4096);
    ASSERT_TRUE(pair.Valid());
    const std::string data = Bytes(4u << 20);
    quillon_platform::CWakeUp wake;
    std::atomic<bool> bStopNow{false};
    std::atomic<bool> bDone{false};
    bool bSent = true;
    std::thread writer(
        [&]
        {
            bSent = quillon_platform::SendAll(
                pair.mine.Get(), data.data(), data.size(), 3600.0, 3600.0, kNever,
                [&] { return bStopNow.load(); }, &wake);
            bDone = true;
        });
    // Until the stop, the stalled write waits.
    EXPECT_FALSE(qtest::WaitUntil([&] { return bDone.load(); }, milliseconds(300)));
    bStopNow = true;
    wake.Signal();
    EXPECT_TRUE(qtest::WaitUntil([&] { return bDone.load(); }));
    if (!bDone)
        pair.peer.Reset(); // lets a writer that ignores the stop go, so the test can end
    writer.join();
    EXPECT_FALSE(bSent);
}

// Once stopping at once, a write still goes out where the socket takes it without waiting (the
// close frame), and fails where it would have to wait.
TEST(Socket, SendAllAfterAStopNowWritesOnlyWhatTheSocketTakes)
{
    CPair pair(4096);
    ASSERT_TRUE(pair.Valid());
    const auto kStopNow = [] { return true; };
    const std::string small = Bytes(16);
    EXPECT_TRUE(quillon_platform::SendAll(pair.mine.Get(), small.data(), small.size(), 3600.0, 1.0, kNever,
                                          kStopNow));
    std::string got;
    ASSERT_EQ(qtest::RecvExact(pair.peer.Get(), got, small.size(), qtest::kWaitLong), qtest::IoResult::Ok);
    EXPECT_EQ(got, small);
    const std::string large = Bytes(4u << 20);
    EXPECT_FALSE(quillon_platform::SendAll(pair.mine.Get(), large.data(), large.size(), 3600.0, 1.0, kNever,
                                           kStopNow));
}

// A write given up part-way leaves the peer expecting the rest of its frame, and it would read
// whatever came next as that rest: once the mark is set, nothing more goes out, although the socket
// has room again, and the stream the peer reads ends with the torn bytes.
TEST(Socket, NothingFollowsAWriteGivenUpPartWay)
{
    CPair pair(4096);
    ASSERT_TRUE(pair.Valid());
    const auto kStopNow = [] { return true; };
    const std::string large = Bytes(4u << 20);
    bool bTorn = false;
    EXPECT_FALSE(quillon_platform::SendAll(pair.mine.Get(), large.data(), large.size(), 3600.0, 1.0, kNever,
                                           kStopNow, nullptr, &bTorn));
    ASSERT_TRUE(bTorn);

    // The peer takes everything that arrived, so the next write would find room.
    std::string got;
    for (int i = 0; i < 10000; ++i)
    {
        std::string piece;
        if (qtest::RecvSome(pair.peer.Get(), piece, 65536, milliseconds(500)) != qtest::IoResult::Ok)
            break;
        got += piece;
    }
    const std::string close = "a frame after it";
    EXPECT_FALSE(quillon_platform::SendAll(pair.mine.Get(), close.data(), close.size(), 3600.0, 1.0, kNever,
                                           kStopNow, nullptr, &bTorn));
    EXPECT_FALSE(quillon_platform::SendAll(pair.mine.Get(), close.data(), close.size(), 3600.0, 1.0, kNever,
                                           kNever, nullptr, &bTorn));
    pair.mine.Close();
    for (int i = 0; i < 10000; ++i)
    {
        std::string piece;
        if (qtest::RecvSome(pair.peer.Get(), piece, 65536, qtest::kWaitLong) != qtest::IoResult::Ok)
            break;
        got += piece;
    }
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), large.size());
    EXPECT_TRUE(got == large.substr(0, got.size())) << "bytes followed the torn write";

    // A write that is not given up part-way leaves the mark alone.
    CPair other(4096);
    ASSERT_TRUE(other.Valid());
    bool bOtherTorn = false;
    EXPECT_TRUE(quillon_platform::SendAll(other.mine.Get(), close.data(), close.size(), 3600.0, 1.0, kNever,
                                          kStopNow, nullptr, &bOtherTorn));
    EXPECT_FALSE(bOtherTorn);
}

TEST(Socket, RecvExactJoinsPiecesAndStopsAtTheLimits)
{
    CPair pair;
    ASSERT_TRUE(pair.Valid());
    // Joined from pieces that arrive apart.
    std::thread writer(
        [&]
        {
            for (const char* piece : {"ab", "cde", "fgh"})
            {
                qtest::SendAll(pair.peer.Get(), piece, milliseconds(5000));
                std::this_thread::sleep_for(milliseconds(50));
            }
        });
    char buf[8] = {};
    EXPECT_TRUE(quillon_platform::RecvExact(pair.mine.Get(), buf, 8, 5.0, kNever));
    writer.join();
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");

    // Silence: given up after the limit.
    Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(quillon_platform::RecvExact(pair.mine.Get(), buf, 1, 0.3, kNever));
    EXPECT_GE(SecondsSince(t0), 0.3);

    // A stop request ends the wait although the limit is far off.
    std::atomic<bool> bStop{false};
    std::thread stopper(
        [&]
        {
            std::this_thread::sleep_for(milliseconds(200));
            bStop = true;
        });
    EXPECT_FALSE(quillon_platform::RecvExact(pair.mine.Get(), buf, 1, 600.0, [&] { return bStop.load(); }));
    stopper.join();

    // Fewer bytes than asked, then the peer closes.
    qtest::SendAll(pair.peer.Get(), "xy", milliseconds(5000));
    pair.peer.Close();
    EXPECT_FALSE(quillon_platform::RecvExact(pair.mine.Get(), buf, 4, 5.0, kNever));
}

TEST(Socket, WaitReadableAndRecvSeeDataAndTheEnd)
{
    CPair pair;
    ASSERT_TRUE(pair.Valid());
    EXPECT_EQ(quillon_platform::WaitReadable(pair.mine.Get(), 100), 0);
    qtest::SendAll(pair.peer.Get(), "hello", milliseconds(5000));
    ASSERT_EQ(quillon_platform::WaitReadable(pair.mine.Get(), 5000), 1);
    char buf[16];
    EXPECT_EQ(quillon_platform::Recv(pair.mine.Get(), buf, sizeof buf), 5);
    pair.peer.Close();
    ASSERT_EQ(quillon_platform::WaitReadable(pair.mine.Get(), 5000), 1);
    EXPECT_EQ(quillon_platform::Recv(pair.mine.Get(), buf, sizeof buf), 0);
}

class CSocketConnect : public ::testing::Test
{
protected:
    void SetUp() override { m_s = quillon_platform::CreateTcpSocket(); }
    void TearDown() override { quillon_platform::CloseSocket(m_s); }
    SOCKET m_s = INVALID_SOCKET;
};

TEST_F(CSocketConnect, SucceedsAndLeavesTheSocketBlocking)
{
    std::uint16_t nPort = 0;
    qtest::CFd listen = qtest::ListenLoopback(0, nPort);
    ASSERT_TRUE(quillon_platform::ConnectWithLimit(m_s, kLoopback, nPort, 5.0, kNever));
    EXPECT_EQ(::fcntl(m_s, F_GETFL, 0) & O_NONBLOCK, 0);
    qtest::CFd peer = qtest::AcceptOne(listen.Get());
    ASSERT_TRUE(peer.Valid());
    // A blocking recv waits for the peer instead of failing with EAGAIN.
    std::thread writer(
        [&]
        {
            std::this_thread::sleep_for(milliseconds(100));
            qtest::SendAll(peer.Get(), "z", milliseconds(5000));
        });
    char c = 0;
    EXPECT_EQ(::recv(m_s, &c, 1, 0), 1);
    writer.join();
}

TEST_F(CSocketConnect, RefusedFailsAtOnce)
{
    std::uint16_t nPort = 0;
    qtest::CFd refusing = qtest::RefusingLoopback(nPort);
    ASSERT_TRUE(refusing.Valid());
    Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(quillon_platform::ConnectWithLimit(m_s, kLoopback, nPort, 600.0, kNever));
    // Far below the limit: a refusal is not waited out.
    EXPECT_LT(SecondsSince(t0), 60.0);
}

// Connects to a listener whose accept queue is full get no answer, like an address nobody
// answers at.
class CUnansweredConnect : public CSocketConnect
{
protected:
    void SetUp() override
    {
        CSocketConnect::SetUp();
        m_listen = qtest::CFd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = kLoopback;
        socklen_t nLen = sizeof addr;
        ASSERT_EQ(::bind(m_listen.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(m_listen.Get(), 0), 0);
        ASSERT_EQ(::getsockname(m_listen.Get(), reinterpret_cast<sockaddr*>(&addr), &nLen), 0);
        m_nPort = ntohs(addr.sin_port);
        m_filler = qtest::ConnectLoopback(m_nPort);
        ASSERT_TRUE(m_filler.Valid());
    }
    qtest::CFd m_listen;
    qtest::CFd m_filler;
    std::uint16_t m_nPort = 0;
};

TEST_F(CUnansweredConnect, GivesUpAtTheLimit)
{
    Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(quillon_platform::ConnectWithLimit(m_s, kLoopback, m_nPort, 1.5, kNever));
    EXPECT_GE(SecondsSince(t0), 1.5);
}

TEST_F(CUnansweredConnect, StopRequestCutsItShort)
{
    std::atomic<bool> bStop{false};
    std::thread stopper(
        [&]
        {
            std::this_thread::sleep_for(milliseconds(300));
            bStop = true;
        });
    Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(
        quillon_platform::ConnectWithLimit(m_s, kLoopback, m_nPort, 600.0, [&] { return bStop.load(); }));
    stopper.join();
    // The stop flag is looked at once a second; the limit is ten minutes away.
    EXPECT_LT(SecondsSince(t0), 60.0);
}

TEST(Socket, AddressTexts)
{
    EXPECT_EQ(quillon_platform::InetAddr("127.0.0.1"), kLoopback);
    EXPECT_EQ(quillon_platform::InetAddr("not an address"), INADDR_NONE_VALUE);
    DWORD nIP = 0;
    ASSERT_TRUE(quillon_platform::ResolveHostIPv4("localhost", nIP));
    EXPECT_EQ(ntohl(nIP) >> 24, 127u);
}
} // namespace
