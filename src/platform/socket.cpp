/*
 * Wraps POSIX descriptors for IPv4 TCP and makes each long wait stoppable: a wait is cut into poll
 * slices, and between slices the caller's stop or abandon test and its time limit are checked.
 * PollOne is the one place that waits. It also polls the optional wake-up descriptor and reports a
 * signal as a time-out (0), so every loop goes back to its tests. ConnectWithLimit switches the
 * socket to non-blocking only for the attempt. SendAll keeps it blocking and asks for non-blocking
 * behaviour on each send call. The limits in SendEvery and RecvExact restart at each piece that
 * gets through, so they measure silence and not the whole transfer.
 */
#include "platform/socket.h"

#include "platform/ticks.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quillon_platform
{
namespace
{
// Elapsed seconds since nFrom; with the frequency of 1e9, a difference of 2,500,000,000 ticks
// gives 2.5.
double Seconds(std::int64_t nFrom)
{
    return static_cast<double>(QueryCounter() - nFrom) / static_cast<double>(CounterFrequency());
}

// poll is used in place of select: it has no limit on descriptor numbers. With a wake-up, its
// descriptor sits in the same poll, and a signal ends the wait as a time-out would (0) and is taken.
int PollOne(SOCKET s, short nEvents, int nMilliseconds, CWakeUp* pWake = nullptr)
{
    // Both entries are always passed; poll ignores a descriptor of -1, so without a wake-up
    // pfd[1].revents stays 0.
    pollfd pfd[2]{};
    pfd[0].fd = s;
    pfd[0].events = nEvents;
    pfd[1].fd = pWake != nullptr ? pWake->Descriptor() : -1;
    pfd[1].events = POLLIN;
    int n;
    do
        n = ::poll(pfd, 2, nMilliseconds);
    while (n < 0 && errno == EINTR);
    // When the wake-up and the socket are both ready, the wake-up wins and 0 is returned; poll
    // reports readiness for as long as it lasts, so the socket's readiness shows again on the next
    // poll.
    if (n > 0 && pWake != nullptr && pfd[1].revents != 0)
    {
        pWake->Take();
        return 0;
    }
    return n;
}

bool SetBlocking(SOCKET s, bool bBlocking)
{
    int nFlags = ::fcntl(s, F_GETFL, 0);
    if (nFlags < 0)
        return false;
    nFlags = bBlocking ? (nFlags & ~O_NONBLOCK) : (nFlags | O_NONBLOCK);
    return ::fcntl(s, F_SETFL, nFlags) == 0;
}
} // namespace

bool SocketsStartup()
{
    return true;
}

void SocketsCleanup() {}

SOCKET CreateTcpSocket()
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? INVALID_SOCKET : s;
}

void CloseSocket(SOCKET s)
{
    if (s != INVALID_SOCKET)
        ::close(s);
}

bool SetNoDelay(SOCKET s)
{
    int nVal = 1;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nVal, sizeof nVal) == 0;
}

DWORD InetAddr(const std::string& strText)
{
    return static_cast<DWORD>(::inet_addr(strText.c_str()));
}

bool ResolveHostIPv4(const std::string& strHost, DWORD& nIP)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    if (::getaddrinfo(strHost.c_str(), nullptr, &hints, &pResult) != 0 || pResult == nullptr)
        return false;
    bool bFound = false;
    for (addrinfo* p = pResult; p != nullptr; p = p->ai_next)
    {
        if (p->ai_family == AF_INET && p->ai_addr != nullptr)
        {
            nIP = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            bFound = true;
            break;
        }
    }
    ::freeaddrinfo(pResult);
    return bFound;
}

bool ConnectWithLimit(SOCKET s, DWORD nIP, std::uint16_t nPort, double dLimitSeconds,
                      const std::function<bool()>& bStop, CWakeUp* pWake)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    addr.sin_addr.s_addr = nIP;
    // Non-blocking so connect returns EINPROGRESS at once instead of blocking until the system's
    // own connect time-out.
    if (!SetBlocking(s, false))
        return false;
    bool bConnected = false;
    // A connect can succeed at once, as it may on loopback; no wait is needed then.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        bConnected = true;
    else if (errno == EINPROGRESS || errno == EINTR)
    {
        std::int64_t nStart = QueryCounter();
        // Both tests run before every slice, and the 1000 ms slice means bStop is looked at least
        // once a second.
        while (!bStop() && Seconds(nStart) < dLimitSeconds)
        {
            int n = PollOne(s, POLLOUT, 1000, pWake);
            if (n < 0)
                break;
            // 0 is a time-out or a taken wake-up; either way the loop goes back to bStop and the
            // limit.
            if (n == 0)
                continue;
            int nError = 0;
            socklen_t nLen = sizeof nError;
            // Writability alone does not mean success; SO_ERROR holds the outcome, so a refusal
            // such as ECONNREFUSED ends the attempt here without another try.
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &nError, &nLen) == 0 && nError == 0)
                bConnected = true;
            break;
        }
    }
    // Blocking is restored whatever the outcome, and a failure to restore it fails the call even
    // after a connection.
    return SetBlocking(s, true) && bConnected;
}

