// A host with a thread that ends inside or right after a call into the library, run as a child by
// threadendhost_test:
//
//   threadendhost MODE API PORT      API c or cpp; PORT the test decoder's, which echoes XML
//
// MODE says what the host's thread T does (T is never a library thread):
//   exit-in-reply   sends before the log-on; the host's callback gets the "not connected" reply on
//                   T and ends T there with pthread_exit
//   cancel-in-reply sends before the log-on; the callback cancels T inside the reply and then
//                   reaches a cancellation point
//   send            sends before the log-on with a cancellation pending; the callback reaches a
//                   cancellation point inside the reply
//   connect         connects the idle instance with a cancellation pending
//   disconnect      disconnects the logged-on instance with a cancellation pending
//   stop            stops (releases) the logged-on instance with a cancellation pending
//   cancel-in-stop  stops (releases) the logged-on instance; the disconnected notification, which
//                   comes on the link thread while T is inside the stop, cancels T
//
// What must hold: the process lives; T ends and is joined, with pthread_exit's value or with
// PTHREAD_CANCELED; every call T made returned before a cancellation ended T, and the cancellation
// did end T at its first cancellation point after the call; where T left the instance alive, the
// main thread logs it on, exchanges a message with the decoder and stops it; the process then has
// the threads it had before the instance was created. Status 0 when all of that held; 2 when the
// host could not set itself up; 3 when T did not end as it should; 4 when the instance did not work
// afterwards; 5 when threads were left. Standard error says what was wrong.
#include <quillon/quillon.h>
#include <quillon/quilloncpp.h>

#include <dirent.h>
#include <pthread.h>

#include "sanitizerkind.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef QTEST_ASAN
extern "C" void __asan_handle_no_return();
#endif

namespace
{
constexpr std::chrono::seconds kWait{30};
void* const kExitValue = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x5e7));
void* const kReturnedValue = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x2e7));

enum class Mode
{
    ExitInReply,
    CancelInReply,
    Send,
    Connect,
    Disconnect,
    Stop,
    CancelInStop,
};

struct CModeName
{
    const char* szName;
    Mode mode;
};
constexpr CModeName kModes[] = {
    {"exit-in-reply", Mode::ExitInReply},
    {"cancel-in-reply", Mode::CancelInReply},
    {"send", Mode::Send},
    {"connect", Mode::Connect},
    {"disconnect", Mode::Disconnect},
    {"stop", Mode::Stop},
    {"cancel-in-stop", Mode::CancelInStop},
};

Mode g_mode = Mode::Send;
std::string g_strPort;

// What the notifications tell.
std::mutex g_mutex;
std::condition_variable g_changed;
int g_nConnected = 0;
int g_nDisconnected = 0;
int g_nRepliesOnT = 0;
std::vector<std::string> g_received;

// Set on T only, so a callback knows it runs there.
thread_local bool t_bOnT = false;
std::atomic<pthread_t> g_t{};
// Set by T after its call has returned.
std::atomic<bool> g_bReturned{false};
// Disconnected notifications that had come when T's stop returned.
std::atomic<int> g_nDisconnectedAtStop{-1};

// The process's threads that still run code. A joined thread is gone for pthread_join a moment
// before the kernel has taken it out of the task list; by then it is inside the kernel's exit (flag
// PF_EXITING, 0x4, in its stat line) and is not counted.
std::size_t RunningThreads()
{
    std::size_t n = 0;
    DIR* pDir = ::opendir("/proc/self/task");
    if (pDir == nullptr)
        return 0;
    while (dirent* pEntry = ::readdir(pDir))
    {
        if (pEntry->d_name[0] == '.')
            continue;
        std::ifstream stat(std::string("/proc/self/task/") + pEntry->d_name + "/stat");
        std::string strStat((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t nClose = strStat.rfind(')');
        if (nClose == std::string::npos)
            continue; // ended while being read
        // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
        const char* p = strStat.c_str() + nClose + 1;
        for (int i = 0; i < 6 && p != nullptr; ++i)
            p = std::strchr(p + 1, ' ');
        if (p != nullptr && (std::strtoul(p + 1, nullptr, 10) & 0x4) == 0)
            ++n;
    }
    ::closedir(pDir);
    return n;
}

template <class Pred> bool WaitFor(Pred pred)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, kWait, pred);
}

