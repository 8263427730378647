#include "communication/client.h"

#include "communication/baseclasses.h"
#include "communication/socketlink.h"
#include "communication/socks.h"
#include "communication/timing.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

CClientComms::CClientComms() : CComms(1)
{
}

CClientComms::~CClientComms()
{
    // The worker calls this object's hooks: it must be gone before any part of the object is.
    Stop();
}

int CClientComms::ReadPortText(const std::string& strPort)
{
    const char* p = strPort.c_str();
    char* pEnd = nullptr;
    errno = 0;
    long long nValue = std::strtoll(p, &pEnd, 10);
    if (pEnd == p)
        return -1;
    // As a "%d" conversion stores it: the low 32 bits of what was read.
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<unsigned long long>(nValue)));
}

void CClientComms::Begin()
{
    m_linkSlots.Release(1);
}

void CClientComms::End()
{
    {
        CLockedPtr<CLinkList> pList(m_links);
        // The worker ends only on a stop request or after its timeout, when no link lives: the
        // link's end is the host's doing and must not wait out the link's polls.
        for (CLink* pLink : *pList)
            pLink->StopThreadsAtOnce();
    }
    (void)m_linkSlots.Wait(INFINITE);
}

void CClientComms::Pause()
{
    const quillon_timing::CTimings timings = quillon_timing::GetTimings();
    const double dPause = timings.dConnectPauseSeconds;
    const double dWaitMs = std::clamp(timings.dPauseWaitSeconds * 1000.0, 1.0, 3600000.0);
    CTimer timer;
    for (;;)
    {
        if (Stopping())
            return;
        double dElapsed = timer.Elapsed();
        if (dElapsed >= dPause)
            return;
        double dLeft = (dPause - dElapsed) * 1000.0;
        (void)m_workerWake.Wait(static_cast<DWORD>(std::min(dLeft + 1.0, dWaitMs)));
    }
}

void CClientComms::Run()
{
    const quillon_timing::CTimings timings = quillon_timing::GetTimings();
    int nFailed = 0;
    std::string strIP = m_strHost;
    std::string strPort = m_strPort;
    if (m_nProxyType != PROXY_NONE)
    {
        strIP = m_strProxyHost;
        strPort = m_strProxyPort;
    }
    DWORD nIP = quillon_platform::InetAddr(strIP);
    if (nIP == INADDR_NONE_VALUE)
    {
        DWORD nFound = 0;
        if (quillon_platform::ResolveHostIPv4(strIP, nFound))
            nIP = nFound;
    }
    int nPort = ReadPortText(strPort);
    if (nPort < 1)
        return;
    auto bStop = [this] { return Stopping(); };

    for (;;)
    {
        if (Stopping())
            break;
        if (m_linkSlots.Wait(quillon_timing::POLL_MS, bStop))
            continue;
        // The link before this one gave its token back before closing its socket; waiting for its
        // thread here gives its descriptors back before the next link needs them, and keeps the
        // ended links from piling up over reconnects.
        ReapEndedLinks();

        // The link, and with it its wake-ups, is made before its socket: a process that has fewer
        // descriptors free than a link needs then waits as with none, and no connection reaches the
        // decoder only to be closed before the log-on. The link allocates its transformer and frame
        // cutter too, so nothrow alone would not keep a failure from ending this thread.
        std::unique_ptr<CSocketLink> pLink;
        try
        {
            pLink.reset(new CSocketLink);
        }
        catch (...)
        {
        }
        SOCKET s = pLink ? quillon_platform::CreateTcpSocket() : INVALID_SOCKET;
        if (s == INVALID_SOCKET)
        {
            // Not a failed attempt, so it is not counted; but without the pause a process that has
            // run out of descriptors or memory would have this thread spin until some come back.
            pLink.reset();
            m_linkSlots.Release(1);
            Pause();
            continue;
        }
        bool bOK = quillon_platform::ConnectWithLimit(s, nIP, static_cast<std::uint16_t>(nPort & 0xFFFF),
                                                      timings.dConnectAttemptSeconds, bStop, &m_workerWake);
        if (!bOK)
        {
            // A connect cut short by a stop request is not a failed attempt.
            if (!Stopping() && ++nFailed >= quillon_timing::CONNECT_ATTEMPTS)
            {
                m_thread.RequestStop();
                OnTimeout();
            }
        }
        else if (m_nProxyType != PROXY_NONE)
        {
            try
            {
                bOK = NegotiateProxy(s);
            }
            catch (...)
            {
                // A request that cannot be built fails the attempt like a refusal.
                bOK = false;
            }
        }

        if (!bOK)
        {
            quillon_platform::CloseSocket(s);
            pLink.reset();
            m_linkSlots.Release(1);
            Pause();
            continue;
        }

        CConnection* pConnection = GetConnection();
        bool bListed = false;
        try
        {
            CLockedPtr<CLinkList> pList(m_links);
            pList->push_back(pLink.get());
            bListed = true;
        }
        catch (...)
        {
        }
        // The token taken above now belongs to the link, which gives it back when it ends.
        if (!bListed || !pLink->Start(this, pConnection, s))
        {
            // A link that could not be listed or whose thread could not start would never give its
            // token back.
            {
                CLockedPtr<CLinkList> pList(m_links);
                pList->remove(pLink.get());
            }
            pConnection->SetLink(nullptr);
            if (bListed)
                pLink->CloseUnstarted();
            else
                quillon_platform::CloseSocket(s);
            pLink.reset();
            m_linkSlots.Release(1);
            Pause();
        }
        else
        {
            // Started: the link is the lists' now, and the owner deletes it once it has ended.
            (void)pLink.release();
        }
    }
}

