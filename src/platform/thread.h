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

    // Starts fn on a new thread and stores its id in *pId. fn begins only after the handle and the
    // id are stored, so the new thread may look at or close its own handle at once, and may even
    // delete this object: the caller must not touch it after a successful Create.
    // False when no thread could be created.
    // @locality the controlling thread; the handle must not be held.
    bool Create(std::function<void()> fn, DWORD* pId);

    bool Held() const { return m_thread.joinable(); }
    bool Ended() const { return m_bEnded.load(std::memory_order_acquire); }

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
};
} // namespace quillon_platform
