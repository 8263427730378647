/*
 * Wraps one loopback socket for tests. Raw sends and reads go straight to the socket, while
 * ReadFrame pulls bytes in 64 KiB chunks into a frame reader and ReadMessage passes the frames to
 * a reassembler. Each timed read fixes one deadline and gives every inner read only what is left
 * of it, so nested reads never go past the caller's time-out. The outcome of the last read is kept
 * for LastResult.
 */
#include "rawclient.h"

#include <chrono>

namespace qtest
{

namespace
{
using Clock = std::chrono::steady_clock;
constexpr size_t kReadChunk = 65536;

// Gives the time left until the deadline and never a negative value, so a deadline that has passed
// reads as zero.
Millis Left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    return left.count() > 0 ? left : Millis(0);
}
} // namespace

bool CRawClient::Connect(uint16_t nPort)
{
    m_fd = ConnectLoopback(nPort);
    // A fresh reader and reassembler keep partial frames from an earlier connection out of the new
    // connection's byte stream.
    m_reader = CFrameReader();
    m_reassembler = CReassembler();
    return m_fd.Valid();
}

bool CRawClient::Send(std::string_view bytes)
{
    return m_fd.Valid() && SendAll(m_fd.Get(), bytes, kWaitLong) == IoResult::Ok;
}

IoResult CRawClient::ReadExact(size_t n, std::string& out, Millis timeout)
{
    return m_lastResult = RecvExact(m_fd.Get(), out, n, timeout);
}

IoResult CRawClient::ReadToEnd(std::string& out, Millis timeout)
{
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;)
    {
        Millis left = Left(deadline);
        if (left.count() == 0)
            return m_lastResult = IoResult::TimedOut;
        IoResult r = RecvSome(m_fd.Get(), out, kReadChunk, left);
        // A chunk time-out only starts another pass. The call ends on Closed or Failed, or with
        // TimedOut once the whole deadline has passed.
        if (r != IoResult::Ok && r != IoResult::TimedOut)
            return m_lastResult = r;
    }
}

bool CRawClient::Fill(Millis timeout)
{
    std::string bytes;
    m_lastResult = RecvSome(m_fd.Get(), bytes, kReadChunk, timeout);
    m_reader.Feed(bytes);
    return m_lastResult == IoResult::Ok;
}

bool CRawClient::ReadFrame(Frame& frame, Millis timeout)
{
    Clock::time_point deadline = Clock::now() + timeout;
    while (!m_reader.Next(frame))
    {
        Millis left = Left(deadline);
        if (left.count() == 0)
        {
            m_lastResult = IoResult::TimedOut;
            return false;
        }
        if (!Fill(left) && m_lastResult != IoResult::TimedOut)
            return false;
    }
    return true;
}

bool CRawClient::ReadMessage(WireMessage& msg, Millis timeout)
{
    Clock::time_point deadline = Clock::now() + timeout;
    Frame frame;
    // Each frame gets what is left of one deadline, so a run of control frames cannot stretch the
    // wait.
    while (ReadFrame(frame, Left(deadline)))
    {
        if (frame.nId == kIdIdle)
            ++m_nIdle;
        else if (frame.nId == kIdClose)
            ++m_nClose;
        else if (frame.nId == kIdKeepAlive)
            ++m_nKeepAlive;
        else if (m_reassembler.Add(frame, msg))
            return true;
    }
    return false;
}

bool CRawClient::ReadMessageWithId(uint32_t nId, WireMessage& msg, Millis timeout)
{
    Clock::time_point deadline = Clock::now() + timeout;
    while (ReadMessage(msg, Left(deadline)))
        if (msg.nId == nId)
            return true;
    return false;
}

} // namespace qtest
