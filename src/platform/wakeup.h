#pragma once
// A wake-up for a thread that sleeps in a timed wait: the way a stop the host asks for reaches it
// at once instead of at the wait's end. It is a descriptor, so a thread can wait for it alone or
// beside a socket in one poll.
#include "platform/types.h"

namespace quillon_platform
{
class CWakeUp
{
public:
    // Without a descriptor (the process has run out of them) nothing would wake early, and a stop
    // would wait out every poll: owners check IsValid and refuse to be built without one.
    CWakeUp();
    ~CWakeUp();
    CWakeUp(const CWakeUp&) = delete;
    CWakeUp& operator=(const CWakeUp&) = delete;

    // Wakes the thread that waits now, or the next wait if none does. @locality any thread.
    void Signal();
    // Waits up to nMilliseconds for a signal and takes it. True when it came.
    // @locality the one thread that waits for this wake-up.
    bool Wait(DWORD nMilliseconds);
    // Takes a signal that a poll over Descriptor() has seen, so it wakes nobody again.
    // @locality the one thread that waits for this wake-up.
    void Take();
    // Readable while a signal is pending; -1 without a descriptor (poll then ignores it).
    int Descriptor() const { return m_fd; }
    bool IsValid() const { return m_fd >= 0; }
    // Throws when no descriptor could be made: for the owners' constructors, whose creation then
    // fails as it would for want of memory.
    void ThrowIfInvalid() const;

private:
    int m_fd;
};
} // namespace quillon_platform
