#pragma once
// A thread handle: "held" while the thread has been neither joined nor let go, "ended" once the
// thread's function has returned.
#include "platform/types.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace quillon_platform
{
class CPlatformThread
{
public:
    CPlatformThread() = default;
    ~CPlatformThread();
    CPlatformThread(const CPlatformThread&) = delete;
    CPlatformThread& operator=(const CPlatformThread&) = delete;

    // Starts fn on a new thread. fn begins only after the handle is stored, so the new thread may
    // look at or close its own handle at once. False when no thread could be created.
    // @locality the controlling thread; the handle must not be held.
    bool Create(std::function<void()> fn);

    bool Held() const { return m_thread.joinable(); }
    bool Ended() const { return m_bEnded.load(std::memory_order_acquire); }
    DWORD Id() const { return m_nId; }

    // Called by the thread itself as the last thing it does with this object.
    void MarkEnded() { m_bEnded.store(true, std::memory_order_release); }
    // Waits for the thread and gives up the handle. Never call it on the thread itself.
    void Join();
    // Gives up the handle without waiting; the thread runs on by itself.
    void Close();

private:
    std::thread m_thread;
    std::mutex m_gate;
    std::atomic<bool> m_bEnded{false};
    DWORD m_nId = 0;
};
} // namespace quillon_platform
