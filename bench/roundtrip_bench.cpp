// Round trip of a small XML message: through the C interface to the test decoder echoing on
// loopback, against a raw TCP ping-pong of the same size and against ZeroMQ REQ/REP, all in one
// run. Rounds interleave the contenders (in a rotating order) so that they share the machine's
// noise; every figure is the median over the rounds of that round's median or p99, and each ratio
// is taken within a round before its median is taken.
//
//   quillon-bench-roundtrip [--rounds=7] [--count=2000] [--size=200] [--warmup=500]
//                           [--baseline=<another libquillon.so.1>]
//                           [--only=<name part> [--repeat=1]]
#include "benchclient.h"
#include "benchutil.h"
#include "kernels.h"
#include "rawtcp.h"

#include "bodycodec.h"
#include "testdecoder.h"
#include "wire.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qbench;

namespace
{
constexpr auto kWaitLimit = std::chrono::seconds(30);

// One contender: runs n round trips and appends each one's nanoseconds; false on failure.
struct Contender
{
    std::string strName;
    std::function<bool(size_t, std::vector<double>*)> run;
};

// Per round: the round's median and p99 (microseconds), process CPU time and minor page faults
// per round trip.
struct RoundResult
{
    double dMedian = 0;
    double dP99 = 0;
    double dCpuPerTrip = 0;
    double dFaultsPerTrip = 0;
    double dLibraryFaultsPerTrip = 0; // in the library's threads alone
    double dLibraryCpuPerTrip = 0;    // ns of CPU in the library's threads alone
};

// One blocking round trip on a raw socket: writes strOut whole, reads exactly strReply's size back,
// and records the time it took when pRtts is given.
bool TimedExchange(int fd, const std::string& strOut, std::string& strReply, std::vector<double>* pRtts)
{
    const int64_t t0 = NowNs();
    if (!SendAll(fd, strOut.data(), strOut.size()) || !RecvExact(fd, &strReply[0], strReply.size()))
        return false;
    if (pRtts != nullptr)
        pRtts->push_back(static_cast<double>(NowNs() - t0));
    return true;
}

class CRawPingPong
{
public:
    explicit CRawPingPong(size_t nSize) : m_server(nSize), m_payload(XmlBody(nSize)), m_reply(nSize, '\0')
    {
        m_socket = ConnectLoopback(m_server.Port());
    }
    bool Run(size_t n, std::vector<double>* pRtts)
    {
        for (size_t i = 0; i < n; ++i)
        {
            if (!TimedExchange(m_socket.Get(), m_payload, m_reply, pRtts))
                return false;
        }
        return m_reply == m_payload;
    }

private:
    CRawEchoServer m_server;
    std::string m_payload;
    std::string m_reply;
    CSocket m_socket;
};

// The test decoder echoing framed XML from the first byte, without a log-on, recording little.
std::unique_ptr<qtest::CTestDecoder> MakeRawEchoDecoder()
{
    qtest::DecoderOptions options;
    options.mode = qtest::Mode::RawFrames;
    options.bEchoXml = true;
    options.bScriptXml = false;
    options.nMaxRecordedBytes = 1u << 20;
    return std::make_unique<qtest::CTestDecoder>(options);
}

// A raw client exchanging framed XML messages with the test decoder, which echoes without a
// handshake: the decoder's own share of every library round trip.
class CRawDecoderPingPong
{
public:
    explicit CRawDecoderPingPong(size_t nSize) : m_payload(XmlBody(nSize))
    {
        m_pDecoder = MakeRawEchoDecoder();
        m_socket = ConnectLoopback(m_pDecoder->Port());
        m_reply.resize(qtest::kHeaderSize + 4 + nSize);
    }
    ~CRawDecoderPingPong()
    {
        m_socket.Close();
        m_pDecoder.reset();
    }
    bool Run(size_t n, std::vector<double>* pRtts)
    {
        for (size_t i = 0; i < n; ++i)
        {
            const std::string frame = qtest::MessageFrames(m_nTransferId++, qtest::kMsgXml, m_payload);
            if (!TimedExchange(m_socket.Get(), frame, m_reply, pRtts))
                return false;
        }
        return m_reply.compare(qtest::kHeaderSize + 4, std::string::npos, m_payload) == 0;
    }

private:
    std::string m_payload;
    std::string m_reply;
    std::unique_ptr<qtest::CTestDecoder> m_pDecoder;
    CSocket m_socket;
    uint32_t m_nTransferId = 1;
};

// REQ/REP over TCP on loopback, each end with its own context (and so its own I/O thread), as two
// processes would have them.
class CZmqPingPong
{
public:
    explicit CZmqPingPong(size_t nSize) : m_payload(XmlBody(nSize)), m_reply(nSize + 64, '\0')
    {
        m_pServerContext = zmq_ctx_new();
        m_pClientContext = zmq_ctx_new();
        void* pRep = zmq_socket(m_pServerContext, ZMQ_REP);
        int nLinger = 0;
        zmq_setsockopt(pRep, ZMQ_LINGER, &nLinger, sizeof nLinger);
        char endpoint[256] = {};
        size_t nEndpoint = sizeof endpoint;
        if (zmq_bind(pRep, "tcp://127.0.0.1:*") != 0 ||
            zmq_getsockopt(pRep, ZMQ_LAST_ENDPOINT, endpoint, &nEndpoint) != 0)
        {
            zmq_close(pRep);
            return;
        }
        m_server = std::thread(
            [pRep, nSize]
            {
                std::vector<char> buffer(nSize + 64);
                for (;;)
                {
                    int n = zmq_recv(pRep, buffer.data(), buffer.size(), 0);
                    if (n < 0 || zmq_send(pRep, buffer.data(), static_cast<size_t>(n), 0) < 0)
                        break;
                }
                zmq_close(pRep);
            });
        m_pReq = zmq_socket(m_pClientContext, ZMQ_REQ);
        zmq_setsockopt(m_pReq, ZMQ_LINGER, &nLinger, sizeof nLinger);
        m_bOk = zmq_connect(m_pReq, endpoint) == 0;
    }
    ~CZmqPingPong()
    {
        if (m_pReq != nullptr)
            zmq_close(m_pReq);
        zmq_ctx_term(m_pClientContext);
        // Shutting the server's context down ends its blocking receive with ETERM.
        zmq_ctx_shutdown(m_pServerContext);
        if (m_server.joinable())
            m_server.join();
        zmq_ctx_term(m_pServerContext);
    }
    bool Run(size_t n, std::vector<double>* pRtts)
    {
        if (!m_bOk)
            return false;
        for (size_t i = 0; i < n; ++i)
        {
            const int64_t t0 = NowNs();
            if (zmq_send(m_pReq, m_payload.data(), m_payload.size(), 0) < 0)
                return false;
            int nReceived = zmq_recv(m_pReq, &m_reply[0], m_reply.size(), 0);
            const int64_t t1 = NowNs();
            if (nReceived != static_cast<int>(m_payload.size()) ||
                std::memcmp(m_reply.data(), m_payload.data(), m_payload.size()) != 0)
                return false;
            if (pRtts != nullptr)
                pRtts->push_back(static_cast<double>(t1 - t0));
        }
        return true;
    }

private:
    std::string m_payload;
    std::string m_reply;
    void* m_pServerContext = nullptr;
    void* m_pClientContext = nullptr;
    void* m_pReq = nullptr;
    std::thread m_server;
    bool m_bOk = false;
};

// An auto-reset event on a futex word (bit 0 signalled, the rest counts waiters): one wake-up call
// on the setter's side, one wait on the waiter's, the cheapest thread hand-off there is.
class CFutexEvent
{
public:
    void Signal()
    {
        if (m_nWord.fetch_or(1) >= 2)
            ::syscall(SYS_futex, reinterpret_cast<int*>(&m_nWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
                      0);
    }
    // Up to a second, like the link's waits.
    void Wait()
    {
        int nWord = m_nWord.load();
        for (int nTries = 0; nTries < 2;)
        {
            if ((nWord & 1) != 0)
            {
                if (m_nWord.compare_exchange_weak(nWord, nWord & ~1))
                    return;
                continue;
            }
            if (!m_nWord.compare_exchange_weak(nWord, nWord + 2))
                continue;
            const timespec second{1, 0};
            ::syscall(SYS_futex, reinterpret_cast<int*>(&m_nWord), FUTEX_WAIT_PRIVATE, nWord + 2, &second,
                      nullptr, 0);
            nWord = m_nWord.fetch_sub(2) - 2;
            ++nTries;
        }
    }

private:
    std::atomic<int> m_nWord{0};
};

// Two thread hand-offs and nothing else: this thread wakes a partner, which wakes it back.
class CHandoffPair
{
public:
    CHandoffPair()
    {
        m_partner = std::thread(
            [this]
            {
                for (;;)
                {
                    m_there.Wait();
                    if (m_bStop.load())
                        return;
                    if (m_bPending.exchange(false))
                        m_back.Signal();
                }
            });
    }
    ~CHandoffPair()
    {
        m_bStop.store(true);
        m_there.Signal();
        m_partner.join();
    }
    bool Run(size_t n, std::vector<double>* pRtts)
    {
        for (size_t i = 0; i < n; ++i)
        {
            const int64_t t0 = NowNs();
            m_bPending.store(true);
            m_there.Signal();
            // Waits of up to a second; a pass that comes back without the answer is a failure.
            m_back.Wait();
            if (m_bPending.load())
                return false;
            if (pRtts != nullptr)
                pRtts->push_back(static_cast<double>(NowNs() - t0));
        }
        return true;
    }

private:
    CFutexEvent m_there;
    CFutexEvent m_back;
    std::atomic<bool> m_bPending{false};
    std::atomic<bool> m_bStop{false};
    std::thread m_partner;
};

// The design's floor, built from plain parts: the library's thread structure with none of its
// code, talking to the same test decoder (echoing, without a handshake). A host call queues the
// message and wakes a send thread, which frames it and writes it; a receive thread reads the echo
// with the socket link's pattern (a poll of up to a second, then recv of at most 512 bytes),
// queues it and wakes a dispatch thread, which calls the "callback". Each wake-up is one futex
// call on each side, the cheapest hand-off there is. Driven from the callback, each round trip has
// the two hand-offs the design asks for and nothing else.
class CHandoffModel
{
public:
    explicit CHandoffModel(size_t nSize) : m_payload(XmlBody(nSize))
    {
        m_pDecoder = MakeRawEchoDecoder();
        m_socket = ConnectLoopback(m_pDecoder->Port());
        m_sendThread = std::thread([this] { SendLoop(); });
        m_receiveThread = std::thread([this] { ReceiveLoop(); });
        m_mainThread = std::thread([this] { MainLoop(); });
    }
    ~CHandoffModel()
    {
        m_bStop.store(true);
        m_outgoing.Signal();
        m_incoming.Signal();
        ::shutdown(m_socket.Get(), SHUT_RDWR);
        m_sendThread.join();
        m_receiveThread.join();
        m_mainThread.join();
        m_socket.Close();
        m_pDecoder.reset();
    }

