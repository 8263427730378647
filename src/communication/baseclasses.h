#pragma once
// The application end of a link: the connection state, the two message queues that join the
// application side to a link's threads, and the hooks a link calls as it comes up, delivers and
// goes down.
#include "communication/messages.h"
#include "communication/threadutils.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

class CLink;

enum
{
    STATE_NOT_CONNECTED = 0,
    STATE_HANDSHAKE = 1,
    STATE_CONNECTED = 2,
};

// Size of the decoder's rejection record.
constexpr std::size_t REJECT_BLOCK_SIZE = 292;

typedef std::list<CTransportMsg*> CMsgQueue;

// Hands a message to a queue, which then owns it; when the queue cannot grow (a failed
// allocation) the message is freed instead of lost. The caller holds the queue's lock.
void PushOwned(CMsgQueue& queue, CMsgQueue::iterator where, std::unique_ptr<CTransportMsg> pMsg);

class CConnection
{
public:
    CConnection();
    virtual ~CConnection();
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    virtual bool QueryFlag() = 0;
    // The decoder has asked for the connect request. @locality link main thread.
    virtual void OnConnectRequested() = 0;
    // The connection has become STATE_CONNECTED. @locality link main thread; no queue lock held.
    virtual void OnConnected() = 0;
    // The connection has fallen back to STATE_NOT_CONNECTED. @locality link main thread.
    virtual void OnDisconnected() = 0;
    // The link that served the connection has ended. @locality link main thread.
    virtual void OnLinkClosed();
    // Queues a copy of msg by priority, only in STATE_CONNECTED; otherwise drops it silently.
    // @locality any thread; takes the outgoing queue's lock.
    virtual void SendMsg(const CTransportMsg& msg);
    // One application message for the layer above. @locality link main thread.
    virtual void OnMessage(const CTransportMsg& msg) = 0;
    // @locality link main thread, before the receive and send threads start.
    virtual void OnLinkUp();
    // @locality link main thread, after the receive and send threads have ended.
    virtual void OnLinkDown();
    // Each message the link's main thread takes from the incoming queue; it deletes the message after.
    virtual void OnReceive(const CTransportMsg& msg);
    // Asked by the link's receive thread before it writes a keep-alive frame.
    virtual bool WantsKeepAlive();

    // Empties the incoming queue, then the outgoing one; never holds both locks.
    void ClearQueues();
    void ClearOutgoing();
    // @locality the thread that starts the link, before its main thread runs.
    void SetLink(CLink* pLink);
    // Asks the current link to stop without waiting. Only from hooks the link's own main thread runs.
    void StopLink();

    DWORD GetOutgoingCount();
    DWORD GetOutgoingBytes();
    double GetOutgoingSeconds();
    DWORD GetBandwidth() const { return m_nBandwidth; }

    // One snapshot of the state; pairs with the release store of every state change.
    int GetState() const { return m_nState.load(std::memory_order_acquire); }

protected:
    // @locality link main thread only.
    void SetState(int nState) { m_nState.store(nState, std::memory_order_release); }

    // Appends a message at the back of the outgoing queue, bypassing the state test and the
    // ordering, and wakes the send thread; the queue takes ownership of pMsg.
    void AppendOutgoing(CTransportMsg* pMsg);
    // The same without the lock and the wake-up, for a caller that holds the outgoing queue's lock
    // (queue is the list inside it). Every direct append goes through here.
    void AppendOutgoingLocked(CMsgQueue& queue, CTransportMsg* pMsg);
    // SendMsg without the wake-up: queues a copy of msg by priority, only in STATE_CONNECTED, and
    // says whether it did. The caller sets m_evOutgoing once it holds no queue lock.
    // @locality any thread; takes the outgoing queue's lock (re-entrant).
    bool QueueOutgoing(const CTransportMsg& msg);

    friend class CLink;

    CLocked<CMsgQueue> m_queIncoming;
    CLocked<CMsgQueue> m_queOutgoing;
    // True while m_queOutgoing is known to fall in priority from front to back; guarded by its
    // lock. An empty queue is ordered, taking from the front keeps the order, and only a direct
    // append of a higher priority breaks it until the queue runs empty.
    bool m_bOutgoingOrdered = true;
    CEventHandle m_evIncoming;
    CEventHandle m_evOutgoing;
    std::atomic<std::int32_t> m_nState{STATE_NOT_CONNECTED};
    DWORD m_nBandwidth = 0;
    BYTE m_nServerFlags = 0;
    CLink* m_pLink = nullptr;
    BYTE m_rejectBlock[REJECT_BLOCK_SIZE] = {};
};
