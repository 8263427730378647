// A host forks while its instance compresses and encrypts; every child creates, connects and stops
// an instance of its own. A child that hangs on a process-wide lock the fork copied held fails
// the run. The host runs as a child process, so that it forks a process holding none of the test
// decoders' threads and locks.
#include "hostprogram.h"
#include "sanitizerkind.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace qtest;

#ifdef QTEST_ASAN
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#ifdef QTEST_TSAN
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

constexpr int kForks = 30;
// A bound for the whole host; each of its children has a bound of its own well below it.
constexpr std::chrono::milliseconds kHostWait{240000};

TEST(ForkHost, EveryChildStartsConnectsAndStopsItsOwnInstance)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the address sanitizer's allocator (GCC 12's runtime) does not hold its own locks "
                        "across fork: a child of a process whose threads allocate can hang inside malloc, "
                        "whatever the library does (seen with the parent's link neither compressed nor "
                        "encrypted too)";
    if (kThreadSanitizer)
        GTEST_SKIP() << "the thread sanitizer's allocator (GCC 12's runtime) does not hold its own locks "
                        "across fork either: under load a child hangs inside the sanitizer's malloc now and "
                        "then (2 in 60 runs), whatever the library does; the plain build covers the fork "
                        "handling";
    CTestDecoder parentDecoder(EchoingCipherDecoder());
    CTestDecoder childDecoder(EchoingCipherDecoder());
    samples_test::CChildProcess host(
        QUILLON_FORKHOST_PATH,
        {std::to_string(parentDecoder.Port()), std::to_string(childDecoder.Port()), std::to_string(kForks)});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(EndedWithStatusZero(host, kHostWait));
    // Every child logged on, and its message went through the compressed and encrypted link.
    EXPECT_EQ(childDecoder.ConnectionCount(), static_cast<std::size_t>(kForks));
    std::vector<ReceivedMessage> messages = childDecoder.XmlMessages();
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(kForks));
    for (const ReceivedMessage& message : messages)
        EXPECT_NE(message.strBody.find("<Get item=\"child\"/>"), std::string::npos) << message.strBody;
}
} // namespace
