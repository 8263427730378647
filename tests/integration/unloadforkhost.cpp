// A plug-in host that unloads the library while another of its threads forks, run as a child by
// unloadforkhost_test:
//
//   unloadforkhost LIBRARY PORT SECONDS
//
// For SECONDS, one thread loads libquillon.so with dlopen and unloads it with dlclose, round after
// round; every eighth round starts and stops an instance in between, and every eighth logs on to
// the decoder at PORT first. Meanwhile the main thread forks children that end with _exit at once,
// in batches, and reaps each batch before the next. The library's fork handlers run in the forking thread,
// and glibc calls them without holding its list of handlers locked: had dlclose really unmapped the image, a
// handler could be running code, or taking a lock, that is gone. The image stays loaded once loaded instead,
// so the fork handlers and their locks stay too, and every dlopen after the first gets the same image back.
//
// Status 0 when the host lived, every round's steps worked, every child ended with status 0 and
// the storm had forks, loads and log-ons in it; 2 when loading or an instance's steps failed, or
// a side of the storm was missing; 3 when a child failed or did not end within a
// generous bound (it is then killed). A crash ends the host with its signal. Standard output
// gives the counts, standard error says what failed.
#include "childwait.h"
#include "pluginhost.h"
#include "sanitizerkind.h"

#include <quillon/quillon.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#ifdef QTEST_TSAN
// A child still counts the loading thread, which the fork did not copy, as running, and the thread
// sanitizer's runtime would wait a second at every child's exit for it to end.
extern "C" const char* __tsan_default_options()
{
    return "atexit_sleep_ms=0";
}
#endif

namespace
{
using namespace qtest_host;

constexpr std::chrono::seconds kWait{30};
constexpr std::size_t kBatch = 16;

// Whether the current round's instance has logged on; never destroyed, so that nothing of the
// host's own goes away while a library thread might still call in.
struct CState
{
    std::mutex mutex;
    std::condition_variable changed;
    bool bConnected = false;
};

CState& State()
{
    static CState* const s_pState = new CState;
    return *s_pState;
}

void OnReceive(const void*, size_t, QuillonHandle) {}
void OnConnected(QuillonHandle)
{
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().bConnected = true;
    }
    State().changed.notify_all();
}

struct CApi
{
    decltype(&::Start) pfnStart = nullptr;
    decltype(&::Connect) pfnConnect = nullptr;
    decltype(&::Stop) pfnStop = nullptr;
};

// With a user and a password, so that Start takes the cipher lock as well as the start-up lock.
// With a port, the instance logs on before it stops. False (said on standard error) when a step
// failed.
bool StartAndStop(const CApi& api, const char* szPort, int nRound)
{
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().bConnected = false;
    }
    const QuillonFormatC format{0, 1, 1, 0};
    QuillonHandle handle =
        api.pfnStart(&OnReceive, &OnConnected, nullptr, nullptr, "user", "secret", &format);
    if (handle == nullptr)
    {
        std::fprintf(stderr, "round %d: Start failed\n", nRound);
        return false;
    }
    bool bOk = true;
    if (szPort != nullptr)
    {
        api.pfnConnect("127.0.0.1", szPort, handle);
        std::unique_lock<std::mutex> lock(State().mutex);
        bOk = State().changed.wait_for(lock, kWait, [] { return State().bConnected; });
        if (!bOk)
            std::fprintf(stderr, "round %d: not logged on within %lld s\n", nRound,
                         static_cast<long long>(kWait.count()));
    }
    api.pfnStop(handle);
    return bOk;
}

struct CLoadCounts
{
    int nRounds = 0;
    int nWithInstance = 0;
    int nLoggedOn = 0;
    int nUnmapped = 0;
    bool bOk = true;
};

