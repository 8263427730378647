// Hosts that end their process while the library is at work, or that clean up from an atexit
// handler or a global destructor after compressed traffic: every run ends with status 0.
#include "hostprogram.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace qtest;

struct ExitCase
{
    const char* szMode;
    int nRuns;
};

class ExitHost : public ::testing::TestWithParam<ExitCase>
{
};

TEST_P(ExitHost, EveryRunEndsWithStatusZero)
{
    CTestDecoder decoder(EchoingCipherDecoder());
    const std::string strPort = std::to_string(decoder.Port());
    for (int i = 0; i < GetParam().nRuns; ++i)
    {
        SCOPED_TRACE(i);
        samples_test::CChildProcess child(QUILLON_EXITHOST_PATH, {GetParam().szMode, strPort});
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(EndedWithStatusZero(child));
        // The next run's connection is accepted only once this one's has ended.
        ASSERT_TRUE(decoder.WaitForClientGone());
    }
    EXPECT_EQ(decoder.ConnectionCount(), static_cast<std::size_t>(GetParam().nRuns));
    // Each run got as far as compressed traffic both ways.
    EXPECT_GE(decoder.XmlMessages().size(), static_cast<std::size_t>(GetParam().nRuns));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ExitHost, ::testing::Values(ExitCase{"exit", 40}, ExitCase{"atexit", 20}, ExitCase{"global", 20}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.szMode); });
} // namespace
