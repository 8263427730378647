/*
 * Keeps a connection's incoming and outgoing message queues, each behind its own lock, and follows
 * the link's up and down events. Outgoing messages fall in priority from the front, and a
 * replaceable message takes the place of a queued one with the same id and priority.
 * m_bOutgoingOrdered records whether the queue is still known to fall, letting QueueOutgoing
 * append without a scan.
 */
#include "communication/baseclasses.h"

#include "communication/link.h"

#include <memory>

void PushOwned(CMsgQueue& queue, CMsgQueue::iterator where, std::unique_ptr<CTransportMsg> pMsg)
{
    // The pointer enters the queue before release, so if insert throws the unique_ptr still
    // deletes the message; once inserted the queue owns it.
    queue.insert(where, pMsg.get());
    pMsg.release();
}

namespace
{
// Deletes every message of a queue; the caller holds its lock.
void DeleteAll(CMsgQueue& queue)
{
    for (CTransportMsg* pMsg : queue)
        delete pMsg;
    queue.clear();
}
} // namespace

CConnection::CConnection() = default;

CConnection::~CConnection()
{
    {
        // The block drops the incoming lock before the outgoing one is taken, so the two are never
        // held together.
        CLockedPtr<CMsgQueue> pMsgQue(m_queIncoming);
        DeleteAll(*pMsgQue);
    }
    CLockedPtr<CMsgQueue> pMsgQue(m_queOutgoing);
    DeleteAll(*pMsgQue);
}

void CConnection::OnLinkClosed() {}

void CConnection::SendMsg(const CTransportMsg& msg)
{
    if (QueueOutgoing(msg))
        m_evOutgoing.Set();
}

bool CConnection::QueueOutgoing(const CTransportMsg& msg)
{
    // While not connected nothing is queued and SendMsg does not signal the event.
    if (GetState() != STATE_CONNECTED)
        return false;
    CLockedPtr<CMsgQueue> pMsgQue(m_queOutgoing);
    // An empty queue is ordered, so the flag is reset here.
    if (pMsgQue->empty())
        m_bOutgoingOrdered = true;
    // The scan below would walk the whole backlog only to append: in a queue known to fall in
    // priority whose last message is not below msg, nothing is, so msg goes to the end, which is
    // where the scan puts it. Only a message that may replace a queued one needs the scan.
    if (!msg.m_bReplace && m_bOutgoingOrdered &&
        (pMsgQue->empty() || pMsgQue->back()->m_nPriority >= msg.m_nPriority))
    {
        PushOwned(*pMsgQue, pMsgQue->end(), std::make_unique<CTransportMsg>(msg));
        return true;
    }
    auto it = pMsgQue->begin();
    for (; it != pMsgQue->end(); ++it)
    {
        CTransportMsg* q = *it;
        // Both messages must allow replacement; the copy reuses the old slot, so its place in the
        // queue stays.
        if (q->m_nId == msg.m_nId && q->m_nPriority == msg.m_nPriority && msg.m_bReplace && q->m_bReplace)
        {
            *it = new CTransportMsg(msg);
            delete q;
            return true;
        }
        // Stops at the first lower priority: 4 into 5,3,3 gives 5,4,3,3, and equal priorities keep
        // arrival order.
        if (msg.m_nPriority > q->m_nPriority)
            break;
    }
    PushOwned(*pMsgQue, it, std::make_unique<CTransportMsg>(msg));
    return true;
}

void CConnection::OnLinkUp()
{
    // Leftovers from an earlier link are dropped before the state turns connected.
    ClearQueues();
    SetState(STATE_CONNECTED);
    OnConnected();
}

void CConnection::OnLinkDown()
{
    // The state turns first, so sends made from OnDisconnected are refused before the queues are
    // cleared.
    SetState(STATE_NOT_CONNECTED);
    OnDisconnected();
    ClearQueues();
}

void CConnection::OnReceive(const CTransportMsg& msg)
{
    OnMessage(msg);
}

bool CConnection::WantsKeepAlive()
{
    return false;
}

void CConnection::ClearQueues()
{
    {
        CLockedPtr<CMsgQueue> pMsgQue(m_queIncoming);
        DeleteAll(*pMsgQue);
    }
    ClearOutgoing();
}

void CConnection::ClearOutgoing()
{
    CLockedPtr<CMsgQueue> pMsgQue(m_queOutgoing);
    DeleteAll(*pMsgQue);
}

void CConnection::SetLink(CLink* pLink)
{
    m_pLink = pLink;
}

void CConnection::StopLink()
{
    if (m_pLink != nullptr)
        m_pLink->StopThreads();
}

void CConnection::AppendOutgoing(CTransportMsg* pMsg)
{
    {
        CLockedPtr<CMsgQueue> pMsgQue(m_queOutgoing);
        AppendOutgoingLocked(*pMsgQue, pMsg);
    }
    m_evOutgoing.Set();
}

void CConnection::AppendOutgoingLocked(CMsgQueue& queue, CTransportMsg* pMsg)
{
    std::unique_ptr<CTransportMsg> pOwned(pMsg);
    // Order holds only if it held and the new last is not above the old: appending 6 after 5
    // clears the flag, so the next QueueOutgoing scans.
    const bool bOrdered =
        queue.empty() || (m_bOutgoingOrdered && queue.back()->m_nPriority >= pMsg->m_nPriority);
    PushOwned(queue, queue.end(), std::move(pOwned));
    m_bOutgoingOrdered = bOrdered;
}

DWORD CConnection::GetOutgoingCount()
{
    CLockedPtr<CMsgQueue> pMsgQue(m_queOutgoing);
    return static_cast<DWORD>(pMsgQue->size());
}

DWORD CConnection::GetOutgoingBytes()
{
    CLockedPtr<CMsgQueue> pMsgQue(m_queOutgoing);
    DWORD nBytes = 0;
    for (const CTransportMsg* pMsg : *pMsgQue)
        nBytes += static_cast<DWORD>(pMsg->m_strData.size());
    return nBytes;
}

double CConnection::GetOutgoingSeconds()
{
    if (m_nBandwidth == 0)
        return 0.0;
    // Bytes times 8 over m_nBandwidth: 1000 bytes at 8000 gives 1.0; zero bandwidth gives 0.
    return static_cast<double>(static_cast<std::int32_t>(GetOutgoingBytes())) * 8.0 / m_nBandwidth;
}
