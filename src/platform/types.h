#pragma once
// Fixed-width names the rest of the code uses where the original interfaces spoke of DWORD and LONG.
#include <cstdint>

typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef std::uint8_t BYTE;

// A wait without time-out.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
