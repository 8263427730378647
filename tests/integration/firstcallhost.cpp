// A host whose first call into the library meets a loop of forks, run as a child by
// firstcallhost_test. Built twice from this file:
//
//   firstcallhost ROUNDS FORKS                  linked against the library
//   firstcallhost_dlopen ROUNDS FORKS LIBRARY   loads the library with dlopen, links nothing of it
//
// In every round one thread makes the first call into a library that nothing has called yet (Start,
// then Stop) while the main thread forks up to FORKS children, one right after another, until that
// call is done. Each child starts and stops an instance of its own and ends with _exit. A child
// that has not ended within a generous bound hangs (on something of the library that the fork
// copied half-built or held) and is killed. The linked host runs every round in a process of its
// own, forked before the host calls the library, so that each round is a process's first call; the
// plug-in host loads the library at the start of every round and unloads it at the end. The image
// stays loaded for the life of the process, so only the plug-in host's first round meets a newly
// loaded library; each later dlopen gets the same image back, and its round's first call starts the
// library up again after the previous round's last Stop shut it down.
//
// Status 0 when every child of every round ended with status 0; 2 when the host's own steps failed;
// 3 when a child hung or failed, which ends the run after that round. Standard error says which.
#include <quillon/quillon.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "childwait.h"
#ifdef QTEST_DLOPEN
#include "pluginhost.h"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "sanitizerkind.h"

#ifdef QTEST_ASAN
// Freed blocks go straight back to the thread's cache instead of through the shared quarantine, so
// that the caches the forking thread fills (FillThreadCaches) stay full, and no child frees into a
// quarantine whose lock the thread making the first call may have held at the fork.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}
#endif

#ifdef QTEST_TSAN
// A child still counts the thread making the first call, which the fork did not copy, as running,
// and the thread sanitizer's runtime would wait a second at every child's exit for it to end.
extern "C" const char* __tsan_default_options()
{
    return "atexit_sleep_ms=0";
}
#endif

namespace
{
constexpr std::chrono::seconds kWait{30};

struct CApi
{
    decltype(&::Start) pfnStart = nullptr;
    decltype(&::Stop) pfnStop = nullptr;
};

void OnReceive(const void*, size_t, QuillonHandle) {}
void OnNotify(QuillonHandle) {}

// With a user and a password, so that Start derives a key under the cipher lock as well as taking
// the start-up lock.
QuillonHandle StartInstance(const CApi& api, const char* szUser)
{
    const QuillonFormatC format{0, 1, 1, 0};
    return api.pfnStart(&OnReceive, &OnNotify, &OnNotify, &OnNotify, szUser, "secret", &format);
}

// In a child: only the forking thread exists here.
int Child(const CApi& api)
{
    QuillonHandle handle = StartInstance(api, "child");
    if (handle == nullptr)
        return 10;
    api.pfnStop(handle);
    return 0;
}

// Fills the forking thread's caches for what a child does. The sanitizers' runtimes (GCC 12's) do
// not hold their allocator's locks across fork: a child whose thread cache is empty for a size goes
// to the shared region, whose lock the thread making the first call may have held at the fork, and
// hangs there whatever the library does. With the forking thread's caches full, the children's few
// blocks and lock records come from the caches the fork copied. Harmless without a sanitizer.
void FillThreadCaches()
{
    std::vector<void*> blocks;
    for (std::size_t nSize = 8; nSize <= 4096; nSize += (nSize < 256 ? 8 : 64))
        for (int i = 0; i < 16; ++i)
            blocks.push_back(std::malloc(nSize));
    for (void* p : blocks)
        std::free(p);
    // The thread sanitizer keeps a record for every lock, taken from a cache of the same kind.
    std::vector<std::mutex> mutexes(256);
    for (std::mutex& m : mutexes)
        std::lock_guard<std::mutex> lock(m);
    std::vector<std::recursive_mutex> recursiveMutexes(256);
    for (std::recursive_mutex& m : recursiveMutexes)
        std::lock_guard<std::recursive_mutex> lock(m);
}

// One round in a process whose first call into the library is still to come: 0, 2 or 3 as the
// program's status.
int Round(const CApi& api, int nRound, int nMaxForks)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool bGo = false;
    bool bForksDone = false;
    std::atomic<bool> bFirstCallDone{false};
    std::atomic<bool> bFirstCallOk{false};
    const auto setFlag = [&](bool& bFlag)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            bFlag = true;
        }
        changed.notify_all();
    };
    std::thread first(
        [&]
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, kWait, [&] { return bGo; });
            lock.unlock();
            QuillonHandle handle = StartInstance(api, "first");
            if (handle != nullptr)
                api.pfnStop(handle);
            bFirstCallOk.store(handle != nullptr);
            bFirstCallDone.store(true);
            // Stays until the forks are over: a child forked after the thread had ended would
            // inherit a thread that is neither running nor joined, which a sanitizer reports.
            lock.lock();
            changed.wait_for(lock, kWait, [&] { return bForksDone; });
        });

    // The first fork comes before the first call starts, so the loop is under way all through it.
    std::vector<pid_t> pids;
    pids.reserve(static_cast<std::size_t>(nMaxForks));
    FillThreadCaches();
    int nResult = 0;
    for (int i = 0; i < nMaxForks && !bFirstCallDone.load(); ++i)
    {
        const pid_t pid = ::fork();
        if (pid < 0)
        {
            std::perror("fork");
            nResult = 2;
            break;
        }
        if (pid == 0)
            ::_exit(Child(api));
        pids.push_back(pid);
        if (i == 0)
            setFlag(bGo);
    }
    setFlag(bGo);
    setFlag(bForksDone);
    first.join();

    int nHung = 0;
    int nFailed = 0;
    qtest::WaitForChildren(pids, kWait, nHung, nFailed);
    if (!bFirstCallOk.load())
    {
        std::fprintf(stderr, "round %d: the first Start failed\n", nRound);
        nResult = 2;
    }
    if (nHung > 0 || nFailed > 0)
    {
        std::fprintf(stderr, "round %d: of %zu children, %d hung and were killed, %d failed\n", nRound,
                     pids.size(), nHung, nFailed);
        nResult = 3;
    }
    std::printf("round %d: %zu children\n", nRound, pids.size());
    std::fflush(stdout);
    return nResult;
}