void Received(const void* data, std::size_t length)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_received.emplace_back(static_cast<const char*>(data), length);
        if (t_bOnT)
            ++g_nRepliesOnT;
        g_changed.notify_all();
    }
    if (!t_bOnT)
        return;
    // Only the "not connected" reply comes on T, inside T's SendXMLMessage.
    if (g_mode == Mode::ExitInReply)
        ::pthread_exit(kExitValue);
    if (g_mode == Mode::CancelInReply)
        ::pthread_cancel(::pthread_self());
    // The call is not over yet: this point must not act on the cancellation.
    ::pthread_testcancel();
}

void Connected()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_nConnected;
    g_changed.notify_all();
}

void Disconnected()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_nDisconnected;
        g_changed.notify_all();
    }
    // This runs on the link thread while T waits in the stop for it.
    const pthread_t t = g_t.load();
    if (g_mode == Mode::CancelInStop && t != pthread_t{})
        ::pthread_cancel(t);
}

// One instance behind either interface.
class CApi
{
public:
    virtual ~CApi() = default;
    virtual bool Create() = 0;
    virtual void Connect() = 0;
    virtual void Disconnect() = 0;
    virtual void Send(const std::string& strXml) = 0;
    virtual void Free() = 0;
};

class CApiC final : public CApi
{
public:
    bool Create() override
    {
        const QuillonFormatC format{0, 1, 1, 0};
        m_handle = ::Start(&OnReceive, &OnConnected, &OnDisconnected, nullptr, "user", "secret", &format);
        return m_handle != nullptr;
    }
    void Connect() override { ::Connect("127.0.0.1", g_strPort.c_str(), m_handle); }
    void Disconnect() override { ::Disconnect(m_handle); }
    void Send(const std::string& strXml) override
    {
        ::SendXMLMessage(strXml.data(), strXml.size(), m_handle);
    }
    void Free() override { ::Stop(m_handle); }

private:
    static void OnReceive(const void* data, size_t length, QuillonHandle) { Received(data, length); }
    static void OnConnected(QuillonHandle) { Connected(); }
    static void OnDisconnected(QuillonHandle) { Disconnected(); }

    QuillonHandle m_handle = nullptr;
};

class CApiCpp final : public CApi
{
public:
    bool Create() override
    {
        const QuillonFormat format{false, true, 1, 0};
        m_pInstance = CreateQuillonInstance(&m_sink, "user", "secret", &format);
        return m_pInstance != nullptr;
    }
    void Connect() override { m_pInstance->Connect("127.0.0.1", g_strPort.c_str()); }
    void Disconnect() override { m_pInstance->Disconnect(); }
    void Send(const std::string& strXml) override
    {
        m_pInstance->SendXMLMessage(strXml.data(), strXml.size());
    }
    void Free() override { m_pInstance->Release(); }

private:
    class CSink final : public CQuillonSink
    {
    public:
        void OnReceive(const void* data, std::size_t length) override { Received(data, length); }
        void OnConnected() override { Connected(); }
        void OnDisconnected() override { Disconnected(); }
        void OnTimeout() override {}
    };

    CSink m_sink;
    CQuillon* m_pInstance = nullptr;
};

CApi* g_pApi = nullptr;

void* ThreadT(void*)
{
    t_bOnT = true;
    g_t.store(::pthread_self());
    const Mode mode = g_mode;
    if (mode != Mode::ExitInReply && mode != Mode::CancelInReply && mode != Mode::CancelInStop)
        ::pthread_cancel(::pthread_self());
    switch (mode)
    {
    case Mode::ExitInReply:
    case Mode::CancelInReply:
    case Mode::Send:
        g_pApi->Send("<before-log-on/>");
        break;
    case Mode::Connect:
        g_pApi->Connect();
        break;
    case Mode::Disconnect:
        g_pApi->Disconnect();
        break;
    case Mode::Stop:
    case Mode::CancelInStop:
        g_pApi->Free();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_nDisconnectedAtStop.store(g_nDisconnected);
        }
        break;
    }
    g_bReturned.store(true);
#ifdef QTEST_ASAN
    // The address sanitizer does not see a cancellation unwind the stack: the poisoned guard zones
    // of this frame would stay behind, and its runtime reports them as overflows when it tidies up
    // after the thread has ended. Whatever the library does, so this thread's frames are cleared
    // first, as the sanitizer itself does before a call that does not return.
    __asan_handle_no_return();
#endif
    ::pthread_testcancel();
    return kReturnedValue;
}

