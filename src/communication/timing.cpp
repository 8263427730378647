#include "communication/timing.h"

#include <mutex>

namespace quillon_timing
{
namespace
{
std::mutex g_lock;
CTimings g_timings = DEFAULT_TIMINGS;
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
} // namespace quillon_timing
