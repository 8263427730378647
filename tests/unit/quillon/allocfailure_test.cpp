// Failed allocations: on the connection thread while a link is built and started, on a running
// link's threads, and while an instance is created. This program replaces the global operator new
// so that one chosen allocation on a watched thread fails; the instance must go on (reconnect and
// carry messages), and a failed creation must leave nothing behind.
#include "communication/timing.h"
#include "integration/recorder.h"
#include "quillon/quillon.h"
#include "quillon/quilloncpp.h"
#include "quillon/quillonsource.h"
#include "support/testdecoder.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>

namespace
{
// Allocations on a watched thread count down g_nFailAt; the one that brings it to zero fails.
thread_local bool t_bWatched = false;
std::atomic<long> g_nFailAt{0};
std::atomic<int> g_nFailed{0};
// Bytes handed out by operator new and not yet given back.
std::atomic<long long> g_nLiveBytes{0};

void* Allocate(std::size_t nSize)
{
    if (t_bWatched && g_nFailAt.load() > 0 && g_nFailAt.fetch_sub(1) == 1)
    {
        g_nFailed.fetch_add(1);
        throw std::bad_alloc();
    }
    void* p = std::malloc(nSize == 0 ? 1 : nSize);
    if (p == nullptr)
        throw std::bad_alloc();
    g_nLiveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)));
    return p;
}

void Free(void* p) noexcept
{
    if (p == nullptr)
        return;
    g_nLiveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}

void* AllocateOrNull(std::size_t nSize) noexcept
{
    try
    {
        return Allocate(nSize);
    }
    catch (...)
    {
        return nullptr;
    }
}
} // namespace

void* operator new(std::size_t nSize)
{
    return Allocate(nSize);
}
void* operator new[](std::size_t nSize)
{
    return Allocate(nSize);
}
void* operator new(std::size_t nSize, const std::nothrow_t&) noexcept
{
    return AllocateOrNull(nSize);
}
void* operator new[](std::size_t nSize, const std::nothrow_t&) noexcept
{
    return AllocateOrNull(nSize);
}
void operator delete(void* p) noexcept
{
    Free(p);
}
void operator delete[](void* p) noexcept
{
    Free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    Free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    Free(p);
}
// What a nothrow new-expression gives back when the constructor throws.
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    Free(p);
}

namespace
{
using namespace qtest;

// Fails the nth allocation from now on a watched thread; 0 fails none.
void FailAllocation(long n)
{
    g_nFailed.store(0);
    g_nFailAt.store(n);
}

enum class Watch
{
    ConnectionThread, // from the begin hook on: the link is built and its main thread started here
    LinkMainThread,   // from the connect request on: handshake and message dispatch
    ReceiveThread,    // from its first keep-alive question on: reads and reassembly
};

const std::string kPing = "<Ping/>";

// The instance with hooks that mark the thread to watch. Each new log-on sends kPing.
class CWatchedSource final : public CQuillonSource
{
public:
    CWatchedSource(Watch watch, CQuillonSink* pSink) : CQuillonSource(pSink, "", "", nullptr), m_watch(watch)
    {
    }
    ~CWatchedSource() override { CComms::Stop(); }