bool CClientComms::SendRequest(SOCKET s, const std::string& strRequest)
{
    // Only the host stops the worker while it negotiates: a request that waits for room ends at once.
    auto bStop = [this] { return Stopping(); };
    const quillon_timing::CTimings timings = quillon_timing::GetTimings();
    return quillon_platform::SendAll(s, strRequest.data(), strRequest.size(), timings.dAbandonWriteSeconds,
                                     timings.dWriteWaitSeconds, bStop, bStop, &m_workerWake);
}

bool CClientComms::ReadReply(SOCKET s, unsigned char* pReply, std::size_t nLength)
{
    // A proxy that accepts and never answers must not hold the worker, and with it Stop, for ever.
    return quillon_platform::RecvExact(
        s, reinterpret_cast<char*>(pReply), nLength, quillon_timing::GetTimings().dProxyReplySeconds,
        [this] { return Stopping(); }, &m_workerWake);
}

bool CClientComms::NegotiateProxy(SOCKET s)
{
    int nTargetPort = ReadPortText(m_strPort);
    if (nTargetPort < 1)
        return false;
    std::uint16_t nPort = static_cast<std::uint16_t>(nTargetPort & 0xFFFF);
    switch (m_nProxyType)
    {
    case PROXY_SOCKS4:
        return NegotiateSocks4(s, false, nPort);
    case PROXY_SOCKS4A:
        return NegotiateSocks4(s, true, nPort);
    case PROXY_SOCKS5:
        return NegotiateSocks5(s, nPort);
    default:
        return false;
    }
}

bool CClientComms::NegotiateSocks4(SOCKET s, bool bSocks4a, std::uint16_t nPort)
{
    DWORD nIP = INADDR_NONE_VALUE;
    if (!bSocks4a)
    {
        nIP = quillon_platform::InetAddr(m_strHost);
        DWORD nFound = 0;
        if (nIP == INADDR_NONE_VALUE && quillon_platform::ResolveHostIPv4(m_strHost, nFound))
            nIP = nFound;
    }
    std::string strRequest;
    if (!quillon_socks::BuildSocks4Request(bSocks4a, nPort, nIP, m_strProxyUser, m_strHost, strRequest))
        return false;
    unsigned char reply[8];
    return SendRequest(s, strRequest) && ReadReply(s, reply, sizeof reply) && quillon_socks::Socks4Granted(reply);
}

bool CClientComms::NegotiateSocks5(SOCKET s, std::uint16_t nPort)
{
    unsigned char reply[4];
    if (!SendRequest(s, quillon_socks::Socks5Greeting()) || !ReadReply(s, reply, 2))
        return false;
    switch (quillon_socks::Socks5MethodChosen(reply))
    {
    case quillon_socks::SOCKS5_METHOD_NONE:
        break;
    case quillon_socks::SOCKS5_METHOD_PASSWORD:
    {
        std::string strAuth;
        if (!quillon_socks::BuildSocks5Auth(m_strProxyUser, m_strProxyPassword, strAuth) ||
            !SendRequest(s, strAuth) || !ReadReply(s, reply, 2) || !quillon_socks::Socks5AuthAccepted(reply))
            return false;
        break;
    }
    default:
        return false;
    }
    std::string strConnect;
    if (!quillon_socks::BuildSocks5Connect(m_strHost, nPort, strConnect) || !SendRequest(s, strConnect) ||
        !ReadReply(s, reply, 4))
        return false;
    unsigned char nNameLength = 0;
    if (reply[3] == 3 && !ReadReply(s, &nNameLength, 1))
        return false;
    int nAddress = quillon_socks::Socks5AddressLength(reply, nNameLength);
    if (nAddress < 0)
        return false;
    // The whole reply is read, so the first byte the link receives is the decoder's.
    unsigned char rest[255 + 2];
    if (!ReadReply(s, rest, static_cast<std::size_t>(nAddress) + 2))
        return false;
    return quillon_socks::Socks5Succeeded(reply);
}
