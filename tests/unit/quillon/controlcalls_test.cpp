// Control calls of one instance from many host threads at once, through both interfaces: any order
// is safe, and the instance still logs on and carries messages afterwards. Stopping or connecting
// an instance from inside its own notification is refused and leaves it whole.
#include "communication/timing.h"
#include "integration/instance.h"
#include "integration/procfigures.h"
#include "quillon/quillonsource.h"
#include "support/netutil.h"
#include "support/testdecoder.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{
using namespace qtest;

// A refused connect is followed by a short pause, so each Connect waits only briefly for the worker
// it replaces, and ten refused attempts end in the timeout at once.
template <class Param> class ShortPauses : public ::testing::TestWithParam<Param>
{
protected:
    void SetUp() override { quillon_timing::SetTimingsForTest({300.0, 600.0, 0.01, 20.0, 30.0, 2.0}); }
    void TearDown() override { quillon_timing::ResetTimingsForTest(); }
};

class ControlCalls : public ShortPauses<Api>
{
};

// A decoder that sends back every XML text it receives, and nothing of its own.
DecoderOptions EchoingDecoder()
{
    DecoderOptions options;
    options.bScriptXml = false;
    options.bEchoXml = true;
    return options;
}

TEST_P(ControlCalls, ConnectDisconnectAndSendFromManyThreadsAtOnce)
{
    CTestDecoder decoder(EchoingDecoder());
    // A port held bound without listening, so no test beside this one can take it: every attempt
    // is refused at once.
    uint16_t nClosedPort = 0;
    CFd refusing = RefusingLoopback(nClosedPort);
    ASSERT_TRUE(refusing.Valid());
    const std::string strClosedPort = std::to_string(nClosedPort);
    auto p = MakeInstance(GetParam());

    constexpr int kRounds = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < kRounds; ++i)
                    p->Connect("127.0.0.1", strClosedPort);
            });
    threads.emplace_back(
        [&]
        {
            for (int i = 0; i < kRounds; ++i)
            {
                p->Disconnect();
                p->Send("<x/>");
            }
        });
    for (auto& th : threads)
        th.join();

    // Nothing was ever connected: every send was answered with the error message.
    EXPECT_EQ(p->m_rec.Count("receive"), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(p->m_rec.Count("connected"), 0u);

    p->Connect("127.0.0.1", std::to_string(decoder.Port()));
    ASSERT_TRUE(p->m_rec.WaitCount("connected", 1));
    p->Send("<after/>");
    EXPECT_TRUE(p->m_rec.WaitReceived("<after/>"));
    p->Free();
    EXPECT_EQ(p->m_rec.Count("disconnected"), 1u);
    EXPECT_FALSE(p->m_rec.Overlapped());
}

// Disconnect from inside a notification while another host thread waits in Connect for the link
// that notifies: the waiting control call must not keep the notification from returning.
TEST_P(ControlCalls, DisconnectInsideANotificationWhileConnectWaits)
{
    DecoderOptions options;
    options.bScriptXml = false;
    CTestDecoder decoder(options);
    auto p = MakeInstance(GetParam());
    p->m_hook = [&](const std::string& strKind)
    {
        if (strKind == "disconnected")
        {
            p->Disconnect();
            p->Send("<x/>");
        }
    };
    const std::string strPort = std::to_string(decoder.Port());
    for (int i = 0; i < 3; ++i)
    {
        p->Connect("127.0.0.1", strPort);
        ASSERT_TRUE(p->m_rec.WaitCount("connected", static_cast<std::size_t>(i + 1)));
    }
    p->Free();
    EXPECT_EQ(p->m_rec.Count("disconnected"), 3u);
}

// Ends the test process when a watched call does not come back. A call that waits for the thread it
// runs on can never be joined or cleaned up after, so failing at once is all a test can do.
class CCallWatch
{
public:
    CCallWatch() : m_thread([this] { Watch(); }) {}
    ~CCallWatch()
    {
        Set(m_bOver);
        m_thread.join();
    }
    CCallWatch(const CCallWatch&) = delete;
    CCallWatch& operator=(const CCallWatch&) = delete;

    void Entered() { Set(m_bEntered); }
    void Returned() { Set(m_bReturned); }

private:
    void Set(bool& bFlag)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bFlag = true;
        }
        m_cv.notify_all();
    }
    void Watch()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, 4 * kWaitLong, [this] { return m_bEntered || m_bOver; }) || m_bOver)
            return;
        if (m_cv.wait_for(lock, kWaitLong, [this] { return m_bReturned || m_bOver; }))
            return;
        std::fprintf(stderr, "FAILED: the call made inside the notification did not return\n");
        std::fflush(stderr);
        std::_Exit(1);
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bEntered = false;
    bool m_bReturned = false;
    bool m_bOver = false;
    std::thread m_thread;
};

