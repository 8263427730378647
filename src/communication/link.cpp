#include "communication/link.h"

#include "communication/baseclasses.h"
#include "communication/comms.h"
#include "communication/linkframe.h"
#include "communication/msgtransformer.h"
#include "communication/timing.h"
#include "platform/assertion.h"

#include <algorithm>
#include <utility>

CLink::CLink()
    : m_transformer(new CMsgTransformer), m_cutter(new CFrameCutter),
      m_incomingMarks(quillon_timing::GetIncomingMarks())
{
    // Without them the host's stop would wait out the polls. The connect loop builds the link
    // before its socket: when it cannot, it makes no connection and tries again after the pause.
    m_stopWake.ThrowIfInvalid();
    m_writeWake.ThrowIfInvalid();
}

CLink::~CLink() = default;

std::size_t CLink::QueuedBytes(const CTransportMsg& msg)
{
    return msg.m_strData.capacity() + sizeof(CTransportMsg) + 3 * sizeof(void*);
}

bool CLink::Start(CComms* pOwner, CConnection* pConnection)
{
    QASSERT(pOwner != nullptr && pConnection != nullptr);
    m_pOwner = pOwner;
    m_pConnection = pConnection;
    m_pWakeConnection.store(pConnection);
    pConnection->SetLink(this);
    return m_mainThread.Start(this, &CLink::MainThread, 0);
}

void CLink::StopThreadsAtOnce()
{
    m_bStopAtOnce.store(true);
    StopThreads();
    // The flags are set before any thread wakes, so a woken thread finds them.
    m_stopWake.Signal();
    m_writeWake.Signal();
    m_evIncomingRoom.Set();
    CConnection* pConnection = m_pWakeConnection.load();
    if (pConnection != nullptr)
    {
        pConnection->m_evIncoming.Set();
        pConnection->m_evOutgoing.Set();
    }
}

bool CLink::IsStopping() const
{
    return !m_mainThread.KeepRunning() || !m_receiveThread.KeepRunning() || !m_sendThread.KeepRunning();
}

bool CLink::WriteFrame(const std::string& strFrame)
{
    CSingleLock lock(m_writeLock);
    return Send(strFrame);
}

void CLink::Serve()
{
    Open();
    m_pConnection->OnLinkUp();
    m_receiveThread.Start(this, &CLink::ReceiveThread, 0);
    m_sendThread.Start(this, &CLink::SendThread, 0);

    bool bWasEmpty = false;
    for (;;)
    {
        if (!m_mainThread.KeepRunning() || !m_receiveThread.IsRunning() || !m_sendThread.IsRunning())
            break;
        if (bWasEmpty)
            m_pConnection->m_evIncoming.Wait(quillon_timing::POLL_MS);
        CTransportMsg* pMsg = nullptr;
        bool bRoom = false;
        {
            CLockedPtr<CMsgQueue> pMsgQue(m_pConnection->m_queIncoming);
            if (!pMsgQue->empty())
            {
                pMsg = pMsgQue->front();
                pMsgQue->pop_front();
                const std::size_t nBefore = m_nIncomingBytes;
                m_nIncomingBytes -= std::min(m_nIncomingBytes, QueuedBytes(*pMsg));
                bRoom = nBefore > m_incomingMarks.nLowBytes && m_nIncomingBytes <= m_incomingMarks.nLowBytes;
            }
            bWasEmpty = pMsgQue->empty();
        }
        if (bRoom)
            m_evIncomingRoom.Set();
        if (pMsg != nullptr)
        {
            std::unique_ptr<CTransportMsg> pOwned(pMsg);
            m_pConnection->OnReceive(*pOwned);
        }
    }
}

void CLink::MainThread()
{
    try
    {
        Serve();
    }
    catch (...)
    {
        // A failure inside the link (an allocation while a message is handled) ends it as a failed
        // read would: the steps below still run, so the token comes back and the owner reconnects.
    }
    // A stop the host asked for while the receive and send threads were still being started was
    // cleared by their start: ask and wake them again, or they would notice only at their polls.
    if (m_bStopAtOnce.load())
        StopThreadsAtOnce();
    m_receiveThread.Stop();
    m_sendThread.Stop();
    CConnection* pConnection = m_pConnection;
    m_pConnection = nullptr;
    pConnection->OnLinkDown();
    bool bWasOnStack = false;
    m_pOwner->LinkClosed(pConnection, bWasOnStack);
    if (bWasOnStack)
        pConnection->OnLinkClosed();
    CComms* pOwner = m_pOwner;
    {
        // Spliced rather than copied: the end of a link must not fail for want of memory.
        CLockedPtr<CLinkList> pList(pOwner->m_links);
        CLockedPtr<CLinkList> pEnded(pOwner->m_endedLinks);
        auto it = std::find(pList->begin(), pList->end(), this);
        QASSERT_TEXT(it != pList->end(), "a started link is listed with its owner");
        if (it != pList->end())
            pEnded->splice(pEnded->end(), *pList, it);
    }
    // The token goes back before the socket is closed, so the next connect can start at once. The
    // owner waits for this thread before it ends or deletes the link; nothing below touches the
    // connection.
    pOwner->m_linkSlots.Release(1);
    Close();
}