    std::atomic<int> m_nKeepAliveQuestions{0};

protected:
    void Begin() override
    {
        t_bWatched = m_watch == Watch::ConnectionThread;
        CQuillonSource::Begin();
    }
    void OnConnectRequested() override
    {
        t_bWatched = m_watch == Watch::LinkMainThread;
        CQuillonSource::OnConnectRequested();
    }
    void OnConnected() override
    {
        CQuillonSource::OnConnected();
        SendXMLMessage(kPing.data(), kPing.size());
    }
    bool WantsKeepAlive() override
    {
        t_bWatched = m_watch == Watch::ReceiveThread;
        m_nKeepAliveQuestions.fetch_add(1);
        return CQuillonSource::WantsKeepAlive();
    }

private:
    Watch m_watch;
};

// The failures are meant for the library: recording is never watched.
class CRecordingSink final : public CQuillonSink
{
public:
    void OnReceive(const void* data, std::size_t length) override { Add("receive", data, length); }
    void OnConnected() override { Add("connected"); }
    void OnDisconnected() override { Add("disconnected"); }
    void OnTimeout() override { Add("timeout"); }
    CRecorder m_rec;

private:
    void Add(const char* szKind, const void* data = nullptr, std::size_t length = 0)
    {
        const bool bWatched = t_bWatched;
        t_bWatched = false;
        m_rec.Add(szKind, data, length);
        t_bWatched = bWatched;
    }
};

DecoderOptions EchoingDecoder()
{
    DecoderOptions options;
    options.nFlags = 0x30;
    options.bScriptXml = false;
    options.bEchoXml = true;
    return options;
}

class AllocationFailure : public ::testing::Test
{
protected:
    // A failed attempt is retried after a short pause.
    void SetUp() override { quillon_timing::SetTimingsForTest({300.0, 600.0, 0.05, 20.0, 30.0, 2.0}); }
    void TearDown() override
    {
        FailAllocation(0);
        quillon_timing::ResetTimingsForTest();
    }

