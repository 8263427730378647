#include "communication/baseclasses.h"

#include "communication/link.h"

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
    if (GetState() != STATE_CONNECTED)
        return false;
    CLockedPtr<CMsgQueue> pMsgQue(m_queOutgoing);
    auto it = pMsgQue->begin();
    for (; it != pMsgQue->end(); ++it)
    {
        CTransportMsg* q = *it;
        if (q->m_nId == msg.m_nId && q->m_nPriority == msg.m_nPriority && msg.m_bReplace && q->m_bReplace)
        {
            *it = new CTransportMsg(msg);
            delete q;
            return true;
        }
        if (msg.m_nPriority > q->m_nPriority)
            break;
    }
    pMsgQue->insert(it, new CTransportMsg(msg));
    return true;
}

void CConnection::OnLinkUp()
{
    ClearQueues();
    SetState(STATE_CONNECTED);
    OnConnected();
}

void CConnection::OnLinkDown()
{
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
        pMsgQue->push_back(pMsg);
    }
    m_evOutgoing.Set();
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
    return static_cast<double>(static_cast<std::int32_t>(GetOutgoingBytes())) * 8.0 / m_nBandwidth;
}
