// A plug-in host, run as a child by dlopenhost_test: it loads libquillon.so with dlopen and, in
// every cycle, starts an instance, logs on to the decoder, exchanges a message, stops the instance
// and unloads the library with dlclose.
//
//   dlopenhost LIBRARY PORT CYCLES
//
// Right after every Stop the process must hold exactly the threads and descriptors it held before
// the library was first loaded: a host may dlclose at once after Stop, and a thread or a socket
// the instance left behind would go on without any instance to end it. The library's image stays
// loaded for the life of the process, so dlclose leaves it mapped and every later dlopen gets the
// same image back, with its process-wide objects (locks, fork handlers, the kept cipher and zlib
// state) as the previous cycle's Stop left them; each cycle after the first starts the library up
// again from there. Status 0 when every cycle came back to those figures with the same image; 2
// when loading failed or an exchange did not happen in time; 3 when the figures did not come
// back; 4 when the image left the address space or a dlopen gave another one. Standard error says
// which cycle and what was wrong.
#include "pluginhost.h"

#include <quillon/quillon.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace qtest_host;

constexpr std::chrono::seconds kWait{30};
// The kernel's flag for a task inside exit (include/linux/sched.h).
constexpr unsigned long kTaskExiting = 0x4;

// Names in a /proc folder, without "." and "..".
std::vector<std::string> Entries(const char* szFolder)
{
    std::vector<std::string> names;
    DIR* pDir = ::opendir(szFolder);
    if (pDir == nullptr)
        return names;
    while (dirent* pEntry = ::readdir(pDir))
        if (std::strcmp(pEntry->d_name, ".") != 0 && std::strcmp(pEntry->d_name, "..") != 0)
            names.push_back(pEntry->d_name);
    ::closedir(pDir);
    return names;
}

