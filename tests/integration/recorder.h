// Records the notifications of one instance, whichever interface delivers them, with bounded waits.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qtest
{
struct Notification
{
    std::string strKind; // "receive", "connected", "disconnected", "timeout"
    std::string strData; // receive only: exactly the counted bytes
    bool bZeroAfter = false; // receive only: a zero byte (or unit) follows the counted bytes
    std::thread::id thread;
};

// Each Add call records one notification and wakes every waiting thread; the wait and query
// methods read the list under the same mutex.
class CRecorder
{
public:
    void Add(const std::string& strKind, const void* pData = nullptr, std::size_t nLength = 0, bool bWide = false)
    {
        // m_nInside counts the calls inside Add; a nonzero earlier value means two calls ran at
        // once, and m_bOverlap then stays set for good.
        if (m_nInside.fetch_add(1) != 0)
            m_bOverlap = true;
        Notification n;
        n.strKind = strKind;
        n.thread = std::this_thread::get_id();
        if (pData != nullptr)
        {
            const char* p = static_cast<const char*>(pData);
            n.strData.assign(p, nLength);
            // Reads one byte past the counted bytes, or two when bWide, so the caller's buffer
            // must hold them. For example "ab" followed by a zero byte gives true.
            n.bZeroAfter = p[nLength] == 0 && (!bWide || p[nLength + 1] == 0);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(n);
        }
        // Notifying after the lock is released wakes WaitCount and WaitReceived, which check the
        // list again.
        m_cv.notify_all();
        m_nInside.fetch_sub(1);
    }

    std::size_t Count(const std::string& strKind) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<std::size_t>(std::count_if(m_events.begin(), m_events.end(),
                                                      [&](const Notification& n) { return n.strKind == strKind; }));
    }

    // Counts every recorded notification of the kind, earlier ones included, so n is a total and
    // not a number of new arrivals; n of 0 returns true at once. False means the count was still
    // short when the timeout ran out.
    bool WaitCount(const std::string& strKind, std::size_t n,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count_if(m_events.begin(), m_events.end(), [&](const Notification& e) {
                       return e.strKind == strKind;
                   })) >= n;
        });
    }

    // The first received text that contains strPart.
    bool WaitReceived(const std::string& strPart, Notification* pOut = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            // Scans from the start on every wake, so the match copied to pOut is always the
            // earliest one.
            for (const Notification& e : m_events)
                if (e.strKind == "receive" && e.strData.find(strPart) != std::string::npos)
                {
                    if (pOut != nullptr)
                        *pOut = e;
                    return true;
                }
            return false;
        });
    }

    std::vector<Notification> Events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy taken under the lock, so callers iterate without holding the mutex.
        return m_events;
    }
    std::vector<std::string> Kinds() const
    {
        std::vector<std::string> kinds;
        for (const Notification& n : Events())
            kinds.push_back(n.strKind);
        return kinds;
    }
    bool Overlapped() const { return m_bOverlap.load(); }

private:
    // Mutable so that the const wait methods can lock it and wait on it.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<Notification> m_events;
    std::atomic<int> m_nInside{0};
    std::atomic<bool> m_bOverlap{false};
};
} // namespace qtest
