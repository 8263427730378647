#pragma once
// The locks that every instance of the process shares. A fork copies a lock as it stands, and one
// that a thread of the parent held at that moment would stay held in the child, which has no such
// thread, for ever. The thread that forks therefore takes all of them for the moment of the fork,
// in one fixed order, and they are free again on both sides afterwards.
#include "platform/critsec.h"

namespace quillon_platform
{
// In the order a fork takes them; a thread that holds more than one takes them in this order too.
enum ProcessLock
{
    PROCESS_LOCK_STARTUP, // the library's start-up, shut-down and instance count
    PROCESS_LOCK_CIPHER,  // the cipher and digest library
    PROCESS_LOCK_ZLIB,    // the kept deflater and inflater
    PROCESS_LOCK_STORE,   // the file-backed store
    PROCESS_LOCK_TIMING,  // the timings and marks tests may change
    PROCESS_LOCK_COUNT
};

// The lock, built with the others and the fork handlers while the library is loaded, and never
// destroyed (see CNoDestructor). @locality any thread.
CCriticalSection& GetProcessLock(ProcessLock nLock);
} // namespace quillon_platform
