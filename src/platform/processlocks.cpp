#include "platform/processlocks.h"

#include "platform/nodestructor.h"

#include <pthread.h>

#include <atomic>

namespace quillon_platform
{
namespace
{
// Set once, before the fork handlers are registered, so the handlers never wait for the guard of a
// static that is still being built.
std::atomic<CCriticalSection*> g_pLocks{nullptr};

// @locality the thread that forks, before the fork.
void PrepareFork()
{
    CCriticalSection* pLocks = g_pLocks.load();
    for (int i = 0; i < PROCESS_LOCK_COUNT; ++i)
        pLocks[i].Enter();
}

// @locality the thread that forked, in the parent.
void ParentAfterFork()
{
    CCriticalSection* pLocks = g_pLocks.load();
    for (int i = PROCESS_LOCK_COUNT - 1; i >= 0; --i)
        pLocks[i].Leave();
}

// @locality the child's only thread.
void ChildAfterFork()
{
    CCriticalSection* pLocks = g_pLocks.load();
    for (int i = PROCESS_LOCK_COUNT - 1; i >= 0; --i)
        pLocks[i].ReleaseInForkChild();
}

struct CProcessLocks
{
    CCriticalSection locks[PROCESS_LOCK_COUNT];
};

CCriticalSection* BuildLocks()
{
    static CNoDestructor<CProcessLocks> s_locks;
    CCriticalSection* pLocks = s_locks->locks;
    g_pLocks.store(pLocks);
    // Without the handlers (the registration can only fail for want of memory) a fork is as safe as
    // it was before; nothing else depends on them.
    (void)::pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
    return pLocks;
}
} // namespace

CCriticalSection& GetProcessLock(ProcessLock nLock)
{
    static CCriticalSection* const s_pLocks = BuildLocks();
    return s_pLocks[nLock];
}
} // namespace quillon_platform
