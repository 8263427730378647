// A host that forks while its instance compresses and encrypts, run as a child by forkhost_test:
//
//   forkhost PARENT_PORT CHILD_PORT FORKS
//
// The parent logs on to the decoder at PARENT_PORT (which should ask for compression and
// encryption and echo XML) and keeps a thread sending 64 KB messages, paced by the echoes. Its main
// thread forks FORKS times, one child after another; each child creates an instance of its own,
// logs on to the decoder at CHILD_PORT, has a message echoed, stops the instance and ends with
// _exit. A child that is not done within a generous bound is taken to hang (on a lock the fork
// copied held), killed, and ends the run. Status 0 when every child ended with status 0; 2 when
// the parent's own exchange failed; 3 when a child failed or hung. Standard error says which.
#include <quillon/quillon.h>

#include <pthread.h>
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
#include <string>
#include <thread>

#include "sanitizerkind.h"

#ifdef QTEST_TSAN
// The thread sanitizer ends a child that starts threads after a multi-threaded fork, because its
// own runtime cannot promise to work there. Starting threads in such a child is what this host is
// about, so it asks the runtime to go on.
extern "C" const char* __tsan_default_options()
{
    return "die_after_fork=0";
}
#endif

namespace
{
constexpr std::chrono::seconds kWait{30};

// What one instance's callbacks told. The child builds its own after the fork: the parent's may
// have been copied with its mutex held by a thread the child does not have.
struct CState
{
    std::mutex mutex;
    std::condition_variable changed;
    bool bConnected = false;
    int nReplies = 0;

    void Connected()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            bConnected = true;
        }
        changed.notify_all();
    }
    void Replied()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++nReplies;
        }
        changed.notify_all();
    }
    bool WaitFor(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return bConnected && nReplies >= n; });
    }
};

// The parent's state lives as long as the process; each child points this at its own.
CState* g_pState = nullptr;

void OnReceive(const void*, size_t, QuillonHandle)
{
    g_pState->Replied();
}
void OnConnected(QuillonHandle)
{
    g_pState->Connected();
}

const QuillonFormatC kFormat{0, 1, 1, 0};
const char kSmall[] = "<Message version=\"1.0\">\n<Command>\n<Get item=\"child\"/></Command>\n</Message>\n";

#ifdef QTEST_TSAN
// The child's threads would get the stacks of the parent's threads that the fork did not copy,
// which glibc keeps for reuse; the sanitizer still counts those threads as alive in the child and
// stops at a second thread with the same identity. A default stack larger than any of them makes
// every new thread map a stack of its own.
void FreshStacksAfterFork()
{
    pthread_attr_t attr;
    std::size_t nSize = 0;
    if (pthread_getattr_default_np(&attr) != 0)
        return;
    pthread_attr_getstacksize(&attr, &nSize);
    pthread_attr_setstacksize(&attr, 2 * nSize + (1u << 20));
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}
#else
void FreshStacksAfterFork() {}
#endif

// In the child: only the forking thread exists here.
int Child(const char* szPort)
{
    FreshStacksAfterFork();
    CState state;
    g_pState = &state;
    // A user and a password, so that Start already derives the key under the cipher lock.
    QuillonHandle handle = Start(&OnReceive, &OnConnected, nullptr, nullptr, "child", "secret", &kFormat);
    if (handle == nullptr)
        return 10;
    Connect("127.0.0.1", szPort, handle);
    if (!state.WaitFor(0))
        return 11;
    SendXMLMessage(kSmall, sizeof(kSmall) - 1, handle);
    const int nStatus = state.WaitFor(1) ? 0 : 12;
    Stop(handle);
    return nStatus;
}

// The child's wait status, or nothing when it did not end within the bound (it is then killed).
bool WaitForChild(pid_t pid, int& nStatus)
{
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;)
    {
        const pid_t nDone = ::waitpid(pid, &nStatus, WNOHANG);
        if (nDone == pid)
            return true;
        if (nDone < 0 || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &nStatus, 0);
    return false;
}

const char* ChildFailure(int nCode)
{
    switch (nCode)
    {
    case 10:
        return "Start failed";
    case 11:
        return "not logged on in time";
    case 12:
        return "no echo in time";
    default:
        return "ended by something else than this host's code";
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 1;
    const char* szParentPort = argv[1];
    const char* szChildPort = argv[2];
    const int nForks = std::atoi(argv[3]);

    static CState s_parent;
    g_pState = &s_parent;
    QuillonHandle handle = Start(&OnReceive, &OnConnected, nullptr, nullptr, "parent", "secret", &kFormat);
    if (handle == nullptr)
        return 2;
    Connect("127.0.0.1", szParentPort, handle);
    if (!s_parent.WaitFor(0))
    {
        std::fprintf(stderr, "the parent did not log on\n");
        return 2;
    }

    std::string strBig = "<Message version=\"1.0\">\n<Data>";
    while (strBig.size() < 64000)
        strBig += "spectrum line " + std::to_string(strBig.size()) + " ";
    strBig += "</Data>\n</Message>\n";
    std::atomic<bool> bSending{true};
    std::atomic<int> nSent{0};
    std::thread sender(
        [&]
        {
            // Paced by the echoes so the queue stays short; bounded in case the main thread
            // never says stop.
            for (int i = 0; i < 1000000 && bSending.load(); ++i)
            {
                SendXMLMessage(strBig.data(), strBig.size(), handle);
                nSent.store(i + 1);
                std::unique_lock<std::mutex> lock(s_parent.mutex);
                if (!s_parent.changed.wait_for(
                        lock, kWait, [&] { return !bSending.load() || s_parent.nReplies + 16 > i; }))
                    break;
            }
        });

    int nResult = 0;
    for (int nFork = 0; nFork < nForks && nResult == 0; ++nFork)
    {
        // Each fork comes with the parent's traffic under way: at least one more echo since the
        // last one.
        {
            std::unique_lock<std::mutex> lock(s_parent.mutex);
            const int nBefore = s_parent.nReplies;
            if (!s_parent.changed.wait_for(lock, kWait, [&] { return s_parent.nReplies > nBefore; }))
            {
                std::fprintf(stderr, "fork %d: the parent's traffic stopped (%d sent, %d echoed)\n", nFork,
                             nSent.load(), s_parent.nReplies);
                nResult = 2;
                break;
            }
        }
        const pid_t pid = ::fork();
        if (pid < 0)
        {
            std::perror("fork");
            nResult = 2;
            break;
        }
        if (pid == 0)
            ::_exit(Child(szChildPort));
        int nStatus = 0;
        if (!WaitForChild(pid, nStatus))
        {
            std::fprintf(stderr, "fork %d: the child did not end within %lld s and was killed\n", nFork,
                         static_cast<long long>(kWait.count()));
            nResult = 3;
        }
        else if (!WIFEXITED(nStatus))
        {
            std::fprintf(stderr, "fork %d: the child ended with signal %d\n", nFork,
                         WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : 0);
            nResult = 3;
        }
        else if (WEXITSTATUS(nStatus) != 0)
        {
            std::fprintf(stderr, "fork %d: the child failed with status %d: %s\n", nFork,
                         WEXITSTATUS(nStatus), ChildFailure(WEXITSTATUS(nStatus)));
            nResult = 3;
        }
    }

    bSending.store(false);
    {
        // Wakes the sender out of its wait for an echo.
        std::lock_guard<std::mutex> lock(s_parent.mutex);
    }
    s_parent.changed.notify_all();
    sender.join();
    Stop(handle);
    return nResult;
}
