#include "platform/thread.h"

namespace quillon_platform
{
CPlatformThread::~CPlatformThread()
{
    // An owner must have joined or let go of its thread; never end the process for it.
    if (m_thread.joinable())
        m_thread.detach();
}

bool CPlatformThread::Create(std::function<void()> fn, DWORD* pId)
{
    std::lock_guard<std::mutex> gate(m_gate);
    m_bEnded.store(false, std::memory_order_release);
    try
    {
        m_thread = std::thread([this, fn = std::move(fn)] {
            {
                // Waits until Create has stored the handle.
                std::lock_guard<std::mutex> wait(m_gate);
            }
            fn();
        });
    }
    catch (...)
    {
        // Not only std::system_error: the thread's state is allocated too, and a std::bad_alloc
        // from here must not end the library thread that asked for the new one.
        return false;
    }
    if (pId != nullptr)
        *pId = static_cast<DWORD>(std::hash<std::thread::id>{}(m_thread.get_id()));
    return true;
}

void CPlatformThread::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void CPlatformThread::Close()
{
    if (m_thread.joinable())
        m_thread.detach();
}
} // namespace quillon_platform
