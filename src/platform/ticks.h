#pragma once
// Clocks and sleeping: a steady high-resolution counter, a 32-bit millisecond tick, and Sleep.
#include "platform/types.h"

#include <cstdint>

namespace quillon_platform
{
// Counter ticks per second of QueryCounter.
std::int64_t CounterFrequency();
// A steady counter that never goes backwards.
std::int64_t QueryCounter();
// Milliseconds since an arbitrary start, wrapping at 2^32.
DWORD GetTickCount();
void Sleep(DWORD nMilliseconds);
} // namespace quillon_platform