    bool Run(size_t n, std::vector<double>* pRtts)
    {
        {
            std::lock_guard<std::mutex> lock(m_doneMutex);
            m_nTarget = n;
            m_nDone = 0;
            m_pRtts = pRtts;
            m_bFinished = false;
        }
        m_nSendTime = NowNs();
        m_outgoing.Push(m_payload);
        std::unique_lock<std::mutex> lock(m_doneMutex);
        return m_doneCv.wait_for(lock, kWaitLimit + std::chrono::milliseconds(n),
                                 [this] { return m_bFinished; }) &&
               !m_bMismatch;
    }

private:
    // A queue of messages with an auto-reset event, set after the queue's lock is released.
    class CQueue
    {
    public:
        void Push(const std::string& msg)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_messages.push_back(msg);
            }
            Signal();
        }
        bool Pop(std::string& msg, bool& bWasEmpty)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bool bTaken = !m_messages.empty();
            if (bTaken)
            {
                msg.swap(m_messages.front());
                m_messages.pop_front();
            }
            bWasEmpty = m_messages.empty();
            return bTaken;
        }
        void Signal() { m_event.Signal(); }
        void Wait() { m_event.Wait(); }

    private:
        std::mutex m_mutex;
        std::deque<std::string> m_messages;
        CFutexEvent m_event;
    };

    void SendLoop()
    {
        bool bWasEmpty = false;
        std::string msg;
        uint32_t nTransferId = 1;
        while (!m_bStop.load())
        {
            if (bWasEmpty)
                m_outgoing.Wait();
            if (!m_outgoing.Pop(msg, bWasEmpty))
                continue;
            const std::string frame = qtest::MessageFrames(nTransferId++, qtest::kMsgXml, msg);
            if (!SendAll(m_socket.Get(), frame.data(), frame.size()))
                return;
        }
    }
    void ReceiveLoop()
    {
        const size_t nFrame = qtest::kHeaderSize + 4 + m_payload.size();
        std::string accumulated;
        char buffer[512];
        while (!m_bStop.load())
        {
            pollfd pfd{m_socket.Get(), POLLIN, 0};
            if (::poll(&pfd, 1, 1000) != 1)
                continue;
            ssize_t n = ::recv(m_socket.Get(), buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            accumulated.append(buffer, static_cast<size_t>(n));
            while (accumulated.size() >= nFrame)
            {
                m_incoming.Push(accumulated.substr(qtest::kHeaderSize + 4, m_payload.size()));
                accumulated.erase(0, nFrame);
            }
        }
    }
    void MainLoop()
    {
        bool bWasEmpty = false;
        std::string msg;
        while (!m_bStop.load())
        {
            if (bWasEmpty)
                m_incoming.Wait();
            if (m_incoming.Pop(msg, bWasEmpty))
                OnCallback(msg);
        }
    }
    // The host's callback: note the time, send the next message from inside.
    void OnCallback(const std::string& msg)
    {
        const int64_t t = NowNs();
        if (msg != m_payload)
            m_bMismatch = true;
        std::unique_lock<std::mutex> lock(m_doneMutex);
        if (m_pRtts != nullptr)
            m_pRtts->push_back(static_cast<double>(t - m_nSendTime));
        if (++m_nDone < m_nTarget)
        {
            lock.unlock();
            m_nSendTime = NowNs();
            m_outgoing.Push(m_payload);
            return;
        }
        m_bFinished = true;
        lock.unlock();
        m_doneCv.notify_one();
    }

    std::string m_payload;
    std::unique_ptr<qtest::CTestDecoder> m_pDecoder;
    CSocket m_socket;
    CQueue m_outgoing;
    CQueue m_incoming;
    std::atomic<bool> m_bStop{false};
    std::thread m_sendThread;
    std::thread m_receiveThread;
    std::thread m_mainThread;

    std::mutex m_doneMutex;
    std::condition_variable m_doneCv;
    bool m_bFinished = false;
    size_t m_nTarget = 0;
    size_t m_nDone = 0;
    std::vector<double>* m_pRtts = nullptr;
    std::atomic<int64_t> m_nSendTime{0};
    std::atomic<bool> m_bMismatch{false};
};

