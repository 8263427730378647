// A plug-in host that loads the library with dlopen, exchanges a message, stops the instance and
// unloads the library, many times over: after every Stop nothing the instance started is left, and
// every reload gets the same image back, which the dlclose left loaded. The host runs as a child
// process, so the test decoder's threads are not in its counts.
#include "hostprogram.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace qtest;

constexpr int kCycles = 100;
// A bound for the whole host; its own waits are bounded well below it.
constexpr std::chrono::milliseconds kHostWait{240000};

TEST(DlopenHost, EveryStopLeavesNoThreadOrSocketBehind)
{
    // Compressed and encrypted, so that the cycles also take the library's process-wide cipher and
    // zlib state through the shut-down at every last Stop and the start-up after every reload.
    CTestDecoder decoder(EchoingCipherDecoder());
    samples_test::CChildProcess host(
        QUILLON_DLOPENHOST_PATH,
        {QUILLON_LIBRARY_PATH, std::to_string(decoder.Port()), std::to_string(kCycles)});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(EndedWithStatusZero(host, kHostWait));
    EXPECT_EQ(decoder.ConnectionCount(), static_cast<std::size_t>(kCycles));
    EXPECT_EQ(decoder.XmlMessages().size(), static_cast<std::size_t>(kCycles));
}
} // namespace
