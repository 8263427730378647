/*
 * Runs a loopback SOCKS proxy for tests. An acceptor thread accepts clients and hands each one to
 * a session thread. That thread reads the version byte, negotiates SOCKS4/4a or SOCKS5, connects
 * to a loopback target when allowed and relays bytes. All threads share one CSocksShared: its
 * mutex guards the options and the session records, and every change to a record goes through
 * Update, which notifies the condition variable that the Wait methods sleep on. Blocking loops
 * poll in 50 ms steps and check bStop, and the destructor joins the acceptor before the remaining
 * workers.
 */
#include "socksproxy.h"

#include "netutil.h"

#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace qtest
{

namespace
{
// Poll and receive step. It bounds how long any thread takes to notice bStop.
constexpr std::chrono::milliseconds kStep{50};
// Each Read call gets this long to receive its bytes. It is also the bound given to each reply and
// to each relayed send.
constexpr std::chrono::milliseconds kNegotiationTimeout{30000};
// Limit on live session threads. Further clients wait unaccepted in the listen backlog.
constexpr size_t kMaxSessions = 16;
constexpr size_t kMaxText = 1024;      // longest USERID or host name the proxy reads
constexpr size_t kMaxRecorded = 65536; // request bytes kept per session
constexpr size_t kRelayChunk = 65536;

// Port in network byte order, high byte first: 1080 (0x0438) gives the bytes 04 38.
std::string Port2(uint16_t nPort)
{
    return std::string{static_cast<char>(nPort >> 8), static_cast<char>(nPort & 0xFF)};
}
} // namespace

// State shared by the proxy object, the acceptor and every session thread. The proxy owns it
// through a shared_ptr.
class CSocksShared
{
public:
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    SocksOptions options;
    // One record per accepted client, in accept order. Session n sits at index n - 1, and records
    // are never removed.
    std::vector<SocksSession> sessions;

    CFd listenFd;
    uint16_t nPort = 0;
    std::atomic<bool> bStop{false};
    // Lets the destructor cut the acceptor's poll short.
    CWakePipe wake;

    struct Worker
    {
        std::thread thread;
        // Set once the worker's Run has returned, so the acceptor can join the thread without
        // blocking.
        std::shared_ptr<std::atomic<bool>> pDone;
    };
    // Touched by the acceptor thread and, after it has been joined, by the destructor.
    std::list<Worker> workers;
    std::thread acceptor;

    // Applies f to session n's record and wakes the waiters. Takes the lock.
    template <class F> void Update(size_t nSession, F f)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // nSession counts from 1, matching SocksSession::nSession.
            f(sessions[nSession - 1]);
        }
        // Notifies after the lock is released, so woken waiters can take it at once.
        cv.notify_all();
    }
};

namespace
{

// One client of the proxy, on its own thread.
class CSocksSession
{
public:
    CSocksSession(CSocksShared& shared, size_t nSession, CFd fd, SocksOptions options)
        : m_shared(shared), m_nSession(nSession), m_client(std::move(fd)), m_options(std::move(options))
    {
    }

    // Session thread.
    void Run()
    {
        std::string first;
        // A failed Read has already recorded its error, so nothing more is needed here.
        if (Read(1, first))
        {
            if (first[0] == 4)
                Socks4();
            else if (first[0] == 5)
                Socks5();
            else
                Fail("unknown version");
        }
        // Runs on every path, so WaitForSessionEnd sees the end even after a failed negotiation.
        m_shared.Update(m_nSession, [](SocksSession& s) { s.bActive = false; });
    }

private:
    // Appends exactly n bytes to out, receiving in 50 ms steps so that a stop is noticed. Each
    // call has its own 30 s deadline. With n equal to 0 it returns true at once. The bytes read
    // are also appended to the session's strRequest.
    bool Read(size_t n, std::string& out)
    {
        auto deadline = std::chrono::steady_clock::now() + kNegotiationTimeout;
        size_t nStart = out.size();
        while (out.size() < nStart + n)
        {
            if (m_shared.bStop.load() || std::chrono::steady_clock::now() >= deadline)
                return Fail("no request in time");
            IoResult r = RecvSome(m_client.Get(), out, nStart + n - out.size(), kStep);
            if (r == IoResult::Closed || r == IoResult::Failed)
                return Fail("client left during the request");
        }
        std::string bytes = out.substr(nStart);
        m_shared.Update(m_nSession,
                        [&](SocksSession& s)
                        {
                            // The size is checked before appending, so the record can pass
                            // kMaxRecorded by at most this read's bytes.
                            if (s.strRequest.size() < kMaxRecorded)
                                s.strRequest += bytes;
                        });
        return true;
    }