bool LogOn(int nConnected)
{
    if (!WaitFor([&] { return g_nConnected >= nConnected; }))
    {
        std::fprintf(stderr, "no log-on %d\n", nConnected);
        return false;
    }
    return true;
}

bool Exchange(const std::string& strXml)
{
    g_pApi->Send(strXml);
    if (!WaitFor([&] { return std::find(g_received.begin(), g_received.end(), strXml) != g_received.end(); }))
    {
        std::fprintf(stderr, "no echo of %s\n", strXml.c_str());
        return false;
    }
    return true;
}

int Run()
{
    // A thread of the host's own first: a runtime that starts a helper thread with the process's
    // first thread (a sanitizer's) has then done so before the figures are taken.
    std::thread([] {}).join();
    const std::size_t nThreadsBefore = RunningThreads();
    if (!g_pApi->Create())
    {
        std::fprintf(stderr, "no instance\n");
        return 2;
    }
    const bool bLoggedOnFirst =
        g_mode == Mode::Disconnect || g_mode == Mode::Stop || g_mode == Mode::CancelInStop;
    if (bLoggedOnFirst)
    {
        g_pApi->Connect();
        if (!LogOn(1) || !Exchange("<first/>"))
            return 2;
    }

    pthread_t t{};
    if (::pthread_create(&t, nullptr, &ThreadT, nullptr) != 0)
    {
        std::fprintf(stderr, "no thread\n");
        return 2;
    }
    void* pResult = nullptr;
    if (::pthread_join(t, &pResult) != 0)
    {
        std::fprintf(stderr, "T could not be joined\n");
        return 3;
    }
    const bool bExit = g_mode == Mode::ExitInReply;
    if (pResult != (bExit ? kExitValue : PTHREAD_CANCELED) || g_bReturned.load() == bExit)
    {
        std::fprintf(stderr, "T ended with %p (%s), its call %s\n", pResult,
                     pResult == PTHREAD_CANCELED ? "cancelled"
                     : pResult == kExitValue     ? "pthread_exit"
                                                 : "returned",
                     g_bReturned.load() ? "returned" : "did not return");
        return 3;
    }
    const bool bReply = bExit || g_mode == Mode::CancelInReply || g_mode == Mode::Send;
    if (bReply && g_nRepliesOnT != 1)
    {
        std::fprintf(stderr, "%d replies on T\n", g_nRepliesOnT);
        return 3;
    }

    if (g_mode == Mode::Stop || g_mode == Mode::CancelInStop)
    {
        if (g_nDisconnectedAtStop.load() != 1)
        {
            std::fprintf(stderr, "%d disconnected notifications when the stop returned\n",
                         g_nDisconnectedAtStop.load());
            return 3;
        }
    }
    else
    {
        // Still whole: this thread logs the instance on (T's Connect already did), exchanges a
        // message and stops it.
        int nLogOn = 1;
        if (g_mode == Mode::Disconnect)
        {
            if (!WaitFor([] { return g_nDisconnected == 1; }))
            {
                std::fprintf(stderr, "T's disconnect did not end the link\n");
                return 4;
            }
            nLogOn = 2;
        }
        if (g_mode != Mode::Connect)
            g_pApi->Connect();
        if (!LogOn(nLogOn) || !Exchange("<after/>"))
            return 4;
        g_pApi->Free();
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_nDisconnected != nLogOn)
        {
            std::fprintf(stderr, "%d disconnected notifications for %d links\n", g_nDisconnected, nLogOn);
            return 4;
        }
    }

    // Every thread of the instance has been joined when the stop returns.
    if (RunningThreads() != nThreadsBefore)
    {
        std::fprintf(stderr, "%zu threads, %zu before the instance\n", RunningThreads(), nThreadsBefore);
        return 5;
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 1;
    bool bKnown = false;
    for (const CModeName& mode : kModes)
        if (std::strcmp(argv[1], mode.szName) == 0)
        {
            g_mode = mode.mode;
            bKnown = true;
        }
    g_strPort = argv[3];
    CApiC apiC;
    CApiCpp apiCpp;
    if (!bKnown || (std::strcmp(argv[2], "c") != 0 && std::strcmp(argv[2], "cpp") != 0))
        return 1;
    g_pApi = std::strcmp(argv[2], "c") == 0 ? static_cast<CApi*>(&apiC) : &apiCpp;
    return Run();
}