    // Echoes of kPing after the failure: the instance reconnected (if it had to) and carries
    // messages both ways.
    static std::size_t Echoes(const CRecorder& rec)
    {
        std::size_t n = 0;
        for (const Notification& e : rec.Events())
            if (e.strKind == "receive" && e.strData == kPing)
                ++n;
        return n;
    }
};

// Every allocation the connection thread makes for one attempt, failed in turn: building the link
// (its transformer and frame cutter), listing it, starting its main thread. Each failed attempt is
// given up like one whose thread cannot start, and the next attempt logs on.
TEST_F(AllocationFailure, OnTheConnectionThreadEachAttemptFailsAndTheNextLogsOn)
{
    CTestDecoder decoder(EchoingDecoder());
    const std::string strPort = std::to_string(decoder.Port());
    int nFired = 0;
    long n = 1;
    for (; n <= 60; ++n)
    {
        SCOPED_TRACE(n);
        CRecordingSink sink;
        CWatchedSource source(Watch::ConnectionThread, &sink);
        FailAllocation(n);
        source.Connect("127.0.0.1", strPort.c_str());
        ASSERT_TRUE(WaitUntil([&] { return Echoes(sink.m_rec) >= 1; }));
        // Only the attempt that failed is lost: the link that logged on is the first that ran.
        EXPECT_EQ(sink.m_rec.Count("connected"), 1u);
        EXPECT_EQ(sink.m_rec.Count("disconnected"), 0u);
        const bool bFired = g_nFailed.load() == 1;
        FailAllocation(0);
        if (!bFired)
            break;
        ++nFired;
    }
    // The sweep went past the last allocation of an attempt, and failed several before it.
    EXPECT_LE(n, 60);
    EXPECT_GE(nFired, 3);
}

// A failure inside a running link's main thread (during the log-on or while a message is handled)
// ends that link, or only drops the message whose body it was transforming; either way the
// instance goes on carrying messages.
TEST_F(AllocationFailure, OnTheLinkMainThreadTheInstanceGoesOnCarryingMessages)
{
    CTestDecoder decoder(EchoingDecoder());
    const std::string strPort = std::to_string(decoder.Port());
    for (long n : {1L, 2L, 3L, 5L, 8L, 13L, 21L})
    {
        SCOPED_TRACE(n);
        CRecordingSink sink;
        CWatchedSource source(Watch::LinkMainThread, &sink);
        FailAllocation(n);
        source.Connect("127.0.0.1", strPort.c_str());
        ASSERT_TRUE(WaitUntil([&] { return g_nFailed.load() == 1; }));
        // Sent after the failure, on the same link (a failed body transform only drops that body)
        // or on the next one; while no link is up a send gets the error message instead.
        bool bEchoed = false;
        for (int i = 0; i < 60 && !bEchoed; ++i)
        {
            const std::string strAfter = "<After n=\"" + std::to_string(i) + "\"/>";
            source.SendXMLMessage(strAfter.data(), strAfter.size());
            bEchoed = sink.m_rec.WaitReceived(strAfter, nullptr, std::chrono::milliseconds(1000));
        }
        EXPECT_TRUE(bEchoed);
        EXPECT_FALSE(sink.m_rec.Overlapped());
    }
}

// A failure on a running link's receive thread ends the link as a failed read would.
TEST_F(AllocationFailure, OnTheReceiveThreadTheLinkEndsAndTheInstanceReconnects)
{
    CTestDecoder decoder(EchoingDecoder());
    const std::string strPort = std::to_string(decoder.Port());
    int nFired = 0;
    long n = 1;
    for (; n <= 40; ++n)
    {
        SCOPED_TRACE(n);
        CRecordingSink sink;
        CWatchedSource source(Watch::ReceiveThread, &sink);
        source.Connect("127.0.0.1", strPort.c_str());
        ASSERT_TRUE(WaitUntil([&] { return Echoes(sink.m_rec) >= 1; }));
        // The receive thread asks after a few quiet polls; from then on it is watched.
        ASSERT_TRUE(WaitUntil([&] { return source.m_nKeepAliveQuestions.load() > 0; }));
        FailAllocation(n);
        ASSERT_TRUE(decoder.SendXml("<Message version=\"1.0\">\n<Spectrum/>\n</Message>\n"));
        // Every allocation the receive thread makes for a message comes before it is queued, so
        // once the host has it, no failure can come any more.
        ASSERT_TRUE(WaitUntil(
            [&]
            {
                Notification got;
                return g_nFailed.load() == 1 ||
                       sink.m_rec.WaitReceived("<Spectrum/>", &got, std::chrono::milliseconds(0));
            }));
        if (g_nFailed.load() == 0)
            break;
        ++nFired;
        ASSERT_TRUE(sink.m_rec.WaitCount("disconnected", 1));
        ASSERT_TRUE(WaitUntil([&] { return Echoes(sink.m_rec) >= 2; }));
    }
    // Every allocation of the message's way was failed once.
    EXPECT_LE(n, 40);
    EXPECT_GE(nFired, 2);
}

// Creation through either interface with each of its allocations failed in turn: it either fails
// (NULL) or succeeds whole, and once the instance is gone the heap and the live count are as they
// were.
TEST_F(AllocationFailure, FailedCreationLeavesNothingBehind)
{
    // Long texts, so that copying them allocates.
    const std::string strUser(40, 'u');
    const std::string strPassword(40, 'p');
    QuillonFormatC formatC{0, 1, 1, 0};
    QuillonFormat format{false, true, 1, 0};
    CRecordingSink sink;
    auto create = [&](bool bC) -> std::function<void()>
    {
        if (bC)
        {
            QuillonHandle h =
                Start(nullptr, nullptr, nullptr, nullptr, strUser.c_str(), strPassword.c_str(), &formatC);
            return h == nullptr ? std::function<void()>() : [h] { Stop(h); };
        }
        CQuillon* p = CreateQuillonInstance(&sink, strUser.c_str(), strPassword.c_str(), &format);
        return p == nullptr ? std::function<void()>() : [p] { p->Release(); };
    };
    for (bool bC : {true, false})
    {
        SCOPED_TRACE(bC ? "C" : "Cpp");
        // Things made once and kept for the process exist before anything is counted.
        create(bC)();
        int nFailedCreations = 0;
        long n = 1;
        for (; n <= 200; ++n)
        {
            SCOPED_TRACE(n);
            const long long nBytesBefore = g_nLiveBytes.load();
            FailAllocation(n);
            t_bWatched = true;
            std::function<void()> fnFree = create(bC);
            t_bWatched = false;
            const bool bFired = g_nFailed.load() == 1;
            FailAllocation(0);
            if (fnFree)
                EXPECT_EQ(CQuillonSource::LiveInstances(), 1);
            else
                ++nFailedCreations;
            if (fnFree)
                fnFree();
            fnFree = nullptr;
            EXPECT_EQ(CQuillonSource::LiveInstances(), 0);
            EXPECT_EQ(g_nLiveBytes.load(), nBytesBefore);
            if (!bFired)
                break;
        }
        EXPECT_LE(n, 200);
        EXPECT_GE(nFailedCreations, 2);
    }
}
} // namespace
