#pragma once
// One live transport connection between a connection and the decoder, run by three threads: the
// main thread owns the link's life and dispatches incoming messages, the receive thread reads and
// reassembles, the send thread splits and writes. A started link moves itself to its owner's ended
// links when it ends; the owner waits for its main thread and deletes it.
#include "communication/threadutils.h"
#include "communication/timing.h"
#include "platform/wakeup.h"

#include <atomic>
#include <memory>
#include <string>

class CComms;
class CConnection;
class CFrameCutter;
class CMsgTransformer;
class CTransportMsg;

class CLink
{
public:
    CLink();
    virtual ~CLink();
    CLink(const CLink&) = delete;
    CLink& operator=(const CLink&) = delete;

    // Serves pConnection for pOwner and starts the main thread. The owner has listed the link.
    // True when the main thread runs: from then on the link belongs to the owner's lists, and the
    // owner deletes it once it has ended (ReapEndedLinks). False when no thread could be started:
    // the link never runs and stays the caller's to unlist and delete.
    // @locality the owner's worker thread.
    bool Start(CComms* pOwner, CConnection* pConnection);
    // Waits for the main thread to end, so the link can be deleted.
    // @locality the owner, after the link has moved itself to the ended links.
    void Join() { m_mainThread.Stop(); }

    // What one message in the incoming queue holds, as counted against the marks: its body's buffer,
    // the message and its list node. Counting the bookkeeping keeps a flood of empty messages
    // bounded too.
    static std::size_t QueuedBytes(const CTransportMsg& msg);

    // Asks the three threads to stop and returns at once; each notices at its next poll, within
    // about a second. @locality any thread; takes no lock.
    virtual void StopThreads()
    {
        m_mainThread.RequestStop();
        m_receiveThread.RequestStop();
        m_sendThread.RequestStop();
    }
    // StopThreads, then wakes the three threads from their waits so the teardown starts at once:
    // for a stop the host asked for. Ends the decoder causes keep the polled pace, which is also
    // the only pause before the next connect. @locality any thread while the link is listed with
    // its owner (the connection must still live); takes no lock.
    void StopThreadsAtOnce();

protected:
    // Prepares the transport. @locality link main thread.
    virtual void Open() = 0;
    // Closes the transport. @locality link main thread, after the other two threads have ended.
    virtual void Close() = 0;
    // Waits about a second for bytes: 1 with bytes in out, 0 for none, -1 when closed or failed.
    // @locality receive thread.
    virtual int Receive(std::string& out) = 0;
    // Writes one whole frame; true only when every byte was written. @locality under m_writeLock.
    virtual bool Send(const std::string& strFrame) = 0;

    // True once any of the three threads has been asked to stop: a write that cannot go on may
    // then be given up.
    bool IsStopping() const;
    // True once the host has asked for the stop (StopThreadsAtOnce): a write that cannot go on is
    // then given up at once.
    bool IsStoppingAtOnce() const { return m_bStopAtOnce.load(); }
    // Signalled by StopThreadsAtOnce; the transport's wait for bytes ends on it. Taken by the
    // receive thread alone.
    quillon_platform::CWakeUp& StopWake() { return m_stopWake; }
    // Signalled by StopThreadsAtOnce too; a write's wait for room ends on it. Taken only under
    // m_writeLock, so the receive thread never takes the signal a writer waits for.
    quillon_platform::CWakeUp& WriteWake() { return m_writeWake; }

private:
    void MainThread();
    // Opens the link, starts the other two threads and dispatches until the link is to end.
    // @locality link main thread.
    void Serve();
    void ReceiveThread();
    void SendThread();
    // Writes a frame whole under the write lock. @locality send and receive threads.
    bool WriteFrame(const std::string& strFrame);
    // Cuts and dispatches every complete frame now buffered; false after a close frame. bFull
    // tells whether the incoming queue has passed the high mark.
    // @locality receive thread.
    bool TakeFrames(bool& bFull);
    // Holds the reads back until the main thread has brought the incoming queue down to the low
    // mark; false when the thread was asked to stop first.
    // @locality receive thread; takes the incoming queue's lock.
    bool WaitForIncomingRoom();

    CComms* m_pOwner = nullptr;
    CConnection* m_pConnection = nullptr;
    CThread<CLink> m_mainThread;
    CThread<CLink> m_receiveThread;
    CThread<CLink> m_sendThread;
    CTimer m_receiveTimer;
    CTimer m_sendTimer;
    std::unique_ptr<CMsgTransformer> m_transformer;
    CCriticalSection m_writeLock;
    std::unique_ptr<CFrameCutter> m_cutter;
    const quillon_timing::CIncomingMarks m_incomingMarks;
    // What the messages this link has queued for its main thread hold, and the main thread has not
    // yet taken. Guarded by the lock of the connection's incoming queue.
    std::size_t m_nIncomingBytes = 0;
    // Set by the main thread when it brings the incoming queue down to the low mark.
    CEventHandle m_evIncomingRoom;
    quillon_platform::CWakeUp m_stopWake;
    quillon_platform::CWakeUp m_writeWake;
    // The connection as Start got it. Unlike m_pConnection it is never cleared, so a stop from
    // another thread can reach the events the main and send threads wait on.
    std::atomic<CConnection*> m_pWakeConnection{nullptr};
    // Set by StopThreadsAtOnce, so the teardown can wake threads that started after it.
    std::atomic<bool> m_bStopAtOnce{false};
};
