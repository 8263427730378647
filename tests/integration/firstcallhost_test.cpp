// A host forks in a loop while another of its threads makes the first call into the library; no
// child may hang on something of the library that the fork copied half-built. The linked host
// runs each round as a new process's first call; the plug-in host loads and unloads the library
// around every round, so each load's first call is met by forks too (after the first round, a load
// gets the same image back and its first call starts the library up again). The hosts run as child
// processes, so that what they fork holds none of the test's own threads and locks.
#include "hostprogram.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{
using namespace qtest;

constexpr int kRounds = 20;
constexpr int kForksPerRound = 40;
// A bound for the whole host; each of its rounds has a bound of its own well below it.
constexpr std::chrono::milliseconds kHostWait{240000};

struct CHost
{
    const char* szName;
    const char* szPath;
    std::vector<std::string> args;
};

void PrintTo(const CHost& host, std::ostream* pOut)
{
    *pOut << host.szName;
}

class FirstCallHost : public ::testing::TestWithParam<CHost>
{
};

TEST_P(FirstCallHost, NoChildForkedDuringTheFirstCallHangs)
{
    samples_test::CChildProcess host(GetParam().szPath, GetParam().args);
    ASSERT_TRUE(host.Started());
    EXPECT_TRUE(EndedWithStatusZero(host, kHostWait));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, FirstCallHost,
    ::testing::Values(CHost{"Linked",
                            QUILLON_FIRSTCALLHOST_PATH,
                            {std::to_string(kRounds), std::to_string(kForksPerRound)}},
                      CHost{"Dlopen",
                            QUILLON_FIRSTCALLHOST_DLOPEN_PATH,
                            {std::to_string(kRounds), std::to_string(kForksPerRound), QUILLON_LIBRARY_PATH}}),
    [](const ::testing::TestParamInfo<CHost>& info) { return std::string(info.param.szName); });
} // namespace