// The library against an echoing test decoder. Two ways of waiting for the echo:
//  - from the callback: the receive callback notes the time and sends the next message itself,
//    so a round trip is the library's own path (host -> send thread -> decoder -> receive thread
//    -> dispatch thread -> callback);
//  - from a host thread: the host sends, blocks until the callback has signalled it, and takes
//    the time after waking up, as a host with its own request thread sees it.
class CLibraryPingPong : public IReceiver
{
public:
    CLibraryPingPong(size_t nSize, uint32_t nFlags, int nApi, CForeignThreads& foreign)
        : m_payload(XmlBody(nSize))
    {
        qtest::DecoderOptions options;
        options.nFlags = nFlags;
        options.bEchoXml = true;
        options.bScriptXml = false;
        options.nMaxRecordedBytes = 1u << 20; // the decoder's record stops growing early
        foreign.MarkStartedBy([&] { m_pDecoder = std::make_unique<qtest::CTestDecoder>(options); });
        m_pClient = std::make_unique<CBenchClient>(nApi);
        m_pClient->SetReceiver(this);
        m_pClient->Connect(m_pDecoder->Port());
        m_bOk = m_pClient->WaitConnected();
    }
    ~CLibraryPingPong() override
    {
        m_pClient.reset();
        m_pDecoder.reset();
    }