// The process's threads that still run code, each as "tid (name)". A joined thread is gone for
// pthread_join a moment before the kernel has taken it out of the task list; by then it is inside
// the kernel's exit, past every instruction of its own, and is not counted.
std::vector<std::string> RunningThreads()
{
    std::vector<std::string> threads;
    for (const std::string& strTid : Entries("/proc/self/task"))
    {
        std::ifstream stat("/proc/self/task/" + strTid + "/stat");
        std::string strStat((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t nOpen = strStat.find('(');
        const std::size_t nClose = strStat.rfind(')');
        if (nOpen == std::string::npos || nClose == std::string::npos)
            continue; // ended while being read
        // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
        std::istringstream fields(strStat.substr(nClose + 1));
        std::string strField;
        unsigned long nFlags = 0;
        for (int i = 0; i < 7 && fields >> strField; ++i)
            if (i == 6)
                nFlags = std::strtoul(strField.c_str(), nullptr, 10);
        if ((nFlags & kTaskExiting) == 0)
            threads.push_back(strTid + " (" + strStat.substr(nOpen + 1, nClose - nOpen - 1) + ")");
    }
    return threads;
}

// Open descriptors, each as "fd -> target" (the listing's own included, the same in every count).
std::vector<std::string> Descriptors()
{
    std::vector<std::string> fds;
    for (const std::string& strFd : Entries("/proc/self/fd"))
    {
        char target[256] = {};
        const ssize_t n = ::readlink(("/proc/self/fd/" + strFd).c_str(), target, sizeof(target) - 1);
        fds.push_back(strFd + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
    }
    return fds;
}

std::string Join(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// What the callbacks of the current cycle's instance told; never destroyed, so that nothing of the
// host's own goes away while a stray library thread might still call in.
struct CState
{
    std::mutex mutex;
    std::condition_variable changed;
    int nConnected = 0;
    int nReplies = 0;
};

CState& State()
{
    static CState* const s_pState = new CState;
    return *s_pState;
}

template <class F> void Change(F f)
{
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        f(State());
    }
    State().changed.notify_all();
}

void OnReceive(const void*, size_t, QuillonHandle)
{
    Change([](CState& s) { ++s.nReplies; });
}
void OnConnected(QuillonHandle)
{
    Change([](CState& s) { ++s.nConnected; });
}

bool WaitFor(int nConnected, int nReplies)
{
    std::unique_lock<std::mutex> lock(State().mutex);
    return State().changed.wait_for(
        lock, kWait, [&] { return State().nConnected >= nConnected && State().nReplies >= nReplies; });
}

struct CApi
{
    decltype(&::Start) pfnStart = nullptr;
    decltype(&::Connect) pfnConnect = nullptr;
    decltype(&::SendXMLMessage) pfnSend = nullptr;
    decltype(&::Stop) pfnStop = nullptr;
};

const char kMessage[] =
    "<Message version=\"1.0\">\n<Command>\n<Get item=\"plug-in\"/></Command>\n</Message>\n";
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 1;
    const char* szLibrary = argv[1];
    const char* szPort = argv[2];
    const int nCycles = std::atoi(argv[3]);

    // A thread of the host's own first: a runtime that starts a helper thread with the process's
    // first thread (a sanitizer's) has then done so before the figures are taken.
    std::thread([] {}).join();
    const std::vector<std::string> threadsBefore = RunningThreads();
    const std::vector<std::string> fdsBefore = Descriptors();

    void* pfnFirstStart = nullptr;
    for (int nCycle = 0; nCycle < nCycles; ++nCycle)
    {
        void* pLibrary = ::dlopen(szLibrary, RTLD_NOW | RTLD_LOCAL);
        if (pLibrary == nullptr)
        {
            std::fprintf(stderr, "cycle %d: dlopen: %s\n", nCycle, ::dlerror());
            return 2;
        }
        CApi api;
        if (!Find(pLibrary, "Start", api.pfnStart) || !Find(pLibrary, "Connect", api.pfnConnect) ||
            !Find(pLibrary, "SendXMLMessage", api.pfnSend) || !Find(pLibrary, "Stop", api.pfnStop))
            return 2;
        void* const pfnStart = reinterpret_cast<void*>(api.pfnStart);
        if (nCycle == 0)
            pfnFirstStart = pfnStart;
        else if (pfnStart != pfnFirstStart)
        {
            std::fprintf(stderr, "cycle %d: dlopen gave another image (Start at %p, first at %p)\n", nCycle,
                         pfnStart, pfnFirstStart);
            return 4;
        }

        Change([](CState& s) { s.nConnected = s.nReplies = 0; });
        const QuillonFormatC format{0, 1, 1, 0};
        QuillonHandle handle =
            api.pfnStart(&OnReceive, &OnConnected, nullptr, nullptr, "user", "secret", &format);
        if (handle == nullptr)
        {
            std::fprintf(stderr, "cycle %d: Start failed\n", nCycle);
            return 2;
        }
        api.pfnConnect("127.0.0.1", szPort, handle);
        if (!WaitFor(1, 0))
        {
            std::fprintf(stderr, "cycle %d: not logged on within %lld s\n", nCycle,
                         static_cast<long long>(kWait.count()));
            return 2;
        }
        api.pfnSend(kMessage, sizeof(kMessage) - 1, handle);
        if (!WaitFor(1, 1))
        {
            std::fprintf(stderr, "cycle %d: no reply within %lld s\n", nCycle,
                         static_cast<long long>(kWait.count()));
            return 2;
        }
        api.pfnStop(handle);

        const std::vector<std::string> threadsAfter = RunningThreads();
        const std::vector<std::string> fdsAfter = Descriptors();
        if (threadsAfter.size() != threadsBefore.size() || fdsAfter.size() != fdsBefore.size())
        {
            std::fprintf(stderr,
                         "cycle %d: right after Stop the process holds %zu threads and %zu descriptors, "
                         "%zu and %zu before the library was loaded\n"
                         "  threads before: %s\n  threads now:    %s\n"
                         "  descriptors before: %s\n  descriptors now:    %s\n",
                         nCycle, threadsAfter.size(), fdsAfter.size(), threadsBefore.size(), fdsBefore.size(),
                         Join(threadsBefore).c_str(), Join(threadsAfter).c_str(), Join(fdsBefore).c_str(),
                         Join(fdsAfter).c_str());
            return 3;
        }

        bool bUnmapped = false;
        if (!Unload(pLibrary, szLibrary, nCycle, bUnmapped))
            return 2;
        if (bUnmapped)
        {
            std::fprintf(stderr, "cycle %d: dlclose took the library out of the address space\n", nCycle);
            return 4;
        }
    }
    std::printf("%d cycles; every dlclose left the library loaded, every dlopen gave the same image\n",
                nCycles);
    return 0;
}
