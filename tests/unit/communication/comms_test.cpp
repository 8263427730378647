// The communications manager: its worker's three hooks, Start/Stop/RequestStop in every state,
// a new Start while a link lives, and the process-wide start-up and shut-down.
#include "communication/comms.h"
#include "transport_support.h"

#include "support/testdecoder.h"

#include <gtest/gtest.h>

#include <thread>

using namespace transport_test;

namespace
{
// A manager whose hooks record themselves; Run can be held until a stop request.
class CHookComms : public CComms
{
public:
    CHookComms() : CComms(1) {}
    ~CHookComms() override { Stop(); }

    CConnection* GetConnection() override { return nullptr; }
    void LinkClosed(CConnection*, bool&) override {}

    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    std::atomic<bool> m_bHoldRun{false};
    std::atomic<bool> m_bOnCallerThread{false};
    std::thread::id m_caller = std::this_thread::get_id();

protected:
    // Worker thread.
    void Begin() override
    {
        m_bOnCallerThread = std::this_thread::get_id() == m_caller;
        Record("begin " + m_strHost + ":" + m_strPort);
    }
    // Worker thread; waits for a stop request while held, at most the long bound.
    void Run() override
    {
        Record("run");
        if (m_bHoldRun)
            qtest::WaitUntil([this] { return !m_thread.KeepRunning(); });
    }
    // Worker thread.
    void End() override { Record("end"); }

private:
    void Record(const std::string& str)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(str);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

TEST(CComms, ManagerNeverStartedStopsAndGoesQuietly)
{
    CHookComms comms;
    EXPECT_TRUE(comms.IsStopped());
    comms.RequestStop();
    comms.Stop();
    EXPECT_TRUE(comms.IsStopped());
    EXPECT_TRUE(comms.Calls().empty());
}

TEST(CComms, WorkerRunsBeginRunEndEvenAfterAnEarlierStopRequest)
{
    CHookComms comms;
    comms.RequestStop();
    comms.Start("host", "1");
    ASSERT_TRUE(qtest::WaitUntil([&] { return comms.IsStopped(); }));
    EXPECT_EQ(comms.Calls(), (std::vector<std::string>{"begin host:1", "run", "end"}));
    EXPECT_FALSE(comms.m_bOnCallerThread.load());
}

TEST(CComms, StartEndsTheEarlierWorkerBeforeTheNewOneBegins)
{
    CHookComms comms;
    comms.m_bHoldRun = true;
    comms.Start("a", "1");
    ASSERT_TRUE(qtest::WaitUntil([&] { return comms.Calls().size() == 2; }));
    EXPECT_FALSE(comms.IsStopped());

    comms.Start("b", "2");
    ASSERT_TRUE(qtest::WaitUntil([&] { return comms.Calls().size() == 5; }));
    EXPECT_EQ(comms.Calls(), (std::vector<std::string>{"begin a:1", "run", "end", "begin b:2", "run"}));
    comms.Stop();
    EXPECT_TRUE(comms.IsStopped());
    EXPECT_EQ(comms.Calls().back(), "end");
}

class CCommsLinkTest : public CTimingFixture
{
};

TEST_F(CCommsLinkTest, StartWhileALinkLivesReturnsAfterThatLinkHasEnded)
{
    qtest::DecoderOptions options;
    options.mode = qtest::Mode::RawFrames;
    options.bScriptXml = false;
    qtest::CTestDecoder first(options);
    qtest::CTestDecoder second(options);
    CTestClientComms comms;
    comms.Start("127.0.0.1", std::to_string(first.Port()));
    ASSERT_TRUE(comms.m_connection.WaitForEvent("connected"));

    comms.Start("127.0.0.1", std::to_string(second.Port()));
    // The old link's last notifications came before Start returned.
    EXPECT_EQ(comms.m_connection.CountOf("onlinkclosed"), 1u);
    EXPECT_TRUE(first.WaitForClientGone());
    ASSERT_TRUE(second.WaitForConnections(1));
    ASSERT_TRUE(comms.m_connection.WaitForEvent("connected", 2));
    EXPECT_EQ(first.ConnectionCount(), 1u);
    comms.Stop();
}

TEST(CCommsStartup, InitializeAndUninitializeWorkOncePerCycle)
{
    {
        CHookComms comms;
        EXPECT_TRUE(CComms::IsInitialized());
    }
    // The manager's destructor leaves the library started; only Uninitialize ends it.
    EXPECT_TRUE(CComms::IsInitialized());
    CComms::Uninitialize();
    EXPECT_FALSE(CComms::IsInitialized());
    CComms::Uninitialize();
    EXPECT_FALSE(CComms::IsInitialized());
    {
        CHookComms comms;
        EXPECT_TRUE(CComms::IsInitialized());
    }
    CComms::Initialize();
    EXPECT_TRUE(CComms::IsInitialized());
}

// Managers made and dropped on several threads at once, with shut-downs among them: the start-up
// lock keeps the flag and the work together (the thread sanitizer watches the rest).
TEST(CCommsStartup, ConcurrentStartUpsAndShutDownsStayConsistent)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < 50; ++i)
                {
                    CHookComms comms;
                    if ((i + t) % 7 == 0)
                        CComms::Uninitialize();
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    CComms::Initialize();
    EXPECT_TRUE(CComms::IsInitialized());
}
} // namespace
