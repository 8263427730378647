// A process that has run out of file descriptors: an instance cannot be created without the
// descriptors its stop needs, and a connection thread that cannot make a link (its socket and its
// wake-ups) waits for the next attempt instead of spinning, lets no connection reach the decoder
// meanwhile, comes up once descriptors are free, and still stops at once.
#include "communication/timing.h"
#include "integration/instance.h"
#include "integration/procfigures.h"
#include "quillon/quillonsource.h"
#include "support/testdecoder.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// The address build carries the undefined-behaviour sanitizer too.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUndefinedSanitizer = true;
#else
constexpr bool kUndefinedSanitizer = false;
#endif

namespace
{
using namespace qtest;
using Clock = std::chrono::steady_clock;

// Takes every free descriptor of the process but nLeaveFree: the soft limit is brought down to a
// little above the highest one open, and the rest below it are filled with copies of /dev/null.
// Gives them all back and restores the limit when it goes.
class CDescriptorsTaken
{
public:
    explicit CDescriptorsTaken(std::size_t nLeaveFree = 0)
    {
        if (::getrlimit(RLIMIT_NOFILE, &m_limit) != 0)
            return;
        int nNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nNull < 0)
            return;
        m_fds.push_back(nNull);
        rlimit lowered = m_limit;
        lowered.rlim_cur = static_cast<rlim_t>(HighestOpen() + 64);
        if (lowered.rlim_cur > m_limit.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        m_bLowered = true;
        for (int i = 0; i < 1 << 16; ++i)
        {
            int fd = ::fcntl(nNull, F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
            {
                m_bFull = errno == EMFILE;
                break;
            }
            m_fds.push_back(fd);
        }
        if (m_bFull && m_fds.size() > nLeaveFree)
        {
            for (std::size_t i = 0; i < nLeaveFree; ++i)
            {
                ::close(m_fds.back());
                m_fds.pop_back();
            }
        }
        else
            m_bFull = false;
    }
    ~CDescriptorsTaken() { GiveBack(); }
    CDescriptorsTaken(const CDescriptorsTaken&) = delete;
    CDescriptorsTaken& operator=(const CDescriptorsTaken&) = delete;

    // True when exactly the descriptors asked to be left free are.
    bool Full() const { return m_bFull; }
    void GiveBack()
    {
        for (int fd : m_fds)
            ::close(fd);
        m_fds.clear();
        if (m_bLowered)
            ::setrlimit(RLIMIT_NOFILE, &m_limit);
        m_bLowered = false;
        m_bFull = false;
    }

private:
    static int HighestOpen()
    {
        int nHighest = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
             it.increment(error))
            nHighest = std::max(nHighest, std::atoi(it->path().filename().c_str()));
        return nHighest;
    }

    rlimit m_limit{};
    std::vector<int> m_fds;
    bool m_bLowered = false;
    bool m_bFull = false;
};

double ProcessCpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU the whole process uses while the test thread sleeps through a window. Nothing of the test
// runs meanwhile, and the decoder has no connection to serve: what is used is the library's.
double CpuOverWindow(std::chrono::milliseconds window)
{
    double dBefore = ProcessCpuSeconds();
    std::this_thread::sleep_for(window);
    return ProcessCpuSeconds() - dBefore;
}

// The process's figures once a runtime that starts a helper thread with the process's first thread
// (the thread sanitizer's) has done so.
ProcessFigures SettledFigures()
{
    std::thread([] {}).join();
    return TakeFigures();
}

// A thread that spins gets a share of a core even on a machine loaded several times over; a
// thread that sleeps between attempts uses next to nothing.
constexpr std::chrono::milliseconds kWindow{3000};
constexpr double kMostCpuOfASleeper = 0.5;

class DescriptorsFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (kUndefinedSanitizer)
            GTEST_SKIP() << "the undefined-behaviour sanitizer's vptr check probes memory through a pipe "
                            "whenever it meets a type anew, and with no descriptor left it reports every "
                            "such object, of the library and of the test alike, as of the wrong type";
    }
    void TearDown() override { quillon_timing::ResetTimingsForTest(); }

    // dWaitSeconds: how often the pause looks at the stop flag when nothing wakes it.
    static void SetConnectPause(double dSeconds, double dWaitSeconds = 1.0)
    {
        quillon_timing::CTimings timings = quillon_timing::DEFAULT_TIMINGS;
        timings.dConnectPauseSeconds = dSeconds;
        timings.dPauseWaitSeconds = dWaitSeconds;
        quillon_timing::SetTimingsForTest(timings);
    }
};

class Descriptors : public DescriptorsFixture, public ::testing::WithParamInterface<Api>
{
};

