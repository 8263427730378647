#include "communication/timing.h"

#include <algorithm>
#include <mutex>

namespace quillon_timing
{
namespace
{
std::mutex g_lock;
CTimings g_timings = DEFAULT_TIMINGS;
CIncomingMarks g_incomingMarks = DEFAULT_INCOMING_MARKS;
} // namespace

CTimings GetTimings()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_timings;
}

void SetTimingsForTest(const CTimings& timings)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_timings = timings;
}

void ResetTimingsForTest()
{
    SetTimingsForTest(DEFAULT_TIMINGS);
}

CIncomingMarks GetIncomingMarks()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_incomingMarks;
}

void SetIncomingMarksForTest(const CIncomingMarks& marks)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_incomingMarks = {marks.nHighBytes, std::min(marks.nLowBytes, marks.nHighBytes)};
}

void ResetIncomingMarksForTest()
{
    SetIncomingMarksForTest(DEFAULT_INCOMING_MARKS);
}
} // namespace quillon_timing
