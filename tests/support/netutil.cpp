/*
 * Wraps POSIX sockets for the test peers on 127.0.0.1. CFd owns each descriptor, and one bind
 * helper serves both listening sockets and sockets that only hold a port. Reads and writes wait
 * through poll with deadlines. SendAll uses non-blocking sends and waits in 50 ms steps so a stop
 * flag ends it quickly. CWakePipe lets another thread break a poll loop by making a non-blocking
 * pipe readable.
 */
#include "netutil.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace qtest
{

namespace
{
using Clock = std::chrono::steady_clock;

// Poll steps stay short so that stop flags are seen quickly.
constexpr Millis kStep{50};

// Retries on EINTR with the whole timeout again, so an interrupted wait can last longer than
// asked. Returns poll's count: 0 on timeout, negative on error.
int PollOne(int fd, short nEvents, Millis timeout)
{
    pollfd p{fd, nEvents, 0};
    int n;
    do
        n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (n < 0 && errno == EINTR);
    return n;
}

// Clamps to zero, so a passed deadline gives 0 instead of a negative wait. Callers take 0 as timed
// out.
Millis Left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    return std::max(Millis(0), left);
}
} // namespace

// The self-move guard matters: without it, Close would shut this descriptor and Release would then
// hand back -1, losing it.
CFd& CFd::operator=(CFd&& other) noexcept
{
    if (this != &other)
    {
        Close();
        m_fd = other.Release();
    }
    return *this;
}

int CFd::Release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void CFd::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// SO_LINGER on with a zero timeout makes close send a reset, so the peer's read fails rather than
// seeing end of stream.
void CFd::Reset()
{
    if (m_fd < 0)
        return;
    linger l{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    Close();
}

namespace
{
// Binds a new socket to 127.0.0.1:nPort (0 picks a free port) and listens when asked.
CFd BindLoopback(uint16_t nPort, uint16_t& nBoundPort, bool bReuse, bool bListen)
{
    // Zeroed first so that every failure path leaves the caller with port 0.
    nBoundPort = 0;
    CFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return fd;
    int nOne = 1;
    if (bReuse)
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind or listen returns an empty CFd, and the local fd is closed by its destructor
    // on return.
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        (bListen && ::listen(fd.Get(), 16) != 0))
        return CFd();
    socklen_t nLen = sizeof(addr);
    // Reads the address back to learn the real port, which is needed when nPort is 0 and the
    // kernel picks one.
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
        return CFd();
    nBoundPort = ntohs(addr.sin_port);
    return fd;
}
} // namespace

CFd ListenLoopback(uint16_t nPort, uint16_t& nBoundPort)
{
    return BindLoopback(nPort, nBoundPort, true, true);
}

// Never listens, so connects are refused. Address reuse is set only when the port must be
// shareable.
CFd RefusingLoopback(uint16_t& nBoundPort, bool bShareable)
{
    return BindLoopback(0, nBoundPort, bShareable, false);
}

CFd AcceptOne(int nListenFd)
{
    // TCP_NODELAY stops Nagle from holding back the small frames the tests send.
    CFd fd(::accept4(nListenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.Valid())
        SetNoDelay(fd.Get());
    return fd;
}

CFd ConnectLoopback(uint16_t nPort, const char* host)
{
    CFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return fd;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    // inet_pton returns 1 only for a valid dotted IPv4 address. Anything else gives an empty CFd.
    if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1)
        return CFd();
    int n;
    do
        n = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    while (n != 0 && errno == EINTR);
    if (n != 0)
        return CFd();
    SetNoDelay(fd.Get());
    return fd;
}

void SetNoDelay(int fd)
{
    int nOne = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
}

// The file holds three numbers: min, default and max. Only the third is returned, and any read or
// parse failure gives 0.
size_t LargestSendBuffer()
{
    std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
    size_t nMin = 0, nDefault = 0, nMax = 0;
    if (!(limits >> nMin >> nDefault >> nMax))
        return 0;
    return nMax;
}

int WaitReadable(int fd, Millis timeout)
{
    return PollOne(fd, POLLIN, timeout);
}

IoResult RecvSome(int fd, std::string& out, size_t nMax, Millis timeout)
{
    int n = PollOne(fd, POLLIN, timeout);
    if (n < 0)
        return IoResult::Failed;
    if (n == 0)
        return IoResult::TimedOut;
    // Reads into at least one byte. With nMax 0, recv of length 0 would return 0 and be mistaken
    // for Closed.
    std::string buf(std::max<size_t>(nMax, 1), '\0');
    ssize_t nGot;
    do
        nGot = ::recv(fd, buf.data(), buf.size(), 0);
    while (nGot < 0 && errno == EINTR);
    if (nGot == 0)
        return IoResult::Closed;
    // Poll said readable but no data came, so this is reported as TimedOut rather than as an
    // error.
    if (nGot < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? IoResult::TimedOut : IoResult::Failed;
    out.append(buf.data(), static_cast<size_t>(nGot));
    return IoResult::Ok;
}

IoResult RecvExact(int fd, std::string& out, size_t n, Millis timeout)
{
    Clock::time_point deadline = Clock::now() + timeout;
    // The target counts from out's current size, so bytes already in out are kept and n more are
    // added. A TimedOut from RecvSome just loops until the shared deadline runs out.
    size_t nTarget = out.size() + n;
    while (out.size() < nTarget)
    {
        Millis left = Left(deadline);
        if (left.count() == 0)
            return IoResult::TimedOut;
        IoResult r = RecvSome(fd, out, nTarget - out.size(), left);
        if (r != IoResult::Ok && r != IoResult::TimedOut)
            return r;
    }
    return IoResult::Ok;
}

IoResult SendAll(int fd, std::string_view bytes, Millis timeout, const std::atomic<bool>* pStop)
{
    Clock::time_point deadline = Clock::now() + timeout;
    size_t nDone = 0;
    while (nDone < bytes.size())
    {
        if (pStop && pStop->load())
            return IoResult::Stopped;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. MSG_DONTWAIT keeps send from
        // blocking whatever the socket's mode, so all waiting happens in the poll below.
        ssize_t n = ::send(fd, bytes.data() + nDone, bytes.size() - nDone, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            nDone += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return IoResult::Failed;
        Millis left = Left(deadline);
        if (left.count() == 0)
            return IoResult::TimedOut;
        // Waits at most 50 ms so the stop flag is checked again soon. A poll timeout returns 0 and
        // the loop simply retries the send.
        if (PollOne(fd, POLLOUT, std::min(left, kStep)) < 0)
            return IoResult::Failed;
    }
    return IoResult::Ok;
}

CWakePipe::CWakePipe()
{
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0)
    {
        m_read = CFd(fds[0]);
        m_write = CFd(fds[1]);
    }
}

void CWakePipe::Wake()
{
    // The byte's value is never read; only the pipe becoming readable matters.
    char c = 1;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    ssize_t n = ::write(m_write.Get(), &c, 1);
    (void)n;
}

void CWakePipe::Drain()
{
    char buf[64];
    // The read end is non-blocking, so the loop ends once the pipe is empty instead of blocking.
    while (::read(m_read.Get(), buf, sizeof(buf)) > 0)
    {
    }
}

} // namespace qtest
