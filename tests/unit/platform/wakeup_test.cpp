// The stop wake-up: a signal reaches a waiter whether it comes before or during the wait, is
// taken once, and ends a socket wait that shares its poll without passing for data.
#include "platform/socket.h"
#include "platform/wakeup.h"

#include "support/netutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
using quillon_platform::CWakeUp;
using std::chrono::milliseconds;

// A generous bound: only a lost signal gets near it.
constexpr DWORD kLongWaitMs = 30000;

TEST(CWakeUp, SignalIsTakenOnceWhetherItCameBeforeOrDuringTheWait)
{
    CWakeUp wake;
    ASSERT_GE(wake.Descriptor(), 0);
    EXPECT_FALSE(wake.Wait(0));

    // Before the wait: kept until taken; two signals wake once.
    wake.Signal();
    wake.Signal();
    EXPECT_TRUE(wake.Wait(kLongWaitMs));
    EXPECT_FALSE(wake.Wait(0));

    // During the wait, from another thread.
    std::atomic<bool> bWaiting{false};
    std::thread signaller(
        [&]
        {
            while (!bWaiting.load())
                std::this_thread::yield();
            wake.Signal();
        });
    bWaiting = true;
    EXPECT_TRUE(wake.Wait(kLongWaitMs));
    signaller.join();

    // Take drops a pending signal.
    wake.Signal();
    wake.Take();
    EXPECT_FALSE(wake.Wait(0));
}

struct CLoopbackPair
{
    CLoopbackPair()
    {
        std::uint16_t nPort = 0;
        qtest::CFd listen = qtest::ListenLoopback(0, nPort);
        mine = qtest::ConnectLoopback(nPort);
        peer = qtest::AcceptOne(listen.Get());
    }
    qtest::CFd mine;
    qtest::CFd peer;
};

TEST(CWakeUp, EndsASocketWaitAsNothingToReadAndIsTaken)
{
    CLoopbackPair pair;
    ASSERT_TRUE(pair.mine.Valid() && pair.peer.Valid());
    CWakeUp wake;
    std::thread signaller([&] { wake.Signal(); });
    // Nothing to read: the wait ends on the signal, which it takes so it wakes nobody again.
    EXPECT_EQ(quillon_platform::WaitReadable(pair.mine.Get(), kLongWaitMs, &wake), 0);
    signaller.join();
    EXPECT_FALSE(wake.Wait(0));

    // Without a signal, data still shows as readable through the same poll.
    ASSERT_EQ(qtest::SendAll(pair.peer.Get(), "x", milliseconds(5000)), qtest::IoResult::Ok);
    EXPECT_EQ(quillon_platform::WaitReadable(pair.mine.Get(), kLongWaitMs, &wake), 1);
}

} // namespace
