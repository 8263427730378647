// The auto-reset event under load from several threads: no wake-up is lost, one signal is taken
// by exactly one waiter, and a waiter may destroy the event as soon as it has taken the signal.
// The single-thread behaviour (taken once, time-outs) is tested with CEventHandle.
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using quillon_platform::CAutoResetEvent;

// A generous bound: only a lost wake-up gets near it.
constexpr DWORD kLongWaitMs = 30000;

// Two threads hand a token back and forth; a lost wake-up would leave both waiting.
TEST(CAutoResetEvent, PingPongLosesNoWakeUp)
{
    constexpr int kRounds = 20000;
    CAutoResetEvent ping;
    CAutoResetEvent pong;
    std::atomic<int> nMissed{0};
    std::thread partner(
        [&]
        {
            for (int i = 0; i < kRounds; ++i)
            {
                if (!ping.Wait(kLongWaitMs))
                {
                    nMissed++;
                    return;
                }
                pong.Set();
            }
        });
    for (int i = 0; i < kRounds && nMissed.load() == 0; ++i)
    {
        ping.Set();
        if (!pong.Wait(kLongWaitMs))
            nMissed++;
    }
    partner.join();
    EXPECT_EQ(nMissed.load(), 0);
}

// Several waiters on one event, signals given one at a time: each is taken by exactly one waiter,
// and none is left over afterwards.
TEST(CAutoResetEvent, EachSignalWakesExactlyOneOfSeveralWaiters)
{
    constexpr int kWaiters = 4;
    constexpr int kSignals = 2000;
    CAutoResetEvent ev;
    std::atomic<int> nTaken{0};
    std::atomic<bool> bStop{false};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back(
            [&]
            {
                while (!bStop.load())
                    if (ev.Wait(20))
                        nTaken++;
            });
    int nStuck = 0;
    for (int i = 0; i < kSignals; ++i)
    {
        ev.Set();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (nTaken.load() < i + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (nTaken.load() < i + 1)
        {
            nStuck++;
            break;
        }
    }
    // Room for a second taker of any one signal to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bStop.store(true);
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(nStuck, 0);
    EXPECT_EQ(nTaken.load(), kSignals);
    EXPECT_FALSE(ev.Wait(0));
}

// The waiter frees the event the moment it has the signal, while the setter may still be inside
// Set; under the address sanitizer any touch of the freed event after the signal is reported.
TEST(CAutoResetEvent, WaiterMayDestroyTheEventAtOnce)
{
    for (int i = 0; i < 2000; ++i)
    {
        auto* pEvent = new CAutoResetEvent;
        std::atomic<bool> bTaken{false};
        std::thread waiter(
            [pEvent, &bTaken]
            {
                bTaken.store(pEvent->Wait(kLongWaitMs));
                delete pEvent;
            });
        // Alternate between a waiter that is already asleep and one that is not yet.
        if (i % 2 == 0)
            std::this_thread::yield();
        pEvent->Set();
        waiter.join();
        ASSERT_TRUE(bTaken.load()) << i;
    }
}

// Many signals before a wait collapse into one.
TEST(CAutoResetEvent, SignalsGivenBeforeTheWaitCollapseIntoOne)
{
    CAutoResetEvent ev;
    for (int i = 0; i < 10; ++i)
        ev.Set();
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_FALSE(ev.Wait(0));
}
} // namespace
