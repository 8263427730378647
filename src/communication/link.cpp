#include "communication/link.h"

#include "communication/baseclasses.h"
#include "communication/comms.h"
#include "communication/linkframe.h"
#include "communication/msgtransformer.h"
#include "communication/timing.h"
#include "platform/assertion.h"

CLink::CLink() : m_transformer(new CMsgTransformer), m_cutter(new CFrameCutter) {}

CLink::~CLink() = default;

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

void CLink::MainThread()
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
        {
            CLockedPtr<CMsgQueue> pMsgQue(m_pConnection->m_queIncoming);
            if (!pMsgQue->empty())
            {
                pMsg = pMsgQue->front();
                pMsgQue->pop_front();
            }
            bWasEmpty = pMsgQue->empty();
        }
        if (pMsg != nullptr)
        {
            m_pConnection->OnReceive(*pMsg);
            delete pMsg;
        }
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
        CLockedPtr<CLinkList> pList(pOwner->m_links);
        pList->remove(this);
    }
    // From here on the owner may be gone: nothing below touches it or the connection.
    pOwner->m_linkSlots.Release(1);
    m_mainThread.SetAutoDelete();
    Close();
}

bool CLink::TakeFrames()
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
                    {
                        CLockedPtr<CMsgQueue> pMsgQue(m_pConnection->m_queIncoming);
                        pMsgQue->push_back(pMsg);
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
            if (!TakeFrames())
            {
                // A close frame: everything after it is discarded.
                m_receiveThread.RequestStop();
                return;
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
        if (!m_sendThread.KeepRunning())
        {
            delete pMsg;
            continue;
        }
        DWORD nId = m_transformer->SplitMessage(*pMsg);
        while (CTransferMsg* pPiece = m_transformer->GetNextPiece(nId))
        {
            bool bWritten = WriteFrame(
                BuildFrame(nId, pPiece->m_nCount, pPiece->m_strPiece.data(), pPiece->m_strPiece.size()));
            delete pPiece;
            if (!bWritten)
            {
                delete pMsg;
                return;
            }
        }
        delete pMsg;
        m_sendTimer.Restart();
    }
}
