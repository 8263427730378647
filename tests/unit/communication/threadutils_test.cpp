#include "communication/threadutils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// An owner that loops until asked to stop, or returns at once.
class CWorker
{
public:
    virtual ~CWorker() = default;

    void Loop()
    {
        m_nRuns++;
        while (m_thread.KeepRunning())
            quillon_platform::Sleep(1);
    }
    void Once()
    {
        m_nRuns++;
        m_bSawRunning = m_thread.IsRunning();
    }

    CThread<CWorker> m_thread;
    std::atomic<int> m_nRuns{0};
    std::atomic<bool> m_bSawRunning{false};
};

// Auto-delete owner: reports its destruction and on which thread it happened.
class CSelfDeleting
{
public:
    CSelfDeleting(std::mutex& m, std::condition_variable& cv, bool& bGone, std::thread::id& deleter)
        : m_mutex(m), m_cv(cv), m_bGone(bGone), m_deleter(deleter)
    {
    }
    virtual ~CSelfDeleting()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bGone = true;
        m_deleter = std::this_thread::get_id();
        m_cv.notify_all();
    }
    void Body()
    {
        // Asks its own thread object before anything else: the handle must already be there.
        m_bSawRunning = m_thread.IsRunning();
        m_thread.SetAutoDelete();
    }

    CThread<CSelfDeleting> m_thread;
    bool m_bSawRunning = false;
    std::mutex& m_mutex;
    std::condition_variable& m_cv;
    bool& m_bGone;
    std::thread::id& m_deleter;
};

TEST(CThread, NeverStartedStopsAtOnce)
{
    CWorker worker;
    worker.m_thread.Stop();
    EXPECT_FALSE(worker.m_thread.IsRunning());
    EXPECT_TRUE(worker.m_thread.KeepRunning());
}

TEST(CThread, StopJoinsAndRestartClearsTheFlag)
{
    CWorker worker;
    worker.m_thread.Start(&worker, &CWorker::Loop);
    EXPECT_TRUE(worker.m_thread.IsRunning());
    // A second Start stops and joins the first thread, then runs again with the flag clear.
    worker.m_thread.Start(&worker, &CWorker::Loop);
    EXPECT_TRUE(worker.m_thread.KeepRunning());
    EXPECT_TRUE(worker.m_thread.IsRunning());
    worker.m_thread.Stop();
    EXPECT_FALSE(worker.m_thread.IsRunning());
    EXPECT_FALSE(worker.m_thread.KeepRunning());
    EXPECT_EQ(worker.m_nRuns.load(), 2);
}

TEST(CThread, EndedThreadIsNotRunningAndStopDoesNotBlock)
{
    CWorker worker;
    worker.m_thread.Start(&worker, &CWorker::Loop);
    worker.m_thread.RequestStop();
    auto start = Clock::now();
    while (worker.m_thread.IsRunning() && SecondsSince(start) < 30)
        quillon_platform::Sleep(1);
    EXPECT_FALSE(worker.m_thread.IsRunning());
    worker.m_thread.Stop();
    EXPECT_EQ(worker.m_nRuns.load(), 1);
}

TEST(CThread, HandleIsVisibleToTheFunctionAtOnce)
{
    for (int i = 0; i < 50; ++i)
    {
        CWorker worker;
        worker.m_thread.Start(&worker, &CWorker::Once);
        worker.m_thread.Stop();
        EXPECT_TRUE(worker.m_bSawRunning.load()) << "run " << i;
    }
}

TEST(CThread, AutoDeleteDeletesOwnerOnItsOwnThread)
{
    for (int i = 0; i < 20; ++i)
    {
        std::mutex m;
        std::condition_variable cv;
        bool bGone = false;
        std::thread::id deleter;
        auto* pOwner = new CSelfDeleting(m, cv, bGone, deleter);
        pOwner->m_thread.Start(pOwner, &CSelfDeleting::Body);
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return bGone; }));
        EXPECT_NE(deleter, std::this_thread::get_id());
    }
}

