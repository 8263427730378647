// A plug-in host that loads the library with dlopen, exchanges a message, stops the instance and
// unloads the library, many times over: after every Stop nothing the instance started is left.
// The host runs as a child process, so the test decoder's threads are not in its counts.
#include "samples/childprocess.h"
#include "support/testdecoder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

namespace
{
using namespace qtest;

constexpr int kCycles = 100;
// A bound for the whole host; its own waits are bounded well below it.
constexpr std::chrono::milliseconds kHostWait{240000};

TEST(DlopenHost, EveryStopLeavesNoThreadOrSocketBehind)
{
    DecoderOptions options;
    // Compressed and encrypted, so that the cycles also take the library's process-wide cipher and
    // zlib state through its loading and unloading.
    options.nFlags = 0x30;
    options.bScriptXml = false;
    options.bEchoXml = true;
    CTestDecoder decoder(options);
    samples_test::CChildProcess host(
        QUILLON_DLOPENHOST_PATH,
        {QUILLON_LIBRARY_PATH, std::to_string(decoder.Port()), std::to_string(kCycles)});
    ASSERT_TRUE(host.Started());
    std::optional<int> status = host.WaitForExit(kHostWait);
    ASSERT_TRUE(status.has_value()) << "the host did not end\n" << host.Errors();
    ASSERT_TRUE(WIFEXITED(*status)) << "signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
                                    << host.Errors();
    ASSERT_EQ(WEXITSTATUS(*status), 0) << host.Errors();
    EXPECT_EQ(decoder.ConnectionCount(), static_cast<std::size_t>(kCycles));
    EXPECT_EQ(decoder.XmlMessages().size(), static_cast<std::size_t>(kCycles));
}
} // namespace