    // Chains failures: once bOk is false, no read is made and 0 comes back, so several bytes can
    // be read before a single check.
    uint8_t ReadByte(bool& bOk)
    {
        std::string b;
        bOk = bOk && Read(1, b);
        return bOk ? static_cast<uint8_t>(b[0]) : 0;
    }

    // Reads a NUL-terminated field one byte at a time, without storing the NUL. A 1025th byte
    // before the NUL fails the session.
    bool ReadUntilNul(std::string& out)
    {
        for (;;)
        {
            std::string b;
            if (!Read(1, b))
                return false;
            if (b[0] == '\0')
                return true;
            if (out.size() >= kMaxText)
                return Fail("text too long");
            out += b;
        }
    }

    // Keeps only the first error, so a later failure on the way out cannot hide the cause. It
    // always returns false, so callers can return its result directly.
    bool Fail(const char* error)
    {
        m_shared.Update(m_nSession,
                        [&](SocksSession& s)
                        {
                            if (s.strError.empty())
                                s.strError = error;
                        });
        return false;
    }

    bool Reply(std::string_view bytes)
    {
        return SendAll(m_client.Get(), bytes, kNegotiationTimeout, &m_shared.bStop) == IoResult::Ok;
    }

    // Keeps the client waiting until it leaves or the proxy stops.
    void Silence()
    {
        // Incoming bytes are thrown away. The loop ends on close, on error or on stop.
        for (;;)
        {
            if (m_shared.bStop.load())
                return;
            std::string sink;
            IoResult r = RecvSome(m_client.Get(), sink, 4096, kStep);
            if (r == IoResult::Closed || r == IoResult::Failed)
                return;
        }
    }

    // Session thread: the misbehaviours; true when the session is over.
    bool Misbehave(std::string_view refusal, std::string_view shortReply, std::string_view malformed)
    {
        // The caller supplies the three replies for its own protocol step. Grant reaches the
        // default case, and the caller carries on. Refuse, ShortReply and MalformedReply record an
        // error, while NeverAnswer records none.
        switch (m_options.mode)
        {
        case SocksMode::Refuse:
            Reply(refusal);
            Fail("refused");
            return true;
        case SocksMode::ShortReply:
            Reply(shortReply);
            Fail("short reply");
            return true;
        case SocksMode::MalformedReply:
            Reply(malformed);
            Fail("malformed reply");
            return true;
        case SocksMode::NeverAnswer:
            Silence();
            return true;
        default:
            return false;
        }
    }

