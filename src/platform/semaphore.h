#pragma once
// A counting semaphore with a maximum; a release that would pass the maximum fails and changes nothing.
#include "platform/types.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace quillon_platform
{
class CCountingSemaphore
{
public:
    CCountingSemaphore(LONG nInitial, LONG nMaximum);
    CCountingSemaphore(const CCountingSemaphore&) = delete;
    CCountingSemaphore& operator=(const CCountingSemaphore&) = delete;

    // False when the count would pass the maximum; the count is then unchanged.
    bool Release(LONG nCount);
    // Takes one count, waiting up to nMilliseconds (INFINITE: no limit). True when a count was taken.
    // With bGiveUp, the wait ends without a count once it is true; it is looked at when the wait
    // begins and after every WakeWaiters. Neither function may take a lock of its own.
    bool Take(DWORD nMilliseconds, const std::function<bool()>& bGiveUp = nullptr);
    // Makes every waiter look at its give-up test now. @locality any thread.
    void WakeWaiters();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    LONG m_nCount;
    LONG m_nMaximum;
};
} // namespace quillon_platform
