// Bounded waits for tests: nothing waits forever, and generous bounds keep slow machines green.
#pragma once

#include <chrono>
#include <functional>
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

} // namespace qtest
