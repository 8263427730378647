#include "platform/semaphore.h"

#include <chrono>

namespace quillon_platform
{
CCountingSemaphore::CCountingSemaphore(LONG nInitial, LONG nMaximum) : m_nCount(nInitial), m_nMaximum(nMaximum)
{
}

bool CCountingSemaphore::Release(LONG nCount)
{
    // Notify while holding the lock: a waiter that takes the count may destroy the semaphore at
    // once (a link's token comes back as its owner shuts down), and must not do so while this
    // thread is still inside the notification.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (nCount <= 0 || nCount > m_nMaximum - m_nCount)
        return false;
    m_nCount += nCount;
    m_cond.notify_all();
    return true;
}

bool CCountingSemaphore::Take(DWORD nMilliseconds, const std::function<bool()>& bGiveUp)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Giving up comes first: a waiter told to stop must not take a count it would then act on.
    auto bGivingUp = [&] { return bGiveUp && bGiveUp(); };
    auto done = [&] { return bGivingUp() || m_nCount > 0; };
    if (nMilliseconds == INFINITE)
        m_cond.wait(lock, done);
    else if (!m_cond.wait_for(lock, std::chrono::milliseconds(nMilliseconds), done))
        return false;
    if (bGivingUp())
        return false;
    --m_nCount;
    return true;
}

void CCountingSemaphore::WakeWaiters()
{
    // Under the lock, so a waiter between its test and its sleep cannot miss the wake-up: the test
    // then either runs after the caller changed what it looks at, or the waiter already sleeps.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cond.notify_all();
}
} // namespace quillon_platform