// The loading thread: rounds until bEnd is set.
void LoadAndUnload(const char* szLibrary, const char* szPort, const std::atomic<bool>& bEnd,
                   CLoadCounts& counts)
{
    for (int nRound = 0; !bEnd.load(); ++nRound)
    {
        void* pLibrary = ::dlopen(szLibrary, RTLD_NOW | RTLD_LOCAL);
        if (pLibrary == nullptr)
        {
            std::fprintf(stderr, "round %d: dlopen: %s\n", nRound, ::dlerror());
            counts.bOk = false;
            return;
        }
        CApi api;
        if (!Find(pLibrary, "Start", api.pfnStart) || !Find(pLibrary, "Connect", api.pfnConnect) ||
            !Find(pLibrary, "Stop", api.pfnStop))
        {
            counts.bOk = false;
            return;
        }
        if (nRound % 8 >= 6)
        {
            const bool bLogOn = nRound % 8 == 7;
            if (!StartAndStop(api, bLogOn ? szPort : nullptr, nRound))
            {
                counts.bOk = false;
                return;
            }
            ++counts.nWithInstance;
            counts.nLoggedOn += bLogOn ? 1 : 0;
        }
        bool bUnmapped = false;
        if (!Unload(pLibrary, szLibrary, nRound, bUnmapped))
        {
            counts.bOk = false;
            return;
        }
        counts.nUnmapped += bUnmapped ? 1 : 0;
        ++counts.nRounds;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 1;
    const char* szLibrary = argv[1];
    const char* szPort = argv[2];
    const std::chrono::seconds duration{std::atoi(argv[3])};

    // One load and unload on this thread before the storm: the library's load-time objects are
    // then built on the forking thread, as far as the thread sanitizer can tell. glibc orders a
    // handler's registration before any fork that calls it with a lock of its own, which the
    // sanitizer does not see, so it would take a fork soon after a load on another thread for a
    // race with the load. The image stays loaded, so no later load builds anything again.
    void* pFirst = ::dlopen(szLibrary, RTLD_NOW | RTLD_LOCAL);
    bool bFirstUnmapped = false;
    if (pFirst == nullptr || !Unload(pFirst, szLibrary, -1, bFirstUnmapped))
    {
        std::fprintf(stderr, "the first load failed: %s\n", pFirst == nullptr ? ::dlerror() : "dlclose");
        return 2;
    }

    std::atomic<bool> bEnd{false};
    CLoadCounts counts;
    std::thread loader([&] { LoadAndUnload(szLibrary, szPort, bEnd, counts); });

    // Children are forked in batches and reaped after each, so that the forks follow one another
    // closely whenever the children are slow to be scheduled.
    int nForks = 0;
    int nHung = 0;
    int nFailed = 0;
    int nResult = 0;
    std::vector<pid_t> pids;
    pids.reserve(kBatch);
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (nResult == 0 && std::chrono::steady_clock::now() < deadline)
    {
        pids.clear();
        for (std::size_t i = 0; i < kBatch; ++i)
        {
            const pid_t pid = ::fork();
            if (pid < 0)
            {
                std::perror("fork");
                nResult = 2;
                break;
            }
            if (pid == 0)
                ::_exit(0);
            pids.push_back(pid);
        }
        nForks += static_cast<int>(pids.size());
        qtest::WaitForChildren(pids, kWait, nHung, nFailed);
        if (nHung > 0 || nFailed > 0)
        {
            std::fprintf(stderr, "of %d children, %d did not end within %lld s and were killed, %d failed\n",
                         nForks, nHung, static_cast<long long>(kWait.count()), nFailed);
            nResult = 3;
        }
    }
    bEnd.store(true);
    loader.join();
    if (!counts.bOk && nResult == 0)
        nResult = 2;
    if (nResult == 0 && (nForks == 0 || counts.nLoggedOn == 0))
    {
        std::fprintf(stderr, "the storm lacked a side: %d children, %d log-ons\n", nForks, counts.nLoggedOn);
        nResult = 2;
    }
    std::printf("%d children forked and reaped; %d rounds of loading, %d with an instance, %d logged on; "
                "the library was unmapped by %d of the dlcloses\n",
                nForks, counts.nRounds, counts.nWithInstance, counts.nLoggedOn, counts.nUnmapped);
    return nResult;
}
