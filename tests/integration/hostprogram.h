#pragma once
// For tests that run a host program of their own as a child process, so that the test decoder's
// threads and descriptors are not in the host's figures.
#include "samples/childprocess.h"
#include "support/testdecoder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <optional>

namespace qtest
{
// A decoder that asks for compressed and encrypted bodies and echoes every XML message, so that a
// host's traffic takes the library's process-wide cipher and zlib state both ways.
inline DecoderOptions EchoingCipherDecoder()
{
    DecoderOptions options;
    options.nFlags = 0x30;
    options.bScriptXml = false;
    options.bEchoXml = true;
    return options;
}

// The host ended within the time-out with exit status 0; otherwise how it ended, and what it wrote
// to standard error.
inline ::testing::AssertionResult EndedWithStatusZero(samples_test::CChildProcess& host,
                                                      std::chrono::milliseconds timeout = kWaitLong)
{
    std::optional<int> status = host.WaitForExit(timeout);
    if (!status.has_value())
        return ::testing::AssertionFailure() << "the host did not end\n" << host.Errors();
    if (!WIFEXITED(*status))
        return ::testing::AssertionFailure()
               << "signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
               << host.Errors();
    if (WEXITSTATUS(*status) != 0)
        return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(*status) << "\n"
                                             << host.Errors();
    return ::testing::AssertionSuccess();
}
} // namespace qtest