// Notifications nest: inside A's notification the host sends on B, which is not logged on, and B's
// error reply comes on the same thread. Ending A inside that reply is still refused; B, once its
// reply has returned, is another instance and ends as it would anywhere.
TEST_P(ControlCalls, EndingAnOuterInstanceInsideANestedNotificationIsRefused)
{
    CTestDecoder decoder(EchoingDecoder());
    CCallWatch watch;
    auto a = MakeInstance(GetParam());
    auto b = MakeInstance(GetParam());
    std::atomic<int> nLiveInsideB{-1};
    std::atomic<int> nLiveAfterB{-1};
    std::atomic<bool> bDone{false};
    b->m_hook = [&](const std::string& strKind)
    {
        if (strKind != "receive")
            return;
        watch.Entered();
        a->TryFree();
        watch.Returned();
        nLiveInsideB = CQuillonSource::LiveInstances();
    };
    a->m_hook = [&](const std::string& strKind)
    {
        if (strKind != "connected")
            return;
        b->Send("<ping/>");
        b->Free();
        nLiveAfterB = CQuillonSource::LiveInstances();
        bDone = true;
    };
    a->Connect("127.0.0.1", std::to_string(decoder.Port()));
    ASSERT_TRUE(WaitUntil([&] { return bDone.load(); }));
    EXPECT_EQ(nLiveInsideB.load(), 2);
    EXPECT_EQ(nLiveAfterB.load(), 1);
    EXPECT_EQ(b->m_rec.Count("receive"), 1u);

    a->Send("<after/>");
    EXPECT_TRUE(a->m_rec.WaitReceived("<after/>"));
    a->Free();
    EXPECT_EQ(CQuillonSource::LiveInstances(), 0);
    EXPECT_EQ(a->m_rec.Count("disconnected"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Apis, ControlCalls, ::testing::Values(Api::C, Api::Cpp),
                         [](const ::testing::TestParamInfo<Api>& info) { return ApiName(info.param); });

// The notification inside which the host makes the call.
enum class Inside
{
    Connected,
    DecoderMessage,
    DisconnectedByHost,
    DisconnectedByDecoder,
    Timeout, // while the host's thread connects again, waiting for the notifying thread
    NotConnectedReply,
};

// Stop or Release, or Connect.
enum class Call
{
    End,
    Connect,
};

const char* InsideName(Inside inside)
{
    switch (inside)
    {
    case Inside::Connected:
        return "Connected";
    case Inside::DecoderMessage:
        return "DecoderMessage";
    case Inside::DisconnectedByHost:
        return "DisconnectedByHost";
    case Inside::DisconnectedByDecoder:
        return "DisconnectedByDecoder";
    case Inside::Timeout:
        return "Timeout";
    case Inside::NotConnectedReply:
        return "NotConnectedReply";
    }
    return "?";
}

// The kind of notification each case waits for; the first one of that kind is the case's.
const char* TriggerKind(Inside inside)
{
    switch (inside)
    {
    case Inside::Connected:
        return "connected";
    case Inside::DisconnectedByHost:
    case Inside::DisconnectedByDecoder:
        return "disconnected";
    case Inside::Timeout:
        return "timeout";
    case Inside::DecoderMessage:
    case Inside::NotConnectedReply:
        break;
    }
    return "receive";
}

// True once some wake-up descriptor of the process has a signal pending, as the kernel reports the
// count of each eventfd.
bool AWakeUpIsSignalled()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
    {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError).string() != "anon_inode:[eventfd]")
            continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string strLine;
        while (std::getline(info, strLine))
        {
            const std::string strCount = "eventfd-count:";
            if (strLine.compare(0, strCount.size(), strCount) == 0)
            {
                std::size_t nAt = strLine.find_first_not_of(" \t", strCount.size());
                if (nAt != std::string::npos && strLine.find_first_not_of('0', nAt) != std::string::npos)
                    return true;
            }
        }
    }
    return false;
}

using RefusedCase = std::tuple<Inside, Call, Api>;

class RefusedInsideNotification : public ShortPauses<RefusedCase>
{
};

