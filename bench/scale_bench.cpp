// Many instances in one process:
//  - 1,000 instances created through the C interface and left idle (never connected): memory per
//    instance (VmRSS, VmSize, heap in use) and threads, from /proc/self/status and mallinfo2;
//  - 100 instances connected to 100 test decoders and left idle: threads, memory, and the CPU
//    time and context switches the process spends per second of idling (getrusage).
// The decoders run in a child process forked before any thread exists, so that their own threads
// and polls do not count.
//
//   quillon-bench-scale [--idle=1000] [--connected=100] [--seconds=10]
#include "benchclient.h"
#include "benchutil.h"

#include "testdecoder.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qbench;

namespace
{
struct Figures
{
    long nRssKb = 0;
    long nVmKb = 0;
    long nThreads = 0;
    size_t nHeapBytes = 0;
};

Figures Take()
{
    Figures f;
    f.nRssKb = StatusField("VmRSS");
    f.nVmKb = StatusField("VmSize");
    f.nThreads = StatusField("Threads");
    f.nHeapBytes = mallinfo2().uordblks;
    return f;
}

// Child: serves nCount decoders and writes their ports (one uint16_t each) to fdOut, then waits
// until the parent closes fdIn.
int ServeDecoders(size_t nCount, int fdOut, int fdIn)
{
    std::vector<std::unique_ptr<qtest::CTestDecoder>> decoders;
    qtest::DecoderOptions options;
    options.bScriptXml = false;
    for (size_t i = 0; i < nCount; ++i)
    {
        decoders.push_back(std::make_unique<qtest::CTestDecoder>(options));
        const uint16_t nPort = decoders.back()->Port();
        if (::write(fdOut, &nPort, sizeof nPort) != sizeof nPort)
            return 1;
    }
    ::close(fdOut);
    char c;
    while (::read(fdIn, &c, 1) > 0)
    {
    }
    return 0;
}

std::string PerInstance(long nKb, size_t nInstances)
{
    return Fixed(static_cast<double>(nKb) * 1024.0 / static_cast<double>(nInstances), 0);
}
} // namespace

