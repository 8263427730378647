// What the process holds right now, read from /proc and from the allocator: resident memory, live
// heap bytes, threads and descriptors. For tests that look for leaks and unbounded growth.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QTEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QTEST_SANITIZED 1
#endif
#endif

#ifdef QTEST_SANITIZED
// From the sanitizer runtimes (address and thread alike); not every compiler ships its header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qtest
{
#ifdef QTEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A "Name:   value" line of /proc/self/status, as a number (kB for the memory lines); 0 if absent.
inline std::size_t StatusValue(const std::string& strName)
{
    std::ifstream status("/proc/self/status");
    std::string strLine;
    while (std::getline(status, strLine))
        if (strLine.compare(0, strName.size() + 1, strName + ":") == 0)
            return static_cast<std::size_t>(std::stoull(strLine.substr(strName.size() + 1)));
    return 0;
}

inline std::size_t RssBytes()
{
    return StatusValue("VmRSS") * 1024;
}

// Bytes the allocator has handed out and not had back. Under a sanitizer resident memory also holds
// freed blocks kept in quarantine and the shadow of every byte ever touched, so the sanitizer's own
// count is the one that means something there.
inline std::size_t HeapBytes()
{
#ifdef QTEST_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

inline std::size_t EntriesIn(const char* szFolder)
{
    std::size_t n = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(szFolder, error), end; !error && it != end;
         it.increment(error))
        ++n;
    return n;
}

// Threads as the status line counts them and as /proc/self/task lists them.
inline std::size_t ThreadCount()
{
    return StatusValue("Threads");
}
inline std::size_t TaskCount()
{
    return EntriesIn("/proc/self/task");
}
// Open descriptors (the one listing the folder included, the same in every count).
inline std::size_t DescriptorCount()
{
    return EntriesIn("/proc/self/fd");
}

struct ProcessFigures
{
    std::size_t nRss = 0;
    std::size_t nHeap = 0;
    std::size_t nThreads = 0;
    std::size_t nTasks = 0;
    std::size_t nDescriptors = 0;
};

inline ProcessFigures TakeFigures()
{
    ProcessFigures figures;
    figures.nRss = RssBytes();
    figures.nHeap = HeapBytes();
    figures.nThreads = ThreadCount();
    figures.nTasks = TaskCount();
    figures.nDescriptors = DescriptorCount();
    return figures;
}

// Growth from before to after; 0 when it shrank.
inline std::size_t Growth(std::size_t nBefore, std::size_t nAfter)
{
    return nAfter > nBefore ? nAfter - nBefore : 0;
}
} // namespace qtest
