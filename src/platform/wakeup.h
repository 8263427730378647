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
    // Without a descriptor (the process has run out of them) nothing wakes early: every wait
    // then lasts until its time-out, which stays the bound it always was.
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

private:
    int m_fd;
};
} // namespace quillon_platform