int WaitReadable(SOCKET s, DWORD nMilliseconds, CWakeUp* pWake)
{
    // INFINITE (0xFFFFFFFF) cast to int is -1, which poll takes as no limit.
    int n = PollOne(s, POLLIN, static_cast<int>(nMilliseconds), pWake);
    if (n < 0)
        return SOCKET_ERROR;
    return n > 0 ? 1 : 0;
}

int Recv(SOCKET s, char* pBuffer, int nLength)
{
    ssize_t n;
    do
        n = ::recv(s, pBuffer, static_cast<std::size_t>(nLength), 0);
    while (n < 0 && errno == EINTR);
    return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

namespace
{
// One write of SendAll; false when not every byte was written.
bool SendEvery(SOCKET s, const char* pData, std::size_t nLength, double dAbandonSeconds, double dWaitSeconds,
               const std::function<bool()>& bAbandon, const std::function<bool()>& bStopNow, CWakeUp* pWake,
               std::size_t& nWritten)
{
    // Keeps the slice within int range and at least 1 ms: 0.0005 s becomes 1 ms, and 5000 s is cut
    // to 3,600,000 ms.
    const int nWaitMs = static_cast<int>(std::clamp(dWaitSeconds * 1000.0, 1.0, 3600000.0));
    std::int64_t nLastProgress = QueryCounter();
    while (nWritten < nLength)
    {
        // MSG_DONTWAIT makes only this call non-blocking, and MSG_NOSIGNAL turns a reset peer into
        // EPIPE instead of SIGPIPE.
        ssize_t n = ::send(s, pData + nWritten, nLength - nWritten, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            nWritten += static_cast<std::size_t>(n);
            nLastProgress = QueryCounter();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0, or EAGAIN, means the send buffer is full; the code falls through to wait
        // for room.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // Looked at after every wake-up and before every wait: a stop that signals after this look
        // still ends the wait below.
        if (bStopNow())
            return false;
        // Once abandoning, the slice drops to 100 ms so the abandon limit is checked often: with 2
        // s and 1.95 s since progress, one more slice runs.
        bool bGivingUp = bAbandon();
        if (bGivingUp && Seconds(nLastProgress) >= dAbandonSeconds)
            return false;
        if (PollOne(s, POLLOUT, bGivingUp ? 100 : nWaitMs, pWake) < 0)
            return false;
    }
    return true;
}
} // namespace

bool SendAll(SOCKET s, const char* pData, std::size_t nLength, double dAbandonSeconds, double dWaitSeconds,
             const std::function<bool()>& bAbandon, const std::function<bool()>& bStopNow, CWakeUp* pWake,
             bool* pbTorn)
{
    if (pbTorn != nullptr && *pbTorn)
        return false;
    std::size_t nWritten = 0;
    bool bSent =
        SendEvery(s, pData, nLength, dAbandonSeconds, dWaitSeconds, bAbandon, bStopNow, pWake, nWritten);
    // A failure before any byte was written leaves the frame stream intact, so it is not marked
    // torn.
    if (!bSent && nWritten > 0 && pbTorn != nullptr)
        *pbTorn = true;
    return bSent;
}

bool RecvExact(SOCKET s, char* pBuffer, std::size_t nLength, double dLimitSeconds,
               const std::function<bool()>& bStop, CWakeUp* pWake)
{
    std::int64_t nLastProgress = QueryCounter();
    while (nLength > 0)
    {
        // The limit counts from the last piece received, so a slow but steady peer is not cut off.
        if (bStop() || Seconds(nLastProgress) >= dLimitSeconds)
            return false;
        int nReady = PollOne(s, POLLIN, 1000, pWake);
        if (nReady < 0)
            return false;
        if (nReady == 0)
            continue;
        // The chunk is capped at 65536 bytes so the cast to Recv's int cannot overflow for a large
        // nLength.
        int n = Recv(s, pBuffer, static_cast<int>(std::min<std::size_t>(nLength, 65536)));
        // 0 means the peer closed before every byte arrived.
        if (n <= 0)
            return false;
        pBuffer += n;
        nLength -= static_cast<std::size_t>(n);
        nLastProgress = QueryCounter();
    }
    return true;
}
} // namespace quillon_platform
