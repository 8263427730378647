// A plug-in host loads and unloads the library in a loop while another of its threads forks
// children that end at once: the host must live through it and reap every child. The host runs as
// a child process, so that it forks a process holding none of the test decoder's threads.
#include "hostprogram.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace
{
using namespace qtest;

// Long enough that, with an image that dlclose unmaps, a fork handler meets the unmapping in
// nearly every run.
constexpr int kSeconds = 20;
// A bound for the whole host: the storm, then the bounded waits of its last round and child.
constexpr std::chrono::milliseconds kHostWait{240000};

TEST(UnloadForkHost, ForksBesideLoadingAndUnloadingNeverCrashTheHost)
{
    CTestDecoder decoder;
    samples_test::CChildProcess host(
        QUILLON_UNLOADFORKHOST_PATH,
        {QUILLON_LIBRARY_PATH, std::to_string(decoder.Port()), std::to_string(kSeconds)});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(EndedWithStatusZero(host, kHostWait));
    std::cout << host.Output();
    // The rounds with a log-on reached this decoder.
    EXPECT_GE(decoder.ConnectionCount(), 1u);
}
} // namespace
