// Bounded waits for tests: nothing waits forever, and generous bounds keep slow machines green.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qtest
{

// The default bound on every wait: long enough for a loaded sanitizer build.
constexpr std::chrono::milliseconds kWaitLong{30000};

// Polls pred until it holds or the time-out passes; gives its last value. Any thread.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWaitLong,
                      std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Holds a thread back (a host that takes its time) until the test opens it. Passing is bounded, so
// a failing test cannot hang on it. Any thread.
class CGate
{
public:
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bOpen = true;
        }
        m_cv.notify_all();
    }
    // True when the gate was open or opened within the time-out.
    bool Pass(std::chrono::milliseconds timeout = 4 * kWaitLong)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_bOpen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bOpen = false;
};

} // namespace qtest