int main(int argc, char** argv)
{
    COptions options(argc, argv);
    const size_t nIdle = static_cast<size_t>(options.Int("idle", 1000));
    const size_t nConnected = static_cast<size_t>(options.Int("connected", 100));
    const long nSeconds = options.Int("seconds", 10);

    // The decoders' process, started while this one has a single thread.
    int toParent[2];
    int toChild[2];
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0)
        return 1;
    const pid_t child = ::fork();
    if (child < 0)
        return 1;
    if (child == 0)
    {
        ::close(toParent[0]);
        ::close(toChild[1]);
        ::_exit(ServeDecoders(nConnected, toParent[1], toChild[0]));
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    std::vector<uint16_t> ports(nConnected);
    for (uint16_t& nPort : ports)
        if (::read(toParent[0], &nPort, sizeof nPort) != sizeof nPort)
        {
            std::fprintf(stderr, "the decoders did not start\n");
            return 1;
        }

    // 1. Idle instances. One instance first, so that the library's one-time set-up is not
    //    counted per instance.
    auto pFirst = std::make_unique<CBenchClient>();
    const Figures before = Take();
    const int64_t t0 = NowNs();
    std::vector<std::unique_ptr<CBenchClient>> idle;
    for (size_t i = 0; i < nIdle; ++i)
    {
        idle.push_back(std::make_unique<CBenchClient>());
        if (!idle.back()->Valid())
        {
            std::fprintf(stderr, "instance %zu could not be created\n", i);
            return 1;
        }
    }
    const double dCreateUs = static_cast<double>(NowNs() - t0) / 1e3 / static_cast<double>(nIdle);
    const Figures withIdle = Take();
    const int64_t t1 = NowNs();
    idle.clear();
    const double dStopUs = static_cast<double>(NowNs() - t1) / 1e3 / static_cast<double>(nIdle);
    const Figures afterIdle = Take();

    std::printf("%zu idle instances (created, never connected)\n\n", nIdle);
    CTable idleTable({"figure", "before", "with instances", "per instance", "after Stop"});
    idleTable.Row({"VmRSS kB", std::to_string(before.nRssKb), std::to_string(withIdle.nRssKb),
                   PerInstance(withIdle.nRssKb - before.nRssKb, nIdle) + " B",
                   std::to_string(afterIdle.nRssKb)});
    idleTable.Row({"VmSize kB", std::to_string(before.nVmKb), std::to_string(withIdle.nVmKb),
                   PerInstance(withIdle.nVmKb - before.nVmKb, nIdle) + " B",
                   std::to_string(afterIdle.nVmKb)});
    idleTable.Row(
        {"heap in use kB", std::to_string(before.nHeapBytes / 1024),
         std::to_string(withIdle.nHeapBytes / 1024),
         Fixed(static_cast<double>(withIdle.nHeapBytes - before.nHeapBytes) / static_cast<double>(nIdle), 0) +
             " B",
         std::to_string(afterIdle.nHeapBytes / 1024)});
    idleTable.Row(
        {"threads", std::to_string(before.nThreads), std::to_string(withIdle.nThreads),
         Fixed(static_cast<double>(withIdle.nThreads - before.nThreads) / static_cast<double>(nIdle), 2),
         std::to_string(afterIdle.nThreads)});
    idleTable.Print();
    std::printf("Start: %s us per instance, Stop: %s us per instance\n\n", Fixed(dCreateUs, 1).c_str(),
                Fixed(dStopUs, 1).c_str());

    // 2. Connected idle instances.
    const Figures beforeConnected = Take();
    std::vector<std::unique_ptr<CBenchClient>> connected;
    for (size_t i = 0; i < nConnected; ++i)
    {
        connected.push_back(std::make_unique<CBenchClient>());
        connected.back()->Connect(ports[i]);
    }
    for (size_t i = 0; i < nConnected; ++i)
        if (!connected[i]->WaitConnected())
        {
            std::fprintf(stderr, "instance %zu did not log on\n", i);
            return 1;
        }
    // Let the log-ons' traffic settle before counting.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Figures withConnected = Take();
    const Usage u0 = ReadUsage();
    const int64_t tIdle = NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
    const Usage u1 = ReadUsage();
    const double dElapsed = static_cast<double>(NowNs() - tIdle) / 1e9;
    const double dCpuPerSecond = (u1.dCpuSeconds - u0.dCpuSeconds) / dElapsed;
    const double dSwitchesPerSecond = static_cast<double>(u1.nVoluntarySwitches + u1.nInvoluntarySwitches -
                                                          u0.nVoluntarySwitches - u0.nInvoluntarySwitches) /
                                      dElapsed;
    // Stop of a connected instance waits for its threads, which notice the request at their next
    // poll: a few are timed one by one, the rest stopped side by side to keep the run short.
    const size_t nTimed = std::min<size_t>(5, connected.size());
    const int64_t tStop = NowNs();
    for (size_t i = 0; i < nTimed; ++i)
        connected[i].reset();
    const double dConnectedStopMs = static_cast<double>(NowNs() - tStop) / 1e6 / static_cast<double>(nTimed);
    std::vector<std::thread> stoppers;
    for (size_t i = nTimed; i < connected.size(); ++i)
        stoppers.emplace_back([&, i] { connected[i].reset(); });
    for (std::thread& t : stoppers)
        t.join();
    connected.clear();
    const Figures afterConnected = Take();

    std::printf("%zu connected idle instances, measured over %s s\n\n", nConnected,
                Fixed(dElapsed, 1).c_str());
    CTable connectedTable({"figure", "before", "connected", "per instance", "after Stop"});
    connectedTable.Row({"threads", std::to_string(beforeConnected.nThreads),
                        std::to_string(withConnected.nThreads),
                        Fixed(static_cast<double>(withConnected.nThreads - beforeConnected.nThreads) /
                                  static_cast<double>(nConnected),
                              2),
                        std::to_string(afterConnected.nThreads)});
    connectedTable.Row({"VmRSS kB", std::to_string(beforeConnected.nRssKb),
                        std::to_string(withConnected.nRssKb),
                        PerInstance(withConnected.nRssKb - beforeConnected.nRssKb, nConnected) + " B",
                        std::to_string(afterConnected.nRssKb)});
    connectedTable.Row({"VmSize kB", std::to_string(beforeConnected.nVmKb),
                        std::to_string(withConnected.nVmKb),
                        PerInstance(withConnected.nVmKb - beforeConnected.nVmKb, nConnected) + " B",
                        std::to_string(afterConnected.nVmKb)});
    connectedTable.Print();
    std::printf("CPU while idle: %s ms per second for the process (%s%% of one core), %s us per second per "
                "instance\n",
                Fixed(dCpuPerSecond * 1e3, 2).c_str(), Fixed(dCpuPerSecond * 100.0, 2).c_str(),
                Fixed(dCpuPerSecond * 1e6 / static_cast<double>(nConnected), 1).c_str());
    std::printf("Context switches while idle: %s per second, %s per second per instance\n",
                Fixed(dSwitchesPerSecond, 0).c_str(),
                Fixed(dSwitchesPerSecond / static_cast<double>(nConnected), 2).c_str());
    std::printf("Stop of a connected instance: %s ms (mean of %zu, one after the other)\n",
                Fixed(dConnectedStopMs, 0).c_str(), nTimed);

    pFirst.reset();
    ::close(toChild[1]);
    int nStatus = 0;
    ::waitpid(child, &nStatus, 0);
    return 0;
}
