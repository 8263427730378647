#include "platform/processlocks.h"

#include "platform/nodestructor.h"

#include <pthread.h>

namespace quillon_platform
{
namespace
{
// @locality the thread that forks, before the fork.
void PrepareFork();
// @locality the thread that forked, in the parent.
void ParentAfterFork();
// @locality the child's only thread.
void ChildAfterFork();

struct CProcessLocks
{
    CCriticalSection locks[PROCESS_LOCK_COUNT];

    // The handlers come with the locks, so no lock exists that a fork would not take. The library
    // is linked to stay loaded for the life of the process, so neither goes away while a fork on
    // another thread runs the handlers: glibc calls them without holding its list of them locked,
    // and a dlclose could otherwise unmap them, and the locks, in the middle of a fork.
    CProcessLocks()
    {
        // Without the handlers (the registration can only fail for want of memory) a fork is as safe
        // as it was before; nothing else depends on them.
        (void)::pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
    }
};

QUILLON_BUILT_AT_LOAD CNoDestructor<CProcessLocks> g_locks;

void PrepareFork()
{
    for (int i = 0; i < PROCESS_LOCK_COUNT; ++i)
        g_locks->locks[i].Enter();
}

void ParentAfterFork()
{
    for (int i = PROCESS_LOCK_COUNT - 1; i >= 0; --i)
        g_locks->locks[i].Leave();
}

void ChildAfterFork()
{
    for (int i = PROCESS_LOCK_COUNT - 1; i >= 0; --i)
        g_locks->locks[i].ReleaseInForkChild();
}
} // namespace

CCriticalSection& GetProcessLock(ProcessLock nLock)
{
    return g_locks->locks[nLock];
}
} // namespace quillon_platform