TEST(CEventHandle, SetIsTakenOnceThenWaitTimesOut)
{
    CEventHandle ev;
    ev.Set();
    ev.Set(); // a second Set while signalled does not add a second wake
    auto start = Clock::now();
    EXPECT_FALSE(ev.Wait(10000));
    EXPECT_LT(SecondsSince(start), 5.0);
    start = Clock::now();
    EXPECT_TRUE(ev.Wait(200));
    EXPECT_GE(SecondsSince(start), 0.19);
}

TEST(CEventHandle, SetFromAnotherThreadWakesTheWaiter)
{
    CEventHandle ev;
    std::thread setter(
        [&]
        {
            quillon_platform::Sleep(20);
            ev.Set();
        });
    EXPECT_FALSE(ev.Wait(INFINITE));
    setter.join();
}

TEST(CSemaphoreHandle, FreshSemaphoreTimesOutAndReleaseIsCapped)
{
    CSemaphoreHandle sem(1);
    auto start = Clock::now();
    EXPECT_TRUE(sem.Wait(200));
    EXPECT_GE(SecondsSince(start), 0.19);
    sem.Release(1);
    sem.Release(1); // beyond the maximum: fails silently, one count remains
    EXPECT_FALSE(sem.Wait(10000));
    EXPECT_TRUE(sem.Wait(0));
}

TEST(CSemaphoreHandle, ReleaseFromAnotherThreadEndsAnEndlessWait)
{
    CSemaphoreHandle sem(1);
    std::thread releaser(
        [&]
        {
            quillon_platform::Sleep(20);
            sem.Release(1);
        });
    EXPECT_FALSE(sem.Wait(INFINITE));
    releaser.join();
}

// A waiter told to stop leaves on the wake-up, and leaves a count that is there untaken.
TEST(CSemaphoreHandle, WaiterThatIsToldToStopGivesUpWithoutTakingACount)
{
    CSemaphoreHandle sem(1);
    std::atomic<bool> bStop{false};
    auto bGiveUp = [&] { return bStop.load(); };
    std::thread stopper(
        [&]
        {
            quillon_platform::Sleep(20);
            bStop = true;
            sem.WakeWaiters();
        });
    // Without a wake-up this wait would never end.
    EXPECT_TRUE(sem.Wait(INFINITE, bGiveUp));
    stopper.join();

    sem.Release(1);
    EXPECT_TRUE(sem.Wait(INFINITE, bGiveUp));
    EXPECT_FALSE(sem.Wait(0));
}

TEST(CTimer, AdvanceMakesElapsedNegative)
{
    CTimer timer;
    const auto tBeforeRestart = Clock::now();
    timer.Restart();
    timer.Advance(2.0);
    double d = timer.Elapsed();
    // However late this thread ran, no more time has passed since the restart than since
    // tBeforeRestart; the bound is read after the timer.
    const double dBound = SecondsSince(tBeforeRestart) - 2.0;
    EXPECT_LE(d, dBound + 1e-9);
    EXPECT_GE(d, -2.0);
    quillon_platform::Sleep(50);
    EXPECT_GT(timer.Elapsed(), d);
}

TEST(CTimer, ElapsedWithRestartMovesTheStart)
{
    CTimer timer;
    quillon_platform::Sleep(30);
    const auto tBeforeRestart = Clock::now();
    double d = timer.Elapsed(true);
    EXPECT_GE(d, 0.029);
    // Counted from the restart, not from the timer's start at least 30 ms before tBeforeRestart.
    // The timer is read before the bound, in two statements: read in the other order, the bound
    // could come out the smaller whatever the timer did. One nanosecond covers the rounding of two
    // equal counts.
    const double dSinceRestart = timer.Elapsed();
    const double dBound = SecondsSince(tBeforeRestart);
    EXPECT_LE(dSinceRestart, dBound + 1e-9);
}

TEST(CLocked, GuardsTheValueAcrossThreads)
{
    CLocked<int> counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 10000; ++i)
                {
                    CLockedPtr<int> p(counter);
                    ++*p;
                }
            });
    for (auto& th : threads)
        th.join();
    CLockedPtr<int> p(counter);
    EXPECT_EQ(*p, 40000);
    // Re-entrant: the same thread may take the lock again.
    CLockedPtr<int> again(counter);
    EXPECT_EQ(*again, 40000);
}
} // namespace
