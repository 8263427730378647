/*
 * Both clocks read std::chrono::steady_clock. QueryCounter counts nanoseconds, which is why
 * CounterFrequency is fixed at 1e9.
 */
#include "platform/ticks.h"

#include <chrono>
#include <thread>

namespace quillon_platform
{
std::int64_t CounterFrequency()
{
    return 1000000000;
}

std::int64_t QueryCounter()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

DWORD GetTickCount()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    // Keeps the low 32 bits; the cast through uint64 makes the wrap modular, so 4294967296 + 5 ms
    // reads 5.
    return static_cast<DWORD>(static_cast<std::uint64_t>(ms));
}

void Sleep(DWORD nMilliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(nMilliseconds));
}
} // namespace quillon_platform