    // Connects to the target when it is allowed; records the outcome.
    bool ConnectTarget(const std::string& host, uint16_t nPort)
    {
        std::string address = host == "localhost" ? "127.0.0.1" : host;
        if (m_options.nTargetPort)
        {
            address = "127.0.0.1";
            nPort = m_options.nTargetPort;
        }
        in_addr a{};
        if (::inet_pton(AF_INET, address.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
            return Fail("target not on loopback");
        m_target = ConnectLoopback(nPort, address.c_str());
        if (!m_target.Valid())
            return Fail("target refused");
        // bRelayed marks the target connection and is set before the grant reply is sent.
        m_shared.Update(m_nSession, [](SocksSession& s) { s.bRelayed = true; });
        return true;
    }

    void Socks4()
    {
        // Run has already read the version byte. These 7 bytes are CD, DSTPORT (high byte first)
        // and DSTIP.
        std::string head;
        if (!Read(7, head))
            return;
        auto nCommand = static_cast<uint8_t>(head[0]);
        uint16_t nPort =
            static_cast<uint16_t>(static_cast<uint8_t>(head[1]) << 8 | static_cast<uint8_t>(head[2]));
        const auto* ip = reinterpret_cast<const uint8_t*>(head.data() + 3);
        std::string userId;
        if (!ReadUntilNul(userId))
            return;
        // SOCKS4a signals a host name with DSTIP 0.0.0.x, where x is non-zero. The name follows
        // the USERID.
        bool b4a = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;
        std::string host;
        if (b4a)
        {
            if (!ReadUntilNul(host))
                return;
        }
        else
            host = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
                   std::to_string(ip[3]);
        m_shared.Update(m_nSession,
                        [&](SocksSession& s)
                        {
                            s.nVersion = 4;
                            s.bSocks4a = b4a;
                            s.strUserId = userId;
                            s.strHost = host;
                            s.nPort = nPort;
                        });
        // DSTPORT and DSTIP. Every SOCKS4 reply echoes them after VN 0 and the result code, making
        // 8 bytes.
        std::string tail = head.substr(1, 6);
        // The refusal uses code 5B. The short reply stops after 3 of the 8 bytes, and the
        // malformed one carries VN 4 instead of 0.
        if (Misbehave(std::string("\x00\x5B", 2) + tail, std::string("\x00\x5A\x00", 3),
                      std::string("\x04\x5A", 2) + tail))
            return;
        // Only CONNECT (1) is served. This refusal records no error unless ConnectTarget recorded
        // one.
        if (nCommand != 1 || !ConnectTarget(host, nPort))
        {
            Reply(std::string("\x00\x5B", 2) + tail);
            return;
        }
        // Set before the reply goes out, so it stays set even if sending the reply fails.
        m_shared.Update(m_nSession, [](SocksSession& s) { s.bGranted = true; });
        if (Reply(std::string("\x00\x5A", 2) + tail))
            Relay();
    }

    void Socks5()
    {
        bool bOk = true;
        // Run has already read version 5. NMETHODS comes next and then that many method bytes;
        // zero methods read nothing.
        uint8_t nMethods = ReadByte(bOk);
        std::string methods;
        if (!bOk || !Read(nMethods, methods))
            return;
        m_shared.Update(m_nSession,
                        [&](SocksSession& s)
                        {
                            s.nVersion = 5;
                            s.methods.assign(methods.begin(), methods.end());
                        });
        // Method-step misbehaviours: a refusal with FF, a lone version byte, or a reply with
        // version 4.
        if (m_options.socks5FailAt == Socks5Step::Method &&
            Misbehave(std::string("\x05\xFF", 2), std::string("\x05", 1), std::string("\x04\x02", 2)))
            return;
        // Only one method is acceptable. If the client did not list it, the answer is 05 FF.
        char wanted = m_options.socks5Auth == Socks5Auth::UserPassword ? '\x02' : '\x00';
        if (methods.find(wanted) == std::string::npos)
        {
            Reply(std::string("\x05\xFF", 2));
            Fail("no acceptable method");
            return;
        }
        // The method choice is sent before any sub-negotiation.
        if (!Reply(std::string("\x05", 1) + wanted))
            return;
        if (wanted == '\x02' && !UserPassword())
            return;

        std::string head;
        // These are VER, CMD, RSV and ATYP. Only CMD and ATYP are used.
        if (!Read(4, head))
            return;
        auto nCommand = static_cast<uint8_t>(head[1]);
        auto nType = static_cast<uint8_t>(head[3]);
        std::string host;
        std::string address;
        if (nType == 1)
        {
            if (!Read(4, address))
                return;
            const auto* ip = reinterpret_cast<const uint8_t*>(address.data());
            host = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
                   std::to_string(ip[3]);
        }
        else if (nType == 3)
        {
            // A domain name is a length byte followed by that many bytes, which become the host as
            // they are.
            uint8_t nLen = ReadByte(bOk);
            if (!bOk || !Read(nLen, host))
                return;
        }
        else if (nType == 4)
        {
            if (!Read(16, address))
                return;
            // The 16 address bytes are read but recorded only as this marker. ConnectTarget turns
            // the marker down unless nTargetPort is set.
            host = "[ipv6]";
        }
        else
        {
            Fail("unknown address type");
            // The error is recorded first, then reply 08 is sent with an all-zero IPv4 bound
            // address.
            Reply(std::string("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10));
            return;
        }
        std::string port;
        if (!Read(2, port))
            return;
        // DST.PORT, high byte first.
        uint16_t nPort =
            static_cast<uint16_t>(static_cast<uint8_t>(port[0]) << 8 | static_cast<uint8_t>(port[1]));
        m_shared.Update(m_nSession,
                        [&](SocksSession& s)
                        {
                            s.nAddressType = nType;
                            s.strHost = host;
                            s.nPort = nPort;
                        });
        // Built once and reused by every reply of this step.
        std::string bound = BoundAddress();
        // Connect-step misbehaviours: refusal 05, a 5-byte reply cut off inside BND.ADDR, or
        // version 4 in place of 5.
        if (m_options.socks5FailAt == Socks5Step::Connect &&
            Misbehave(std::string("\x05\x05\x00", 3) + bound, std::string("\x05\x00\x00\x01\x7F", 5),
                      std::string("\x04\x00\x00", 3) + bound))
            return;
        if (nCommand != 1 || !ConnectTarget(host, nPort))
        {
            Reply(std::string("\x05\x05\x00", 3) + bound);
            return;
        }
        m_shared.Update(m_nSession, [](SocksSession& s) { s.bGranted = true; });
        if (Reply(std::string("\x05\x00\x00", 3) + bound))
            Relay();
    }

    // RFC 1929 sub-negotiation: VER, ULEN, UNAME, PLEN, PASSWD. The credentials are recorded
    // before any check, so tests see them even when they are refused.
    bool UserPassword()
    {
        bool bOk = true;
        uint8_t nVersion = ReadByte(bOk);
        uint8_t nUser = ReadByte(bOk);
        std::string user;
        if (!bOk || !Read(nUser, user))
            return false;
        uint8_t nPass = ReadByte(bOk);
        std::string password;
        if (!bOk || !Read(nPass, password))
            return false;
        m_shared.Update(m_nSession,
                        [&](SocksSession& s)
                        {
                            s.strUser = user;
                            s.strPassword = password;
                        });
        // Auth-step misbehaviours. Returning false makes Socks5 stop after them.
        if (m_options.socks5FailAt == Socks5Step::Auth &&
            Misbehave(std::string("\x01\x01", 2), std::string("\x01", 1), std::string("\x05\x00", 2)))
            return false;
        // A sub-negotiation version other than 1 fails even when credentials are not checked.
        if (nVersion != 1 ||
            (m_options.bCheckCredentials && (user != m_options.strUser || password != m_options.strPassword)))
        {
            Reply(std::string("\x01\x01", 2));
            return Fail("authentication failed");
        }
        return Reply(std::string("\x01\x00", 2));
    }

    // ATYP, BND.ADDR and BND.PORT of a SOCKS5 reply.
    std::string BoundAddress() const
    {
        std::string out;
        if (m_options.nBindAddressType == 3)
            out = std::string("\x03\x09", 2) + "localhost";
        else if (m_options.nBindAddressType == 4)
            out = std::string("\x04", 1) + std::string(15, '\0') + '\x01';
        else
            out = std::string("\x01\x7F\x00\x00\x01", 5);
        return out + Port2(1080);
    }

    // Copies bytes both ways until one side ends or the proxy stops.
    void Relay()
    {
        // Each pass waits up to 50 ms for either side. A readable side is read without waiting,
        // and its bytes go to the other side. When either side ends, the relay ends for both.
        while (!m_shared.bStop.load())
        {
            pollfd fds[2] = {{m_client.Get(), POLLIN, 0}, {m_target.Get(), POLLIN, 0}};
            // An interrupted poll just starts another pass.
            if (::poll(fds, 2, static_cast<int>(kStep.count())) < 0 && errno != EINTR)
                return;
            for (int i = 0; i < 2; ++i)
            {
                if (!fds[i].revents)
                    continue;
                std::string bytes;
                IoResult r = RecvSome(fds[i].fd, bytes, kRelayChunk, std::chrono::milliseconds(0));
                if (r == IoResult::Closed || r == IoResult::Failed)
                    return;
                // Index 0 is the client, so its bytes go to the target, and the target's bytes go
                // to the client.
                int nTo = i == 0 ? m_target.Get() : m_client.Get();
                if (!bytes.empty() &&
                    SendAll(nTo, bytes, kNegotiationTimeout, &m_shared.bStop) != IoResult::Ok)
                    return;
            }
        }
    }

    CSocksShared& m_shared;
    size_t m_nSession;
    CFd m_client;
    CFd m_target;
    SocksOptions m_options;
};

// Acceptor thread: accepts clients and gives each a session thread.
void AcceptLoop(CSocksShared& shared)
{
    // Each pass first joins finished workers, so the count checked against kMaxSessions covers
    // only live ones.
    while (!shared.bStop.load())
    {
        pollfd fds[2] = {{shared.listenFd.Get(), POLLIN, 0}, {shared.wake.ReadFd(), POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(kStep.count())) < 0 && errno != EINTR)
            break;
        for (auto it = shared.workers.begin(); it != shared.workers.end();)
        {
            if (it->pDone->load())
            {
                it->thread.join();
                it = shared.workers.erase(it);
            }
            else
                ++it;
        }
        // At the limit the client is left in the backlog. poll keeps reporting it, and it is
        // accepted on a later pass once a worker has been reaped.
        if (!fds[0].revents || shared.bStop.load() || shared.workers.size() >= kMaxSessions)
            continue;
        CFd fd = AcceptOne(shared.listenFd.Get());
        if (!fd.Valid())
            continue;
        size_t nSession;
        SocksOptions options;
        {
            // The record is added before the session thread starts, so Session(n) and the waits
            // see it at once. The options are copied here, so SetOptions reaches only later
            // clients.
            std::lock_guard<std::mutex> lock(shared.mutex);
            nSession = shared.sessions.size() + 1;
            SocksSession record;
            record.nSession = nSession;
            shared.sessions.push_back(record);
            options = shared.options;
        }
        shared.cv.notify_all();
        auto pDone = std::make_shared<std::atomic<bool>>(false);
        // The thread's lambda holds the session through a shared_ptr, so the session outlives this
        // pass of the loop.
        auto pSession = std::make_shared<CSocksSession>(shared, nSession, std::move(fd), std::move(options));
        shared.workers.push_back({std::thread(
                                      [pSession, pDone]
                                      {
                                          pSession->Run();
                                          // Set after Run, whose last step marks the record
                                          // inactive, so a reaped worker always leaves a finished
                                          // record.
                                          pDone->store(true);
                                      }),
                                  pDone});
    }
}

} // namespace

CSocksProxy::CSocksProxy(SocksOptions options) : m_pShared(std::make_shared<CSocksShared>())
{
    m_pShared->options = std::move(options);
    // ListenLoopback is asked for port 0 and writes the port into nPort. If it fails, no acceptor
    // is started.
    m_pShared->listenFd = ListenLoopback(0, m_pShared->nPort);
    if (m_pShared->listenFd.Valid())
        m_pShared->acceptor = std::thread([pShared = m_pShared.get()] { AcceptLoop(*pShared); });
}

CSocksProxy::~CSocksProxy()
{
    // The stop flag is set before the wake, so the acceptor sees it as soon as its poll returns.
    // Sessions notice it within one 50 ms step.
    m_pShared->bStop.store(true);
    m_pShared->wake.Wake();
    if (m_pShared->acceptor.joinable())
        m_pShared->acceptor.join();
    // Only workers the acceptor had not reaped are left. The acceptor is already joined, so
    // nothing else touches the list now.
    for (auto& worker : m_pShared->workers)
        worker.thread.join();
}

bool CSocksProxy::IsListening() const
{
    return m_pShared->listenFd.Valid();
}
uint16_t CSocksProxy::Port() const
{
    return m_pShared->nPort;
}

void CSocksProxy::SetOptions(const SocksOptions& options)
{
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    m_pShared->options = options;
}

std::vector<SocksSession> CSocksProxy::Sessions() const
{
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    return m_pShared->sessions;
}

SocksSession CSocksProxy::Session(size_t nSession) const
{
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    if (nSession == 0 || nSession > m_pShared->sessions.size())
        return SocksSession();
    return m_pShared->sessions[nSession - 1];
}

bool CSocksProxy::WaitForSessions(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_pShared->mutex);
    // Counts every session ever accepted, finished ones included.
    return m_pShared->cv.wait_for(lock, timeout, [&] { return m_pShared->sessions.size() >= n; });
}

bool CSocksProxy::WaitForRequestBytes(size_t nSession, size_t nBytes, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_pShared->mutex);
    return m_pShared->cv.wait_for(lock, timeout,
                                  [&]
                                  {
                                      // An out-of-range session number keeps the wait false until
                                      // the time-out.
                                      return nSession >= 1 && nSession <= m_pShared->sessions.size() &&
                                             m_pShared->sessions[nSession - 1].strRequest.size() >= nBytes;
                                  });
}

bool CSocksProxy::WaitForSessionEnd(size_t nSession, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_pShared->mutex);
    return m_pShared->cv.wait_for(lock, timeout,
                                  [&]
                                  {
                                      return nSession >= 1 && nSession <= m_pShared->sessions.size() &&
                                             !m_pShared->sessions[nSession - 1].bActive;
                                  });
}

bool CSocksProxy::WaitFor(const std::function<bool(const std::vector<SocksSession>&)>& pred,
                          std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_pShared->mutex);
    // pred runs under the proxy's lock at each notification, so it must not call back into the
    // proxy.
    return m_pShared->cv.wait_for(lock, timeout, [&] { return pred(m_pShared->sessions); });
}

} // namespace qtest
