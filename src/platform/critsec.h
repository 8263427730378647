#pragma once
// A critical section: re-entrant, as the core relies on a thread taking a lock it already holds.
#include <mutex>
#include <new>

class CCriticalSection
{
public:
    CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter() { m_mutex.lock(); }
    void Leave() { m_mutex.unlock(); }

    // BasicLockable, so std::lock_guard and std::unique_lock work with it.
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }

    // In a child of fork, for a lock the forking thread took just before the fork: the child's thread
    // is not the owner the lock recorded, so the release alone may not free it. The lock is built
    // anew, free, in place; no other thread exists there to hold or wait for it.
    void ReleaseInForkChild()
    {
        m_mutex.unlock();
        new (&m_mutex) std::recursive_mutex;
    }

private:
    std::recursive_mutex m_mutex;
};

// Holds a critical section for one scope.
class CSingleLock
{
public:
    explicit CSingleLock(CCriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
    ~CSingleLock() { m_cs.Leave(); }
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;

private:
    CCriticalSection& m_cs;
};
