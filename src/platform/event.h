#pragma once
// An auto-reset event: one Set wakes one waiter, or stays set until the next wait takes it.
#include "platform/types.h"

#include <condition_variable>
#include <mutex>

namespace quillon_platform
{
class CAutoResetEvent
{
public:
    CAutoResetEvent() = default;
    CAutoResetEvent(const CAutoResetEvent&) = delete;
    CAutoResetEvent& operator=(const CAutoResetEvent&) = delete;

    void Set();
    // Waits up to nMilliseconds (INFINITE: no limit). True when the event was taken, false on time-out.
    bool Wait(DWORD nMilliseconds);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bSignalled = false;
};
} // namespace quillon_platform
