#include "communication/timing.h"

#include "platform/processlocks.h"

#include <algorithm>
#include <mutex>

namespace quillon_timing
{
namespace
{
// The process's fork handlers take it with the other shared locks: a link thread may be reading the
// timings as another thread forks.
CCriticalSection& TimingLock()
{
    return quillon_platform::GetProcessLock(quillon_platform::PROCESS_LOCK_TIMING);
}
CTimings g_timings = DEFAULT_TIMINGS;
CIncomingMarks g_incomingMarks = DEFAULT_INCOMING_MARKS;
} // namespace

CTimings GetTimings()
{
    std::lock_guard<CCriticalSection> lock(TimingLock());
    return g_timings;
}

void SetTimingsForTest(const CTimings& timings)
{
    std::lock_guard<CCriticalSection> lock(TimingLock());
    g_timings = timings;
}

void ResetTimingsForTest()
{
    SetTimingsForTest(DEFAULT_TIMINGS);
}

CIncomingMarks GetIncomingMarks()
{
    std::lock_guard<CCriticalSection> lock(TimingLock());
    return g_incomingMarks;
}

void SetIncomingMarksForTest(const CIncomingMarks& marks)
{
    std::lock_guard<CCriticalSection> lock(TimingLock());
    g_incomingMarks = {marks.nHighBytes, std::min(marks.nLowBytes, marks.nHighBytes)};
}

void ResetIncomingMarksForTest()
{
    SetIncomingMarksForTest(DEFAULT_INCOMING_MARKS);
}
} // namespace quillon_timing
