// Shared pieces of the transport tests: a connection that records its hooks, a client manager
// that records its notifications, a fixture that puts the fixed timings back after every test,
// and small helpers for loopback peers and message bodies.
#pragma once

#include "communication/baseclasses.h"
#include "communication/client.h"
#include "communication/link.h"
#include "communication/timing.h"

#include "support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace transport_test
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Seconds since t0, for lower bounds on how long something took.
inline double SecondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A body with every byte value, zeros included, that does not repeat with the frame size, so a
// piece out of place or a byte lost shows.
inline std::string Pattern(std::size_t nSize, unsigned nSeed = 1)
{
    std::string s(nSize, '\0');
    std::uint32_t x = 2463534242u ^ nSeed;
    for (std::size_t i = 0; i < nSize; ++i)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xFF);
    }
    return s;
}

// Timings for one test, with everything not named left at the fixed values.
inline quillon_timing::CTimings Timings(double dIdle, double dSilence, double dPause, double dAttempt = 20.0,
                                        double dProxyReply = 30.0, double dAbandon = 2.0)
{
    return quillon_timing::CTimings{dIdle, dSilence, dPause, dAttempt, dProxyReply, dAbandon};
}

// Every transport test shortens timings; the fixed ones must be back for the next test.
class CTimingFixture : public ::testing::Test
{
protected:
    void TearDown() override
    {
        quillon_timing::ResetTimingsForTest();
        quillon_timing::ResetIncomingMarksForTest();
    }
};

// A connection that records the hooks the link raises, in order, and the messages it is handed.
// Hooks run on the link's main thread (keep-alive questions on its receive thread); the test
// reads from its own thread, so everything goes through one mutex.
class CRecordingConnection : public CConnection
{
public:
    struct Received
    {
        DWORD nId;
        std::string strData;
    };

    ~CRecordingConnection() override = default;

    bool QueryFlag() override { return false; }
    void OnConnectRequested() override {}
    void OnConnected() override
    {
        Record("connected");
        std::function<void(CRecordingConnection&)> fn;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            fn = m_onConnected;
        }
        if (fn)
            fn(*this);
    }
    void OnDisconnected() override { Record("disconnected"); }
    void OnLinkClosed() override { Record("onlinkclosed"); }
    void OnMessage(const CTransportMsg& msg) override
    {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            fn = m_onMessage;
        }
        if (fn)
            fn();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(Received{msg.m_nId, msg.m_strData});
        }
        m_cv.notify_all();
    }
    void OnLinkUp() override
    {
        Record("linkup");
        CConnection::OnLinkUp();
    }
    void OnLinkDown() override
    {
        Record("linkdown");
        CConnection::OnLinkDown();
    }
    bool WantsKeepAlive() override
    {
        if (!m_bKeepAlive.load())
            return false;
        // The receive thread writes the keep-alive next.
        ++m_nKeepAlivesAsked;
        return true;
    }

    // Runs on the link's main thread inside OnConnected, before the send thread starts.
    void SetOnConnected(std::function<void(CRecordingConnection&)> fn)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onConnected = std::move(fn);
    }

    // Runs on the link's main thread as each message arrives, before it is recorded: a host that
    // takes its time.
    void SetOnMessage(std::function<void()> fn)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onMessage = std::move(fn);
    }
    // What the messages waiting for the link's main thread hold, as the link counts it. Any thread.
    std::size_t IncomingBytes()
    {
        CLockedPtr<CMsgQueue> pMsgQue(m_queIncoming);
        std::size_t nBytes = 0;
        for (const CTransportMsg* pMsg : *pMsgQue)
            nBytes += CLink::QueuedBytes(*pMsg);
        return nBytes;
    }

    // Any thread.
    void Record(const std::string& strEvent)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(strEvent);
        }
        m_cv.notify_all();
    }
    void Send(DWORD nId, const std::string& strBody, int nPriority = 0)
    {
        SendMsg(CTransportMsg(nId, strBody.data(), strBody.size(), nPriority, false));
    }

    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::size_t MessageCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.size();
    }
    std::size_t CountOf(const std::string& strEvent)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<std::size_t>(std::count(m_events.begin(), m_events.end(), strEvent));
    }
    bool WaitForEvent(const std::string& strEvent, std::size_t nCount = 1,
                      milliseconds timeout = qtest::kWaitLong)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout,
                             [&] {
                                 return static_cast<std::size_t>(
                                            std::count(m_events.begin(), m_events.end(), strEvent)) >= nCount;
                             });
    }
    std::vector<Received> Messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    bool WaitForMessages(std::size_t n, milliseconds timeout = qtest::kWaitLong)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_received.size() >= n; });
    }

    std::atomic<bool> m_bKeepAlive{false};
    // Keep-alives the link was told to send.
    std::atomic<int> m_nKeepAlivesAsked{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
    std::vector<Received> m_received;
    std::function<void(CRecordingConnection&)> m_onConnected;
    std::function<void()> m_onMessage;
};

// The client manager with its three notifications recorded; every link serves one recording
// connection.
class CTestClientComms : public CClientComms
{
public:
    ~CTestClientComms() override { Stop(); }

    CConnection* GetConnection() override
    {
        ++m_nGetConnection;
        return &m_connection;
    }
    void LinkClosed(CConnection* pConnection, bool& bWasOnStack) override
    {
        EXPECT_EQ(pConnection, &m_connection);
        m_connection.Record("ownerlinkclosed");
        bWasOnStack = true;
    }
    void OnTimeout() override
    {
        m_connection.Record("timeout");
        ++m_nTimeouts;
    }

    // The worker has ended by itself (or was never started).
    bool WaitForWorkerEnd(milliseconds timeout = qtest::kWaitLong)
    {
        return qtest::WaitUntil([this] { return IsStopped(); }, timeout);
    }
    std::size_t LiveLinks()
    {
        CLockedPtr<CLinkList> pList(m_links);
        return pList->size();
    }

    CRecordingConnection m_connection;
    std::atomic<int> m_nGetConnection{0};
    std::atomic<int> m_nTimeouts{0};
};

// A loopback listener whose accept queue is full: the kernel drops further connection requests
// without an answer, as an address that does not answer would. Owns its descriptors.
class CSilentListener
{
public:
    CSilentListener()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof addr;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listen, 0) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
            return;
        m_nPort = ntohs(addr.sin_port);
        // One connection that is never accepted fills a queue of length 0.
        m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(m_filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            m_nPort = 0;
    }
    ~CSilentListener()
    {
        if (m_filler >= 0)
            ::close(m_filler);
        if (m_listen >= 0)
            ::close(m_listen);
    }
    CSilentListener(const CSilentListener&) = delete;
    CSilentListener& operator=(const CSilentListener&) = delete;

    std::uint16_t Port() const { return m_nPort; }

private:
    int m_listen = -1;
    int m_filler = -1;
    std::uint16_t m_nPort = 0;
};
} // namespace transport_test