    bool RunFromCallback(size_t n, std::vector<double>* pRtts)
    {
        if (!m_bOk)
            return false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bCallbackDriven = true;
            m_nTarget = n;
            m_nDone = 0;
            m_pRtts = pRtts;
            m_bFinished = false;
        }
        m_nSendTime = NowNs();
        m_pClient->Send(m_payload.data(), m_payload.size());
        std::unique_lock<std::mutex> lock(m_mutex);
        bool bFinished =
            m_cv.wait_for(lock, kWaitLimit + std::chrono::milliseconds(n), [this] { return m_bFinished; });
        return bFinished && !m_bMismatch;
    }

    bool RunFromHostThread(size_t n, std::vector<double>* pRtts)
    {
        if (!m_bOk)
            return false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bCallbackDriven = false;
        }
        for (size_t i = 0; i < n; ++i)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_bFinished = false;
            }
            const int64_t t0 = NowNs();
            m_pClient->Send(m_payload.data(), m_payload.size());
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_cv.wait_for(lock, kWaitLimit, [this] { return m_bFinished; }))
                return false;
            const int64_t t1 = NowNs();
            if (pRtts != nullptr)
                pRtts->push_back(static_cast<double>(t1 - t0));
        }
        return !m_bMismatch;
    }

    // The key the decoder derived for this connection.
    std::string Key() const { return m_pDecoder->LastConnection().strKey; }

    // Link main thread.
    void OnMessage(const void* pData, size_t nLength) override
    {
        const int64_t t = NowNs();
        if (nLength != m_payload.size() || std::memcmp(pData, m_payload.data(), nLength) != 0)
            m_bMismatch = true;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_bCallbackDriven)
        {
            if (m_pRtts != nullptr)
                m_pRtts->push_back(static_cast<double>(t - m_nSendTime));
            if (++m_nDone < m_nTarget)
            {
                lock.unlock();
                m_nSendTime = NowNs();
                m_pClient->Send(m_payload.data(), m_payload.size());
                return;
            }
        }
        m_bFinished = true;
        lock.unlock();
        m_cv.notify_one();
    }