#ifdef QTEST_DLOPEN
// Each round loads the library with dlopen and unloads it with dlclose: the first round's load must
// leave no window open, and neither may a start-up of the same image after a shut-down.
int Run(int nRounds, int nForks, const char* szLibrary)
{
    int nUnloaded = 0;
    for (int nRound = 0; nRound < nRounds; ++nRound)
    {
        void* pLibrary = ::dlopen(szLibrary, RTLD_NOW | RTLD_LOCAL);
        if (pLibrary == nullptr)
        {
            std::fprintf(stderr, "round %d: dlopen: %s\n", nRound, ::dlerror());
            return 2;
        }
        CApi api;
        if (!qtest_host::Find(pLibrary, "Start", api.pfnStart) ||
            !qtest_host::Find(pLibrary, "Stop", api.pfnStop))
            return 2;
        const int nResult = Round(api, nRound, nForks);
        if (nResult != 0)
            return nResult;
        // The library stays loaded (dlopenhost checks that), so it is not built anew by the next load.
        bool bUnmapped = false;
        if (!qtest_host::Unload(pLibrary, szLibrary, nRound, bUnmapped))
            return 2;
        nUnloaded += bUnmapped ? 1 : 0;
    }
    std::printf("%d rounds; the library was unmapped by %d of the dlcloses\n", nRounds, nUnloaded);
    return 0;
}
#else
// Each round is a process of its own, forked while this one has not called the library yet.
int Run(int nRounds, int nForks)
{
    const CApi api{&::Start, &::Stop};
    for (int nRound = 0; nRound < nRounds; ++nRound)
    {
        const pid_t pid = ::fork();
        if (pid < 0)
        {
            std::perror("fork");
            return 2;
        }
        if (pid == 0)
        {
            ::_exit(Round(api, nRound, nForks));
        }
        // The round's own waits end well within this bound.
        const auto deadline = std::chrono::steady_clock::now() + 4 * kWait;
        int nStatus = 0;
        pid_t nDone = 0;
        while ((nDone = ::waitpid(pid, &nStatus, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (nDone != pid)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &nStatus, 0);
            std::fprintf(stderr, "round %d: the round's process did not end in time and was killed\n",
                         nRound);
            return 2;
        }
        if (!WIFEXITED(nStatus))
        {
            std::fprintf(stderr, "round %d: the round's process ended with signal %d\n", nRound,
                         WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : 0);
            return 2;
        }
        if (WEXITSTATUS(nStatus) != 0)
            return WEXITSTATUS(nStatus);
    }
    std::printf("%d rounds\n", nRounds);
    return 0;
}
#endif
} // namespace

int main(int argc, char** argv)
{
#ifdef QTEST_DLOPEN
    if (argc != 4)
        return 1;
    return Run(std::atoi(argv[1]), std::atoi(argv[2]), argv[3]);
#else
    if (argc != 3)
        return 1;
    return Run(std::atoi(argv[1]), std::atoi(argv[2]));
#endif
}