bool CLink::TakeFrames(bool& bFull)
{
    LinkFrameHeader header{};
    const char* pPayload = nullptr;
    for (;;)
    {
        switch (m_cutter->Next(header, pPayload))
        {
        case CFrameCutter::NEED_MORE:
            return true;
        case CFrameCutter::CLOSE:
            return false;
        case CFrameCutter::IDLE:
            break;
        case CFrameCutter::DATA:
            if (m_transformer->AddPiece(header.nId, header.nCount, pPayload, header.nSize))
            {
                CTransportMsg* pMsg = m_transformer->TakeMessage(header.nId);
                if (pMsg != nullptr)
                {
                    const std::size_t nBytes = QueuedBytes(*pMsg);
                    {
                        std::unique_ptr<CTransportMsg> pOwned(pMsg);
                        CLockedPtr<CMsgQueue> pMsgQue(m_pConnection->m_queIncoming);
                        PushOwned(*pMsgQue, pMsgQue->end(), std::move(pOwned));
                        m_nIncomingBytes += nBytes;
                        bFull = m_nIncomingBytes > m_incomingMarks.nHighBytes;
                    }
                    // Set after the lock is released: the main thread, woken under it, would
                    // block on it at once and need a second wake-up for every message.
                    m_pConnection->m_evIncoming.Set();
                }
            }
            break;
        }
    }
}

void CLink::ReceiveThread()
{
    const double dSilence = quillon_timing::GetTimings().dReceiveSilenceSeconds;
    DWORD nEmptyPolls = 1;
    for (;;)
    {
        if (!m_receiveThread.KeepRunning())
            return;
        if (m_receiveTimer.Elapsed() >= dSilence)
            return;
        std::string strData;
        int nResult = Receive(strData);
        if (nResult == -1)
            return;
        // A poll cut short by a stop is no quiet second and earns no keep-alive.
        if (nResult != 1 && !m_receiveThread.KeepRunning())
            return;
        if (nResult == 1)
        {
            nEmptyPolls = 1;
            m_cutter->Append(strData.data(), strData.size());
            m_receiveTimer.Restart();
            bool bFull = false;
            if (!TakeFrames(bFull))
            {
                // A close frame: everything after it is discarded.
                m_receiveThread.RequestStop();
                return;
            }
            if (bFull)
            {
                if (!WaitForIncomingRoom())
                    return;
                // The decoder was not silent while the host caught up: its bytes wait in the socket.
                m_receiveTimer.Restart();
            }
        }
        else
        {
            DWORD nRemainder = nEmptyPolls % quillon_timing::KEEPALIVE_EVERY_POLLS;
            ++nEmptyPolls;
            if (nRemainder == 0 && m_pConnection->WantsKeepAlive())
                (void)WriteFrame(BuildKeepAliveFrame());
        }
    }
}

bool CLink::WaitForIncomingRoom()
{
    for (;;)
    {
        if (!m_receiveThread.KeepRunning())
            return false;
        {
            CLockedPtr<CMsgQueue> pMsgQue(m_pConnection->m_queIncoming);
            if (m_nIncomingBytes <= m_incomingMarks.nLowBytes)
                return true;
        }
        // The main thread sets the event as it crosses the low mark, a stop the host asks for sets
        // it at once; the poll bounds how long any other stop waits.
        m_evIncomingRoom.Wait(quillon_timing::POLL_MS);
    }
}

void CLink::SendThread()
{
    const double dIdle = quillon_timing::GetTimings().dIdleFrameSeconds;
    bool bWasEmpty = false;
    for (;;)
    {
        if (!m_sendThread.KeepRunning())
        {
            (void)WriteFrame(BuildCloseFrame());
            return;
        }
        if (bWasEmpty)
            m_pConnection->m_evOutgoing.Wait(quillon_timing::POLL_MS);
        CTransportMsg* pMsg = nullptr;
        {
            CLockedPtr<CMsgQueue> pMsgQue(m_pConnection->m_queOutgoing);
            if (!pMsgQue->empty())
            {
                pMsg = pMsgQue->front();
                pMsgQue->pop_front();
            }
            bWasEmpty = pMsgQue->empty();
        }
        if (pMsg == nullptr)
        {
            if (m_sendTimer.Elapsed() > dIdle)
                (void)WriteFrame(BuildIdleFrame());
            continue;
        }
        // Owned here, so that a failure while it is cut up (which ends this thread) frees it.
        std::unique_ptr<CTransportMsg> pOwned(pMsg);
        if (!m_sendThread.KeepRunning())
            continue;
        DWORD nId = m_transformer->SplitMessage(*pOwned);
        while (CTransferMsg* pPiece = m_transformer->GetNextPiece(nId))
        {
            std::unique_ptr<CTransferMsg> pOwnedPiece(pPiece);
            bool bWritten = WriteFrame(
                BuildFrame(nId, pPiece->m_nCount, pPiece->m_strPiece.data(), pPiece->m_strPiece.size()));
            if (!bWritten)
                return;
        }
        m_sendTimer.Restart();
    }
}
