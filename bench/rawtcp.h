// Plain TCP on loopback, the limit the library is measured against: blocking sockets with
// TCP_NODELAY, no framing, no threads besides the peer's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace qbench
{

// An owned descriptor.
class CSocket
{
public:
    CSocket() = default;
    explicit CSocket(int fd) : m_fd(fd) {}
    ~CSocket();
    CSocket(CSocket&& other) noexcept : m_fd(other.Release()) {}
    CSocket& operator=(CSocket&& other) noexcept;
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release();
    void Close();

private:
    int m_fd = -1;
};

// A listening socket on 127.0.0.1 with an ephemeral port.
CSocket ListenLoopback(uint16_t& nPort);
// Blocking, TCP_NODELAY set. Invalid on failure.
CSocket ConnectLoopback(uint16_t nPort);
CSocket AcceptOne(const CSocket& listener);

bool SendAll(int fd, const char* pData, size_t nLength);
bool RecvExact(int fd, char* pBuffer, size_t nLength);

// A peer that echoes every nMessageSize bytes it reads, on its own thread, until the client
// closes. Blocking reads of exactly one message, one send per message.
class CRawEchoServer
{
public:
    explicit CRawEchoServer(size_t nMessageSize);
    ~CRawEchoServer();
    uint16_t Port() const { return m_nPort; }

private:
    void Serve();

    size_t m_nMessageSize;
    CSocket m_listener;
    uint16_t m_nPort = 0;
    std::thread m_thread;
};

// How the raw receiver of a one-way transfer reads.
enum class ReadPattern
{
    Poll512, // one poll, then one recv of at most 512 bytes: the library's socket link
    Large,   // one blocking recv of up to 256 KiB
};

// Sends the bytes nRepeat times from one thread to a receiver on another, over loopback, and
// returns the seconds from the first send until the receiver has every byte; negative on failure.
double RawTransfer(const std::string& bytes, size_t nRepeat, ReadPattern pattern);

} // namespace qbench
