// Which sanitizer the build runs under, for host programs and tests that must adapt to one:
// QTEST_TSAN for the thread sanitizer, QTEST_ASAN for the address one (with GCC's and clang's ways
// of telling).
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QTEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QTEST_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QTEST_ASAN 1
#endif
#endif
