#pragma once
// An auto-reset event: one Set wakes one waiter, or stays set until the next wait takes it.
#include "platform/types.h"

#include <atomic>

namespace quillon_platform
{
// Every message that crosses a link's threads passes through one of these, so a hand-off costs
// one wake-up call on the setter's side and one wait on the waiter's side, and no lock that the
// woken thread would have to queue for. It is a single word waited on with the kernel's futex.
class CAutoResetEvent
{
public:
    CAutoResetEvent() = default;
    CAutoResetEvent(const CAutoResetEvent&) = delete;
    CAutoResetEvent& operator=(const CAutoResetEvent&) = delete;

    // Once the signal is stored, the only further use of the event is the wake-up call on its
    // address, so a waiter that takes the signal may destroy the event at once.
    void Set();
    // Waits up to nMilliseconds (INFINITE: no limit). True when the event was taken, false on time-out.
    bool Wait(DWORD nMilliseconds);

private:
    // Bit 0: signalled. The rest counts the threads that are waiting or about to.
    std::atomic<int> m_nWord{0};
};
} // namespace quillon_platform
