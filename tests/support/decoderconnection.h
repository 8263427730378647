// Internals of the test decoder: the state its server thread shares with test threads, and one
// served connection.
#pragma once

#include "netutil.h"
#include "testdecoder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace qtest
{

class CDecoderConnection;

// Work a test thread hands to the server thread.
struct DecoderCommand
{
    std::function<bool(CDecoderConnection&)> fn;
    bool bDone = false;
    bool bResult = false;
};

class CDecoderShared
{
public:
    // Everything below the lock is guarded by it.
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    DecoderOptions options;
    std::map<size_t, DecoderOptions> optionsFor;
    std::vector<ConnectionInfo> connections;
    std::vector<ReceivedMessage> messages;
    size_t nRecordedBytes = 0;
    std::deque<std::shared_ptr<DecoderCommand>> commands;
    bool bServing = false;

    // Set once before the server thread starts.
    CFd listenFd;
    uint16_t nPort = 0;
    std::atomic<std::thread::id> serverThread{};

    std::atomic<bool> bStop{false};
    CWakePipe wake;
    // The connection being served; read and written on the server thread only.
    CDecoderConnection* pCurrent = nullptr;

    // Applies f to connection n's record and wakes the waiters. Takes the lock.
    template <class F> void Update(size_t nConnection, F f)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f(connections[nConnection - 1]);
        }
        cv.notify_all();
    }

    // Server thread: runs queued commands on pConnection (null: fails them). Takes the lock.
    void RunCommands(CDecoderConnection* pConnection);
};

class CDecoderConnection
{
public:
    CDecoderConnection(CDecoderShared& shared, size_t nConnection, CFd fd, DecoderOptions options);

    // Server thread: serves the connection until it ends or the decoder stops.
    void Serve();

    // Server thread: actions behind the decoder's on-demand calls.
    bool SendMessage(uint32_t nId, std::string_view body, Transform transform);
    bool SendRaw(std::string_view bytes);
    void Drop(DropKind kind, const char* reason);
    bool SendPartialThenDrop(uint32_t nId, std::string_view body, size_t nBytes, DropKind kind);
    bool Ended() const { return !m_fd.Valid(); }

private:
    using Clock = std::chrono::steady_clock;

    bool Write(std::string_view bytes);
    // The frames of one message, its body transformed as asked.
    std::string Frames(uint32_t nId, std::string_view body, Transform transform);
    bool WriteMessage(uint32_t nId, std::string_view body, Transform transform, size_t nLimit);
    bool Flooding() const;
    void WriteFloodBatch();
    // True when the handshake may go on past this stage.
    bool Reach(Stage stage);
    void ReadAvailable();
    void OnFrame(const Frame& frame);
    void OnMessage(const WireMessage& msg);
    void OnConnectRequest(const std::string& body);
    void OnKeyProof(const std::string& body);
    void OnHandshakeDone();
    void OnXml(const std::string& xml);
    void RunTimers();
    Clock::duration NextTimer() const;
    bool Answering() const;
    bool Reading() const;
    void FollowUnread();
    void Log(const std::string& text) const;

    CDecoderShared& m_shared;
    size_t m_nConnection;
    CFd m_fd;
    DecoderOptions m_options;
    CFrameReader m_reader;
    CReassembler m_reassembler;
    CXmlScript m_script;
    uint32_t m_nNextTransferId = 1;
    uint32_t m_nFlags = 0; // flags in force for bodies
    std::string m_strKey;
    bool m_bRequestSeen = false;
    bool m_bProofSeen = false;
    bool m_bHandshakeDone = false;
    bool m_bStalled = false;
    bool m_bFftRunning = false;
    Clock::time_point m_nextFft;
    Clock::time_point m_nextIdle;
    size_t m_nFloodNext = 0;      // sequence number of the next flood message
    size_t m_nFloodBytesLeft = 0; // flood body bytes still to write
};

} // namespace qtest
