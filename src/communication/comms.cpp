#include "communication/comms.h"

#include "communication/link.h"
#include "encryptcompress/compression.h"
#include "encryptcompress/encryption.h"
#include "platform/assertion.h"
#include "platform/processlocks.h"
#include "platform/socket.h"

std::atomic<bool> CComms::s_bInitialized{false};

CCriticalSection& CComms::StartupLock()
{
    // Never destroyed: a Stop from an atexit handler or a global destructor still takes it.
    return quillon_platform::GetProcessLock(quillon_platform::PROCESS_LOCK_STARTUP);
}

CComms::CComms(int nMaxLinks) : m_linkSlots(nMaxLinks)
{
    // A manager whose stop could not wake its worker would make every Stop wait out a poll.
    m_workerWake.ThrowIfInvalid();
    Initialize();
}

CComms::~CComms()
{
    Stop();
}

// @locks m_csControl
void CComms::Start(const std::string& strHost, const std::string& strPort)
{
    CSingleLock lock(m_csControl);
    Stop();
    // The stop just asked for is done with; the new worker must not wake from it.
    m_workerWake.Take();
    m_strHost = strHost;
    m_strPort = strPort;
    m_thread.Start(this, &CComms::ThreadMain, 0);
}

void CComms::RequestStop()
{
    // The flag first: a woken worker must find it set.
    m_thread.RequestStop();
    m_workerWake.Signal();
    m_linkSlots.WakeWaiters();
}

// @locks m_csControl
void CComms::Stop()
{
    CSingleLock lock(m_csControl);
    RequestStop();
    m_thread.Stop();
    // The worker ends only once every link has given its token back, so every link is in the ended
    // list by now; the wait below covers their last step, the closing of the socket.
    ReapEndedLinks();
}

void CComms::ReapEndedLinks()
{
    CLinkList ended;
    {
        CLockedPtr<CLinkList> pEnded(m_endedLinks);
        ended.swap(*pEnded);
    }
    for (CLink* pLink : ended)
    {
        pLink->Join();
        delete pLink;
    }
}

bool CComms::IsStopped() const
{
    return !m_thread.IsRunning();
}

void CComms::SetProxy(int nType, std::string strHost, std::string strPort, std::string strUser,
                      std::string strPassword)
{
    m_nProxyType = nType;
    m_strProxyHost = std::move(strHost);
    m_strProxyPort = std::move(strPort);
    m_strProxyUser = std::move(strUser);
    m_strProxyPassword = std::move(strPassword);
}

void CComms::ThreadMain()
{
    Begin();
    try
    {
        Run();
    }
    catch (...)
    {
        // End still runs: it stops the links and takes back their tokens.
    }
    End();
}

void CComms::Initialize()
{
    CSingleLock lock(StartupLock());
    if (s_bInitialized.load())
        return;
    CEncryption::Initialize();
    CCompression::Initialize();
    bool bSockets = quillon_platform::SocketsStartup();
    QASSERT(bSockets);
    s_bInitialized.store(true);
}

void CComms::Uninitialize()
{
    CSingleLock lock(StartupLock());
    if (!s_bInitialized.load())
        return;
    CCompression::Uninitialize();
    CEncryption::Uninitialize();
    quillon_platform::SocketsCleanup();
    s_bInitialized.store(false);
}
