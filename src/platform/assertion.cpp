#include "platform/assertion.h"

#include <cstdio>

namespace quillon_platform
{
void ReportAssertion(const char* szExpression, const char* szFile, int nLine)
{
    // One fprintf so that reports from several threads do not interleave within a line.
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", szExpression, szFile, nLine);
    std::fflush(stderr);
}
} // namespace quillon_platform
