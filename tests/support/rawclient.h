// A minimal loopback client for tests that speak to a peer with bytes they make themselves: it
// sends raw bytes and reads raw bytes, frames or reassembled messages, each within a time-out.
// One thread at a time.
#pragma once

#include "netutil.h"
#include "wait.h"
#include "wire.h"

#include <string>
#include <string_view>

namespace qtest
{

class CRawClient
{
public:
    CRawClient() = default;
    explicit CRawClient(uint16_t nPort) { Connect(nPort); }

    bool Connect(uint16_t nPort);
    bool Connected() const { return m_fd.Valid(); }
    int Fd() const { return m_fd.Get(); }

    bool Send(std::string_view bytes);
    // Reads exactly n raw bytes (bytes already cut into frames are not seen again).
    IoResult ReadExact(size_t n, std::string& out, Millis timeout = kWaitLong);
    // Reads until the peer ends the connection; gives how it ended and appends what came first.
    IoResult ReadToEnd(std::string& out, Millis timeout = kWaitLong);
    // The next frame of any kind.
    bool ReadFrame(Frame& frame, Millis timeout = kWaitLong);
    // The next complete message; control frames are counted and skipped.
    bool ReadMessage(WireMessage& msg, Millis timeout = kWaitLong);
    // Like ReadMessage, skipping messages until one with this id arrives.
    bool ReadMessageWithId(uint32_t nId, WireMessage& msg, Millis timeout = kWaitLong);

    void Close() { m_fd.Close(); }
    void Reset() { m_fd.Reset(); }

    size_t IdleFrames() const { return m_nIdle; }
    size_t CloseFrames() const { return m_nClose; }
    size_t KeepAliveFrames() const { return m_nKeepAlive; }
    // How the last read ended when it failed.
    IoResult LastResult() const { return m_lastResult; }

private:
    bool Fill(Millis timeout);

    CFd m_fd;
    CFrameReader m_reader;
    CReassembler m_reassembler;
    size_t m_nIdle = 0;
    size_t m_nClose = 0;
    size_t m_nKeepAlive = 0;
    IoResult m_lastResult = IoResult::Ok;
};

} // namespace qtest
