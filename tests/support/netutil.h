// Loopback sockets for the test peers: an owning descriptor, listening and connecting on
// 127.0.0.1, bounded reads and writes that poll with short time-outs, and a wake-up pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qtest
{

using Millis = std::chrono::milliseconds;

// Owns one file descriptor; closes it on destruction.
class CFd
{
public:
    CFd() = default;
    explicit CFd(int fd) : m_fd(fd) {}
    CFd(CFd&& other) noexcept : m_fd(other.Release()) {}
    CFd& operator=(CFd&& other) noexcept;
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    ~CFd() { Close(); }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release();
    void Close();
    // Closes so that the peer sees a reset instead of an orderly end.
    void Reset();

private:
    int m_fd = -1;
};

// A listening socket on 127.0.0.1; port 0 picks a free one. Invalid on failure.
CFd ListenLoopback(uint16_t nPort, uint16_t& nBoundPort);
// A socket bound to a free port on 127.0.0.1 that never listens: a connect there is refused at
// once, and while it is open no other bind takes the port, as one merely found free and released
// again could be by a test running beside this one. With bShareable, a program that binds with
// address reuse can still take the port and listen on it. Invalid on failure.
CFd RefusingLoopback(uint16_t& nBoundPort, bool bShareable = false);
// Accepts one pending connection, or gives an invalid descriptor.
CFd AcceptOne(int nListenFd);
// A blocking connect to 127.0.0.1:port (or to host, a dotted IPv4 address).
CFd ConnectLoopback(uint16_t nPort, const char* host = "127.0.0.1");
void SetNoDelay(int fd);
// The most a TCP socket's send buffer grows to by itself when no size is set on it (the largest of
// net.ipv4.tcp_wmem); 0 when it cannot be read.
size_t LargestSendBuffer();

// Waits up to the time-out for fd to become readable (or closed). -1 on a poll error.
int WaitReadable(int fd, Millis timeout);

enum class IoResult
{
    Ok,
    Closed, // the peer ended the connection in order
    Failed, // reset or another socket error
    TimedOut,
    Stopped, // the stop flag was raised
};

// Reads whatever is there (at most nMax bytes) once fd is readable; appends to out.
IoResult RecvSome(int fd, std::string& out, size_t nMax, Millis timeout);
// Reads exactly n bytes within the time-out.
IoResult RecvExact(int fd, std::string& out, size_t n, Millis timeout);
// Writes all bytes, polling in short steps so that a stop flag or the time-out ends the wait.
IoResult SendAll(int fd, std::string_view bytes, Millis timeout, const std::atomic<bool>* pStop = nullptr);

// A self-pipe that wakes a poll loop from another thread.
class CWakePipe
{
public:
    CWakePipe();
    int ReadFd() const { return m_read.Get(); }
    // Any thread.
    void Wake();
    // The polling thread.
    void Drain();

private:
    CFd m_read;
    CFd m_write;
};

} // namespace qtest
