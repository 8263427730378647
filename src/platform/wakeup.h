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
    // Keeps what went wrong when no descriptor could be made (the process or the system has run out
    // of them, or of memory): without one nothing would wake early, and a stop would wait out every
    // poll, so owners call ThrowIfInvalid in their constructors and refuse to be built without one.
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
    // Throws std::system_error with the error the descriptor's creation gave, when it failed: for
    // the owners' constructors, whose creation then fails as it would for want of memory.
    void ThrowIfInvalid() const;

private:
    int m_fd;
    // The errno of the failed creation; 0 with a descriptor.
    int m_nError;
};
} // namespace quillon_platform
