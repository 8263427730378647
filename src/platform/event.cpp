#include "platform/event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace quillon_platform
{
namespace
{
constexpr int SIGNALLED = 1;
constexpr int ONE_WAITER = 2;

// Sleeps while *pWord still holds nExpected, at most pTimeout (null: no limit). Returns on a
// wake-up, a time-out, a signal or a changed word alike; the caller looks again.
void FutexWait(std::atomic<int>* pWord, int nExpected, const timespec* pTimeout)
{
    ::syscall(SYS_futex, reinterpret_cast<int*>(pWord), FUTEX_WAIT_PRIVATE, nExpected, pTimeout, nullptr, 0);
}

void FutexWakeOne(std::atomic<int>* pWord)
{
    ::syscall(SYS_futex, reinterpret_cast<int*>(pWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
} // namespace

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is a plain int");

void CAutoResetEvent::Set()
{
    // One atomic step both stores the signal and tells whether anyone waits; after it, only the
    // event's address is used (a wake-up on a word that is gone wakes nobody who cares).
    const int nOld = m_nWord.fetch_or(SIGNALLED, std::memory_order_acq_rel);
    if (nOld >= ONE_WAITER)
        FutexWakeOne(&m_nWord);
}

bool CAutoResetEvent::Wait(DWORD nMilliseconds)
{
    using Clock = std::chrono::steady_clock;
    const bool bEndless = nMilliseconds == INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bEndless ? 0 : nMilliseconds);
    int nWord = m_nWord.load(std::memory_order_acquire);
    for (;;)
    {
        if ((nWord & SIGNALLED) != 0)
        {
            // Take the signal; only one waiter can clear it.
            if (m_nWord.compare_exchange_weak(nWord, nWord & ~SIGNALLED, std::memory_order_acq_rel))
                return true;
            continue;
        }
        timespec timeout{};
        if (!bEndless)
        {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
        }
        // Count in as a waiter first, so that a Set from now on wakes the futex; a Set before the
        // kernel puts this thread to sleep changes the word, and the wait returns at once.
        if (!m_nWord.compare_exchange_weak(nWord, nWord + ONE_WAITER, std::memory_order_acq_rel))
            continue;
        FutexWait(&m_nWord, nWord + ONE_WAITER, bEndless ? nullptr : &timeout);
        nWord = m_nWord.fetch_sub(ONE_WAITER, std::memory_order_acq_rel) - ONE_WAITER;
    }
}
} // namespace quillon_platform
