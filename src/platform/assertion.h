#pragma once
// Internal consistency checks report and let execution go on: a broken invariant is logged with
// its expression, file and line, and the caller's own failure handling takes over.

namespace quillon_platform
{
void ReportAssertion(const char* szExpression, const char* szFile, int nLine);
}

#define QASSERT(expr)                                                                                       \
    do                                                                                                      \
    {                                                                                                       \
        if (!(expr))                                                                                        \
            ::quillon_platform::ReportAssertion(#expr, __FILE__, __LINE__);                                 \
    } while (0)

// Reports with a text of the caller's choosing in place of the expression.
#define QASSERT_TEXT(expr, text)                                                                            \
    do                                                                                                      \
    {                                                                                                       \
        if (!(expr))                                                                                        \
            ::quillon_platform::ReportAssertion(text, __FILE__, __LINE__);                                  \
    } while (0)
