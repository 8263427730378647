#pragma once
// The system's fixed timing, in one place. Tests may shorten the long limits through the hook
// below; nothing outside the core can change them.
#include "platform/types.h"

#include <cstddef>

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
    // A write that waits for room looks at its stop flags at least this often; a stop the host asks
    // for wakes it sooner. Timings written without it keep the fixed second.
    double dWriteWaitSeconds = 1.0;
    // The pause after a failed attempt looks at the stop flag at least this often; a stop the host
    // asks for wakes it sooner. Timings written without it keep the fixed second.
    double dPauseWaitSeconds = 1.0;
};

constexpr CTimings DEFAULT_TIMINGS = {300.0, 600.0, 5.0, 20.0, 30.0, 2.0, 1.0, 1.0};

// The timings in force. @locality any thread.
CTimings GetTimings();
// Test hook: replaces the timings for links and connect runs started afterwards.
void SetTimingsForTest(const CTimings& timings);
void ResetTimingsForTest();

// Received messages that wait for the host, counted as the bytes the incoming queue holds for them
// (bodies and bookkeeping). Past the high mark a link's receive thread stops reading the socket,
// so that TCP holds the decoder back instead of the host's memory growing, and it reads on once the
// main thread has brought the queue down to the low mark. Nothing is dropped.
constexpr std::size_t INCOMING_HIGH_BYTES = 32u << 20;
constexpr std::size_t INCOMING_LOW_BYTES = INCOMING_HIGH_BYTES / 2;

struct CIncomingMarks
{
    std::size_t nHighBytes;
    std::size_t nLowBytes;
};

constexpr CIncomingMarks DEFAULT_INCOMING_MARKS = {INCOMING_HIGH_BYTES, INCOMING_LOW_BYTES};

// The marks in force. @locality any thread.
CIncomingMarks GetIncomingMarks();
// Test hook: replaces the marks for links created afterwards. A low mark above the high one is
// taken as the high one.
void SetIncomingMarksForTest(const CIncomingMarks& marks);
void ResetIncomingMarksForTest();
} // namespace quillon_timing
