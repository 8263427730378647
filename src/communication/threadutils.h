#pragma once
// The thread, lock, event, semaphore and timer utilities through which the core starts threads,
// guards shared containers, signals and waits.
#include "platform/critsec.h"
#include "platform/event.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
#include "platform/ticks.h"
#include "platform/types.h"

#include <atomic>
#include <cstdint>
#include <functional>

// Runs one member function of an owner on its own thread; with auto-delete the thread deletes the
// owner once the function has returned.
template <class T> class CThread
{
public:
    typedef void (T::*ThreadMethod)();

    CThread() = default;
    ~CThread() { Stop(); }
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Stops and joins an earlier thread, then runs pfnMethod on pInstance. Priority is accepted for
    // the callers' sake; every thread runs at normal priority. True when the thread was created;
    // an auto-deleting owner may be gone by the time this returns, so nothing here touches it after.
    // @locality a controlling thread, never the thread this object runs.
    bool Start(T* pInstance, ThreadMethod pfnMethod, int nPriority = 0)
    {
        (void)nPriority;
        Stop();
        m_pInstance = pInstance;
        m_pfnMethod = pfnMethod;
        m_bStop.store(false);
        return m_hThread.Create([this] { ThreadProc(this); }, &m_nThreadId);
    }

    // Sets the stop flag and waits without time-out for the thread to end. Without a thread it
    // does nothing. The flag stays set until the next Start.
    // @locality a controlling thread, never the thread this object runs.
    void Stop()
    {
        if (!m_hThread.Held())
            return;
        m_bStop.store(true);
        m_hThread.Join();
    }

    void RequestStop() { m_bStop.store(true); }
    bool KeepRunning() const { return !m_bStop.load(); }
    bool IsRunning() const { return m_hThread.Held() && !m_hThread.Ended(); }
    void SetAutoDelete() { m_bAutoDelete = true; }

private:
    static void ThreadProc(CThread* pThread)
    {
        T* pInstance = pThread->m_pInstance;
        try
        {
            (pInstance->*(pThread->m_pfnMethod))();
        }
        catch (...)
        {
            // Nothing may leave a library thread; the thread ends as if its function had returned,
            // which its owner already handles (a link's receive or send thread: a failed read or write).
        }
        pThread->m_hThread.MarkEnded();
        if (pThread->m_bAutoDelete)
        {
            // Let go of the handle first: the owner's destructor destroys this object, whose Stop
            // then finds no handle and does not wait for the very thread that runs it.
            pThread->m_hThread.Close();
            delete pInstance;
        }
    }

    T* m_pInstance = nullptr;
    ThreadMethod m_pfnMethod = nullptr;
    std::atomic<bool> m_bStop{false};
    quillon_platform::CPlatformThread m_hThread;
    DWORD m_nThreadId = 0;
    bool m_bAutoDelete = false;
};

// A value under its own critical section; reach it only through a CLockedPtr.
template <class T> class CLocked
{
public:
    CLocked() = default;
    CLocked(const CLocked&) = delete;
    CLocked& operator=(const CLocked&) = delete;

private:
    template <class U> friend class CLockedPtr;
    CCriticalSection m_critSec;
    T m_value{};
};

// Holds the critical section of a CLocked for its scope.
template <class T> class CLockedPtr
{
public:
    explicit CLockedPtr(CLocked<T>& locked) : m_pLocked(&locked) { m_pLocked->m_critSec.Enter(); }
    ~CLockedPtr() { m_pLocked->m_critSec.Leave(); }
    CLockedPtr(const CLockedPtr&) = delete;
    CLockedPtr& operator=(const CLockedPtr&) = delete;

    T* operator->() const { return &m_pLocked->m_value; }
    T& operator*() const { return m_pLocked->m_value; }

private:
    CLocked<T>* m_pLocked;
};

// An auto-reset event, not signalled at construction.
class CEventHandle
{
public:
    CEventHandle() = default;
    CEventHandle(const CEventHandle&) = delete;
    CEventHandle& operator=(const CEventHandle&) = delete;

    void Set() { m_hEvent.Set(); }
    // True only when the time-out passed; false when the event was taken.
    bool Wait(DWORD nMilliseconds) { return !m_hEvent.Wait(nMilliseconds); }

private:
    quillon_platform::CAutoResetEvent m_hEvent;
};

// A counting semaphore with initial count 0 and the given maximum.
class CSemaphoreHandle
{
public:
    explicit CSemaphoreHandle(LONG nMaximum) : m_hSemaphore(0, nMaximum) {}
    CSemaphoreHandle(const CSemaphoreHandle&) = delete;
    CSemaphoreHandle& operator=(const CSemaphoreHandle&) = delete;

    // A release beyond the maximum fails silently.
    void Release(LONG nCount) { (void)m_hSemaphore.Release(nCount); }
    // True when no count was obtained (the failure case); false when one count was taken.
    bool Wait(DWORD nMilliseconds) { return !m_hSemaphore.Take(nMilliseconds); }
    // The same, but given up without a count as soon as bGiveUp() is true (looked at again on every
    // WakeWaiters): a waiter that is told to stop leaves at once.
    bool Wait(DWORD nMilliseconds, const std::function<bool()>& bGiveUp)
    {
        return !m_hSemaphore.Take(nMilliseconds, bGiveUp);
    }
    void WakeWaiters() { m_hSemaphore.WakeWaiters(); }

private:
    quillon_platform::CCountingSemaphore m_hSemaphore;
};

// A high-resolution stopwatch in seconds. One thread at a time.
class CTimer
{
public:
    CTimer() : m_nFrequency(quillon_platform::CounterFrequency()) { Restart(); }

    void Restart() { m_nStart = quillon_platform::QueryCounter(); }

    double Elapsed(bool bRestart = false)
    {
        std::int64_t nTime = quillon_platform::QueryCounter();
        double dSeconds = static_cast<double>(nTime - m_nStart) / static_cast<double>(m_nFrequency);
        if (bRestart)
            m_nStart = nTime;
        return dSeconds;
    }

    void Advance(double dSeconds)
    {
        m_nStart += static_cast<std::int64_t>(static_cast<double>(m_nFrequency) * dSeconds);
    }

private:
    std::int64_t m_nFrequency;
    std::int64_t m_nStart = 0;
};
