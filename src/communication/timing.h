#pragma once
// The system's fixed timing, in one place. Tests may shorten the long limits through the hook
// below; nothing outside the core can change them.
#include "platform/types.h"

namespace quillon_timing
{
// Waits of the link loops and the socket poll.
constexpr DWORD POLL_MS = 1000;
// A keep-alive frame goes out on every this many consecutive empty polls.
constexpr DWORD KEEPALIVE_EVERY_POLLS = 4;
// Failed connects within one run before the timeout notification.
constexpr int CONNECT_ATTEMPTS = 10;

struct CTimings
{
    double dIdleFrameSeconds;         // no message out for this long: idle frames
    double dReceiveSilenceSeconds;    // no byte in for this long: the link is dropped
    double dConnectPauseSeconds;      // pause after a failed connection attempt
    double dConnectAttemptSeconds;    // one connect that gets no answer is given up after this long
    double dProxyReplySeconds;        // a SOCKS proxy that sends no reply for this long has failed
    double dAbandonWriteSeconds;      // a stalled write of a stopping link is given up after this long
};

constexpr CTimings DEFAULT_TIMINGS = {300.0, 600.0, 5.0, 20.0, 30.0, 2.0};

// The timings in force. @locality any thread.
CTimings GetTimings();
// Test hook: replaces the timings for links and connect runs started afterwards.
void SetTimingsForTest(const CTimings& timings);
void ResetTimingsForTest();
} // namespace quillon_timing