TEST_P(Descriptors, ConnectWithoutDescriptorsSleepsAndComesUpOnceSomeAreFree)
{
    SetConnectPause(1.0);
    DecoderOptions options;
    options.bScriptXml = false;
    CTestDecoder decoder(options);
    auto pInstance = MakeInstance(GetParam());
    ASSERT_TRUE(pInstance->Valid());
    {
        CDescriptorsTaken taken;
        ASSERT_TRUE(taken.Full());
        pInstance->Connect("127.0.0.1", std::to_string(decoder.Port()));
        EXPECT_LT(CpuOverWindow(kWindow), kMostCpuOfASleeper);
        EXPECT_EQ(pInstance->m_rec.Count("connected"), 0u);
    }
    // The attempts were not counted as failed connects: the next one simply succeeds.
    ASSERT_TRUE(pInstance->m_rec.WaitCount("connected", 1));
    pInstance->Free();
    EXPECT_EQ(pInstance->m_rec.Kinds(), (std::vector<std::string>{"connected", "disconnected"}));
    EXPECT_EQ(CQuillonSource::LiveInstances(), 0);
}

TEST_P(Descriptors, StopEndsTheWaitForDescriptorsAtOnce)
{
    // The pause is far longer than the test may take, and it looks at the stop flag only every two
    // minutes: a stop that the wake-up did not end at once would wait past the bound below.
    SetConnectPause(600.0, 120.0);
    const ProcessFigures before = SettledFigures();
    auto pInstance = MakeInstance(GetParam());
    ASSERT_TRUE(pInstance->Valid());
    CDescriptorsTaken taken;
    ASSERT_TRUE(taken.Full());
    pInstance->Connect("127.0.0.1", "9");
    EXPECT_LT(CpuOverWindow(kWindow), kMostCpuOfASleeper);
    Clock::time_point start = Clock::now();
    pInstance->Free();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    taken.GiveBack();
    EXPECT_TRUE(pInstance->m_rec.Kinds().empty());
    EXPECT_TRUE(WaitUntil([&] { return TaskCount() == before.nTasks; })) << TaskCount() << " threads";
    EXPECT_EQ(DescriptorCount(), before.nDescriptors);
}

TEST_P(Descriptors, StartWithoutDescriptorsGivesNoInstanceAndLeavesNothing)
{
    const ProcessFigures before = SettledFigures();
    {
        CDescriptorsTaken taken;
        ASSERT_TRUE(taken.Full());
        auto pInstance = MakeInstance(GetParam());
        EXPECT_FALSE(pInstance->Valid());
        EXPECT_EQ(CQuillonSource::LiveInstances(), 0);
    }
    EXPECT_EQ(TaskCount(), before.nTasks);
    EXPECT_EQ(DescriptorCount(), before.nDescriptors);
    // Once descriptors are back, instances are made as ever.
    auto pInstance = MakeInstance(GetParam());
    EXPECT_TRUE(pInstance->Valid());
}

INSTANTIATE_TEST_SUITE_P(Api, Descriptors, ::testing::Values(Api::C, Api::Cpp),
                         [](const ::testing::TestParamInfo<Api>& info) { return ApiName(info.param); });

struct ShortCase
{
    Api api;
    // Fewer than the three a link needs: its socket and its two wake-ups.
    std::size_t nFree;
};

void PrintTo(const ShortCase& c, std::ostream* os)
{
    *os << ApiName(c.api) << ' ' << c.nFree << " free";
}

class DescriptorsShortOfALink : public DescriptorsFixture, public ::testing::WithParamInterface<ShortCase>
{
};

// With a descriptor or two free a socket could be made and connected, but not the link's wake-ups.
// The connection thread waits as with none free: no connection reaches the decoder (it would take
// them all once it has descriptors again, each ending before the log-on), the host hears nothing,
// and the link comes up once descriptors are back.
TEST_P(DescriptorsShortOfALink, NoConnectionUntilDescriptorsAreBack)
{
    // The window holds one pause of the fixed five seconds, and with the short pause here more
    // attempts than the ten after which counted ones would end in the timeout.
    constexpr std::chrono::milliseconds kShortWindow{6000};
    SetConnectPause(0.25);
    DecoderOptions options;
    options.bScriptXml = false;
    CTestDecoder decoder(options);
    auto pInstance = MakeInstance(GetParam().api);
    ASSERT_TRUE(pInstance->Valid());
    {
        CDescriptorsTaken taken(GetParam().nFree);
        ASSERT_TRUE(taken.Full());
        pInstance->Connect("127.0.0.1", std::to_string(decoder.Port()));
        EXPECT_LT(CpuOverWindow(kShortWindow), kMostCpuOfASleeper);
        EXPECT_TRUE(pInstance->m_rec.Kinds().empty());
    }
    ASSERT_TRUE(decoder.WaitForHandshakes(1));
    ASSERT_TRUE(pInstance->m_rec.WaitCount("connected", 1));
    EXPECT_EQ(decoder.ConnectionCount(), 1u);
    pInstance->Free();
    EXPECT_EQ(pInstance->m_rec.Kinds(), (std::vector<std::string>{"connected", "disconnected"}));
    EXPECT_EQ(CQuillonSource::LiveInstances(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorsShortOfALink,
                         ::testing::Values(ShortCase{Api::C, 1}, ShortCase{Api::C, 2}, ShortCase{Api::Cpp, 1},
                                           ShortCase{Api::Cpp, 2}),
                         [](const ::testing::TestParamInfo<ShortCase>& info) {
                             return std::string(ApiName(info.param.api)) + "_" +
                                    std::to_string(info.param.nFree) + "Free";
                         });
} // namespace