private:
    std::string m_payload;
    std::unique_ptr<qtest::CTestDecoder> m_pDecoder;
    std::unique_ptr<CBenchClient> m_pClient;
    bool m_bOk = false;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bCallbackDriven = false;
    bool m_bFinished = false;
    size_t m_nTarget = 0;
    size_t m_nDone = 0;
    std::vector<double>* m_pRtts = nullptr;
    // Written by whichever thread sends next; the sends and the callbacks alternate strictly.
    std::atomic<int64_t> m_nSendTime{0};
    std::atomic<bool> m_bMismatch{false};
};

// Median nanoseconds of fn over n calls.
double MedianNs(size_t n, const std::function<void()>& fn)
{
    std::vector<double> times;
    times.reserve(n);
    for (size_t i = 0; i < n; ++i)
    {
        const int64_t t0 = NowNs();
        fn();
        times.push_back(static_cast<double>(NowNs() - t0));
    }
    return Median(times);
}

std::string Us(double dNs)
{
    return Fixed(dNs / 1000.0, 1);
}
} // namespace

int main(int argc, char** argv)
{
    COptions options(argc, argv);
    const size_t nRounds = static_cast<size_t>(options.Int("rounds", 7));
    const size_t nCount = static_cast<size_t>(options.Int("count", 2000));
    const size_t nSize = static_cast<size_t>(options.Int("size", 200));
    const size_t nWarmup = static_cast<size_t>(options.Int("warmup", 500));
    const size_t nRepeat = static_cast<size_t>(options.Int("repeat", 1));

    CRawPingPong raw(nSize);
    CZmqPingPong zmq(nSize);
    CHandoffModel model(nSize);
    CHandoffPair handoffs;
    CRawDecoderPingPong rawDecoder(nSize);
    // Faults are also counted in the library's threads alone: every thread but the ones that run
    // now (the benchmark's and its peers') and the test decoders'.
    CForeignThreads foreign;
    foreign.MarkAllNow();
    std::vector<Contender> contenders = {
        {"raw TCP", [&](size_t n, std::vector<double>* p) { return raw.Run(n, p); }},
        {"ZeroMQ REQ/REP", [&](size_t n, std::vector<double>* p) { return zmq.Run(n, p); }},
        {"raw TCP to test decoder", [&](size_t n, std::vector<double>* p) { return rawDecoder.Run(n, p); }},
        {"two hand-offs, no I/O", [&](size_t n, std::vector<double>* p) { return handoffs.Run(n, p); }},
        {"design floor model", [&](size_t n, std::vector<double>* p) { return model.Run(n, p); }},
    };
    // --baseline=<path of another libquillon.so>: that build runs beside the linked one, in the
    // same rounds, under the name "baseline".
    const std::string strBaseline = options.Text("baseline", "");
    if (!strBaseline.empty() && !LoadBaselineApi(strBaseline.c_str()))
    {
        std::fprintf(stderr, "cannot load %s\n", strBaseline.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<CLibraryPingPong>> sessions;
    for (int nApi : {kLinkedApi, kBaselineApi})
    {
        if (nApi == kBaselineApi && !HasBaselineApi())
            continue;
        const std::string name = nApi == kLinkedApi ? "library" : "baseline";
        for (uint32_t nFlags : {0u, qtest::kFlagCompress | qtest::kFlagEncrypt})
        {
            sessions.push_back(std::make_unique<CLibraryPingPong>(nSize, nFlags, nApi, foreign));
            CLibraryPingPong* pSession = sessions.back().get();
            const std::string label = name + (nFlags != 0 ? " 0x30" : "");
            contenders.push_back({label + ", from callback", [pSession](size_t n, std::vector<double>* p)
                                  { return pSession->RunFromCallback(n, p); }});
            contenders.push_back({label + ", host thread", [pSession](size_t n, std::vector<double>* p)
                                  { return pSession->RunFromHostThread(n, p); }});
        }
    }
    CLibraryPingPong& secured = *sessions[1];

    // --only=<text> keeps the contenders whose names contain the text (for profiling one of them).
    const std::string strOnly = options.Text("only", "");
    if (!strOnly.empty())
    {
        for (size_t n = 0; n < nRepeat; ++n)
            for (Contender& c : contenders)
                if (c.strName.find(strOnly) != std::string::npos && !c.run(nCount, nullptr))
                    return 1;
        return 0;
    }

    for (Contender& c : contenders)
        if (!c.run(nWarmup, nullptr))
        {
            std::fprintf(stderr, "%s: warm-up failed\n", c.strName.c_str());
            return 1;
        }

    std::map<std::string, std::vector<RoundResult>> results;
    for (size_t r = 0; r < nRounds; ++r)
    {
        for (size_t k = 0; k < contenders.size(); ++k)
        {
            Contender& c = contenders[(k + r) % contenders.size()];
            std::vector<double> rtts;
            rtts.reserve(nCount);
            const std::map<int, ThreadCounters> threadsBefore = ReadThreadCounters();
            const Usage before = ReadUsage();
            if (!c.run(nCount, &rtts))
            {
                std::fprintf(stderr, "%s: round %zu failed\n", c.strName.c_str(), r);
                return 1;
            }
            const Usage after = ReadUsage();
            const std::map<int, ThreadCounters> threadsAfter = ReadThreadCounters();
            RoundResult result;
            result.dMedian = Quantile(rtts, 0.5);
            result.dP99 = Quantile(rtts, 0.99);
            result.dCpuPerTrip = (after.dCpuSeconds - before.dCpuSeconds) * 1e9 / static_cast<double>(nCount);
            result.dFaultsPerTrip =
                static_cast<double>(after.nMinorFaults - before.nMinorFaults) / static_cast<double>(nCount);
            const ThreadCounters library = foreign.Library(threadsBefore, threadsAfter);
            result.dLibraryFaultsPerTrip =
                static_cast<double>(library.nMinorFaults) / static_cast<double>(nCount);
            result.dLibraryCpuPerTrip = static_cast<double>(library.nCpuNs) / static_cast<double>(nCount);
            results[c.strName].push_back(result);
        }
    }

    // The transforms' own time per round trip with compression and encryption: the library
    // compresses and encrypts once and decrypts and decompresses once; the decoder does the same
    // with its own code.
    const std::string body = XmlBody(nSize);
    const std::string key = secured.Key();
    const uint32_t nId = qtest::kMsgXml;
    CKernels kernels;
    std::string wire;
    std::string plainText;
    kernels.Encode(wire, body, key, nId);
    const double dLibraryKernels = MedianNs(20000,
                                            [&]
                                            {
                                                kernels.Encode(wire, body, key, nId);
                                                kernels.Decode(plainText, wire, key, nId);
                                            });
    const double dDecoderKernels = MedianNs(20000,
                                            [&]
                                            {
                                                std::string w = qtest::EncodeBody(0x30, key, nId, body);
                                                (void)qtest::DecodeBody(0x30, key, nId, w);
                                            });
    std::string freshOut;
    std::string freshBack;
    const double dFreshZlib = MedianNs(20000,
                                       [&]
                                       {
                                           FreshCompress(freshOut, body);
                                           FreshDecompress(freshBack, freshOut);
                                       });
    if (plainText != body || freshBack != body)
    {
        std::fprintf(stderr, "kernel round trip failed\n");
        return 1;
    }

    auto median = [&](const std::string& name, double RoundResult::*field)
    {
        std::vector<double> v;
        for (const RoundResult& rr : results[name])
            v.push_back(rr.*field);
        return Median(v);
    };
    // Ratio of two contenders, taken round by round, then the median.
    auto ratio =
        [&](const std::string& a, const std::string& b, double RoundResult::*field, double dAddToB = 0)
    {
        std::vector<double> v;
        for (size_t r = 0; r < nRounds; ++r)
            v.push_back(results[a][r].*field / (results[b][r].*field + dAddToB));
        return Median(v);
    };

    std::printf("Round trip of a %zu-byte XML message on loopback: %zu rounds of %zu round trips each\n\n",
                nSize, nRounds, nCount);
    CTable table({"contender", "median us", "p99 us", "median/raw", "p99/raw", "median/ZeroMQ",
                  "median/model", "CPU us/trip", "lib CPU us/trip", "minflt/trip", "lib minflt/trip"});
    for (const Contender& c : contenders)
    {
        table.Row({c.strName, Us(median(c.strName, &RoundResult::dMedian)),
                   Us(median(c.strName, &RoundResult::dP99)),
                   Fixed(ratio(c.strName, "raw TCP", &RoundResult::dMedian), 2),
                   Fixed(ratio(c.strName, "raw TCP", &RoundResult::dP99), 2),
                   Fixed(ratio(c.strName, "ZeroMQ REQ/REP", &RoundResult::dMedian), 2),
                   Fixed(ratio(c.strName, "design floor model", &RoundResult::dMedian), 2),
                   Fixed(median(c.strName, &RoundResult::dCpuPerTrip) / 1000.0, 1),
                   Fixed(median(c.strName, &RoundResult::dLibraryCpuPerTrip) / 1000.0, 1),
                   Fixed(median(c.strName, &RoundResult::dFaultsPerTrip), 2),
                   Fixed(median(c.strName, &RoundResult::dLibraryFaultsPerTrip), 2)});
    }
    table.Print();

    const double dKernels = dLibraryKernels + dDecoderKernels;
    std::printf("\nTransforms per round trip with compression and encryption (median, one thread):\n");
    std::printf("  library side (Crypto++, reused zlib objects): %s us\n", Us(dLibraryKernels).c_str());
    std::printf("  decoder side (zlib + nettle):                 %s us\n", Us(dDecoderKernels).c_str());
    std::printf("  zlib with new objects per message (deflate + inflate): %s us\n", Us(dFreshZlib).c_str());
    std::printf(
        "  library 0x30 from callback / (raw + both sides' transforms):                 %s\n",
        Fixed(ratio("library 0x30, from callback", "raw TCP", &RoundResult::dMedian, dKernels), 2).c_str());
    std::printf(
        "  library 0x30 host thread / (raw + both sides' transforms):                   %s\n",
        Fixed(ratio("library 0x30, host thread", "raw TCP", &RoundResult::dMedian, dKernels), 2).c_str());
    std::printf(
        "  library 0x30 from callback / (design floor model + both sides' transforms):  %s\n",
        Fixed(ratio("library 0x30, from callback", "design floor model", &RoundResult::dMedian, dKernels), 2)
            .c_str());
    return 0;
}
