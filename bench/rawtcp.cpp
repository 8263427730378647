/*
 * Provides blocking IPv4 loopback sockets for raw TCP baselines. CSocket owns one descriptor and
 * closes it when it is replaced or destroyed; the helpers listen on a kernel-chosen port, connect,
 * accept, and loop over partial sends and receives. CRawEchoServer accepts one connection on its
 * own thread and echoes fixed-size messages until one side stops. RawTransfer times a one-way
 * stream from a sender thread to the calling thread.
 */
#include "rawtcp.h"

#include "benchutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace qbench
{

CSocket::~CSocket()
{
    Close();
}

CSocket& CSocket::operator=(CSocket&& other) noexcept
{
    // The self check keeps a self-assignment from closing the descriptor it would then keep.
    if (this != &other)
    {
        Close();
        m_fd = other.Release();
    }
    return *this;
}

int CSocket::Release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void CSocket::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

namespace
{
void SetNoDelay(int fd)
{
    int nOne = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
}

sockaddr_in Loopback(uint16_t nPort)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}
} // namespace

CSocket ListenLoopback(uint16_t& nPort)
{
    CSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.Valid())
        return s;
    // Port 0 lets the kernel choose a free port, which getsockname reads back into nPort. On any
    // failure nPort is left unchanged, and the half-made socket closes when s is destroyed.
    sockaddr_in addr = Loopback(0);
    socklen_t nLen = sizeof addr;
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.Get(), 16) != 0 ||
        ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
        return CSocket();
    nPort = ntohs(addr.sin_port);
    return s;
}

CSocket ConnectLoopback(uint16_t nPort)
{
    CSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.Valid())
        return s;
    sockaddr_in addr = Loopback(nPort);
    // A blocking connect completes against the listen backlog before anyone accepts. RawTransfer
    // relies on this, connecting and accepting on one thread.
    if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return CSocket();
    SetNoDelay(s.Get());
    return s;
}

CSocket AcceptOne(const CSocket& listener)
{
    int fd;
    do
        fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    // Only EINTR was retried; any other error gives an invalid socket here.
    CSocket s(fd);
    if (s.Valid())
        SetNoDelay(s.Get());
    return s;
}

bool SendAll(int fd, const char* pData, size_t nLength)
{
    while (nLength > 0)
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        ssize_t n = ::send(fd, pData, nLength, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        pData += n;
        nLength -= static_cast<size_t>(n);
    }
    return true;
}

bool RecvExact(int fd, char* pBuffer, size_t nLength)
{
    while (nLength > 0)
    {
        ssize_t n = ::recv(fd, pBuffer, nLength, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means the peer closed before nLength bytes came, which counts as failure.
        if (n <= 0)
            return false;
        pBuffer += n;
        nLength -= static_cast<size_t>(n);
    }
    return true;
}

CRawEchoServer::CRawEchoServer(size_t nMessageSize) : m_nMessageSize(nMessageSize)
{
    m_listener = ListenLoopback(m_nPort);
    // The listener and port are set before the thread starts, because Serve reads m_listener.
    m_thread = std::thread([this] { Serve(); });
}

CRawEchoServer::~CRawEchoServer()
{
    // The client's close ends the echo loop; a server that was never reached is woken by a
    // connection of our own.
    if (m_thread.joinable())
    {
        ::shutdown(m_listener.Get(), SHUT_RDWR);
        // On Linux, shutting down the listener makes a pending accept return with an error, so
        // Serve ends even if no client ever came.
        m_thread.join();
    }
}

void CRawEchoServer::Serve()
{
    CSocket s = AcceptOne(m_listener);
    if (!s.Valid())
        return;
    std::vector<char> buffer(m_nMessageSize);
    // Echoes whole messages of m_nMessageSize bytes until a recv or send fails, for example when
    // the client closes.
    while (RecvExact(s.Get(), buffer.data(), buffer.size()) && SendAll(s.Get(), buffer.data(), buffer.size()))
    {
    }
}

double RawTransfer(const std::string& bytes, size_t nRepeat, ReadPattern pattern)
{
    uint16_t nPort = 0;
    CSocket listener = ListenLoopback(nPort);
    if (!listener.Valid())
        return -1;
    CSocket sender = ConnectLoopback(nPort);
    CSocket receiver = AcceptOne(listener);
    if (!sender.Valid() || !receiver.Valid())
        return -1;

    // A 1,000-byte message repeated 1,000 times makes 1,000,000 bytes, which Poll512 reads in at
    // least 1,954 recv calls.
    const size_t nTotal = bytes.size() * nRepeat;
    std::atomic<int64_t> nStart{0};
    std::atomic<bool> bSendOk{true};
    std::thread sendThread(
        [&]
        {
            // The clock starts on the sender thread just before the first send and stops once the
            // last byte has been received.
            nStart.store(NowNs());
            for (size_t i = 0; i < nRepeat; ++i)
                if (!SendAll(sender.Get(), bytes.data(), bytes.size()))
                {
                    bSendOk.store(false);
                    break;
                }
        });

    std::vector<char> buffer(pattern == ReadPattern::Poll512 ? 512 : 256 * 1024);
    size_t nReceived = 0;
    bool bOk = true;
    while (bOk && nReceived < nTotal)
    {
        if (pattern == ReadPattern::Poll512)
        {
            // As the socket link reads: wait up to a second for the socket, then one recv.
            pollfd pfd{receiver.Get(), POLLIN, 0};
            int nReady = ::poll(&pfd, 1, 1000);
            if (nReady < 0 && errno == EINTR)
                continue;
            if (nReady != 1)
            {
                // A poll timeout keeps waiting unless the sender has already failed; a poll error
                // ends the run.
                bOk = nReady == 0 && bSendOk.load();
                continue;
            }
        }
        ssize_t n = ::recv(receiver.Get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            bOk = false;
        else
            nReceived += static_cast<size_t>(n);
    }
    const int64_t nEnd = NowNs();
    sendThread.join();
    if (!bOk || !bSendOk.load())
        return -1;
    return static_cast<double>(nEnd - nStart.load()) / 1e9;
}

} // namespace qbench