// The call returns, nothing is freed or started, the instance carries on as before, and the host
// ends it afterwards from its own thread with nothing of it left running.
TEST_P(RefusedInsideNotification, ReturnsAndLeavesTheInstanceWhole)
{
    const Inside inside = std::get<0>(GetParam());
    const Call call = std::get<1>(GetParam());
    CTestDecoder decoder(EchoingDecoder());
    uint16_t nClosedPort = 0;
    CFd refusing = RefusingLoopback(nClosedPort);
    ASSERT_TRUE(refusing.Valid());
    const std::string strPort = std::to_string(decoder.Port());
    CCallWatch watch;
    const ProcessFigures before = TakeFigures();

    auto p = MakeInstance(std::get<2>(GetParam()));
    const std::thread::id hostThread = std::this_thread::get_id();
    std::atomic<bool> bFired{false};
    std::atomic<bool> bReturned{false};
    std::atomic<bool> bOnHostThread{false};
    std::atomic<int> nLiveAfter{-1};
    std::atomic<bool> bNothingStarted{false};
    p->m_hook = [&](const std::string& strKind)
    {
        if (strKind != TriggerKind(inside) || bFired.exchange(true))
            return;
        bOnHostThread = std::this_thread::get_id() == hostThread;
        if (inside == Inside::Timeout)
        {
            // The timeout comes on the worker, which ends after it. Were the call made there not
            // refused, its wait for the worker would be this thread joining itself, which fails at
            // once; the interface swallows that, and nothing would show. So the host's thread
            // connects again meanwhile, and the call is made once that Connect holds the instance's
            // control lock and waits for this thread: it wakes the worker then, and the worker's
            // wake-up descriptor (the instance's only one while it has no link) shows the signal.
            // A call that waited for that lock would wait for ever.
            EXPECT_TRUE(WaitUntil(AWakeUpIsSignalled));
        }
        const std::size_t nThreads = ThreadCount();
        watch.Entered();
        if (call == Call::End)
            p->TryFree();
        else
            p->Connect("127.0.0.1", strPort);
        // Counted before the watch lets go: its own thread ends then.
        bNothingStarted = ThreadCount() <= nThreads;
        nLiveAfter = CQuillonSource::LiveInstances();
        watch.Returned();
        bReturned = true;
    };

    // Links the instance has logged on by the end: a lost one is replaced.
    std::size_t nLinks = 1;
    switch (inside)
    {
    case Inside::Connected:
        p->Connect("127.0.0.1", strPort);
        break;
    case Inside::DecoderMessage:
        p->Connect("127.0.0.1", strPort);
        ASSERT_TRUE(p->m_rec.WaitCount("connected", 1));
        p->Send("<ping/>");
        break;
    case Inside::DisconnectedByHost:
        p->Connect("127.0.0.1", strPort);
        ASSERT_TRUE(p->m_rec.WaitCount("connected", 1));
        p->Disconnect();
        nLinks = 2;
        break;
    case Inside::DisconnectedByDecoder:
        p->Connect("127.0.0.1", strPort);
        ASSERT_TRUE(p->m_rec.WaitCount("connected", 1));
        ASSERT_TRUE(decoder.Drop());
        nLinks = 2;
        break;
    case Inside::Timeout:
        p->Connect("127.0.0.1", std::to_string(nClosedPort));
        ASSERT_TRUE(WaitUntil([&] { return bFired.load(); }));
        // Waits for the notification to end, then connects to the decoder.
        p->Connect("127.0.0.1", strPort);
        break;
    case Inside::NotConnectedReply:
        p->Send("<ping/>");
        break;
    }
    ASSERT_TRUE(WaitUntil([&] { return bReturned.load(); }));
    EXPECT_EQ(bOnHostThread.load(), inside == Inside::NotConnectedReply);
    EXPECT_EQ(nLiveAfter.load(), 1);
    EXPECT_TRUE(bNothingStarted.load());

    // The instance still works: a link the host's Disconnect ended is made again by the host (after
    // the timeout it already has), one the decoder closed by the instance itself.
    if (inside == Inside::DisconnectedByHost || inside == Inside::NotConnectedReply)
        p->Connect("127.0.0.1", strPort);
    ASSERT_TRUE(p->m_rec.WaitCount("connected", nLinks));
    p->Send("<after/>");
    EXPECT_TRUE(p->m_rec.WaitReceived("<after/>"));

    p->Free();
    EXPECT_EQ(CQuillonSource::LiveInstances(), 0);
    EXPECT_EQ(p->m_rec.Count("connected"), nLinks);
    EXPECT_EQ(p->m_rec.Count("disconnected"), nLinks);
    EXPECT_EQ(p->m_rec.Count("timeout"), inside == Inside::Timeout ? 1u : 0u);
    EXPECT_FALSE(p->m_rec.Overlapped());
    EXPECT_TRUE(WaitUntil(
        [&] { return ThreadCount() <= before.nThreads && DescriptorCount() <= before.nDescriptors; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedInsideNotification,
                         ::testing::Combine(::testing::Values(Inside::Connected, Inside::DecoderMessage,
                                                              Inside::DisconnectedByHost,
                                                              Inside::DisconnectedByDecoder, Inside::Timeout,
                                                              Inside::NotConnectedReply),
                                            ::testing::Values(Call::End, Call::Connect),
                                            ::testing::Values(Api::C, Api::Cpp)),
                         [](const ::testing::TestParamInfo<RefusedCase>& info)
                         {
                             return std::string(InsideName(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) == Call::End ? "_StopOrRelease_" : "_Connect_") +
                                    ApiName(std::get<2>(info.param));
                         });
} // namespace
