#include "platform/event.h"

#include <chrono>

namespace quillon_platform
{
void CAutoResetEvent::Set()
{
    // Notify while holding the lock: the woken waiter may destroy the event at once.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSignalled = true;
    m_cond.notify_one();
}

bool CAutoResetEvent::Wait(DWORD nMilliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto signalled = [this] { return m_bSignalled; };
    if (nMilliseconds == INFINITE)
        m_cond.wait(lock, signalled);
    else if (!m_cond.wait_for(lock, std::chrono::milliseconds(nMilliseconds), signalled))
        return false;
    m_bSignalled = false;
    return true;
}
} // namespace quillon_platform
