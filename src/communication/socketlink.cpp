#include "communication/socketlink.h"

#include "communication/timing.h"
#include "platform/assertion.h"

bool CSocketLink::Start(CComms* pOwner, CConnection* pConnection, SOCKET s)
{
    QASSERT(s != INVALID_SOCKET);
    m_socket = s;
    return CLink::Start(pOwner, pConnection);
}

void CSocketLink::Open()
{
    (void)quillon_platform::SetNoDelay(m_socket);
}

void CSocketLink::Close()
{
    quillon_platform::CloseSocket(m_socket);
    m_socket = INVALID_SOCKET;
}

int CSocketLink::Receive(std::string& out)
{
    if (quillon_platform::WaitReadable(m_socket, quillon_timing::POLL_MS, &StopWake()) != 1)
        return 0;
    char temp[512];
    int n = quillon_platform::Recv(m_socket, temp, sizeof temp);
    if (n <= 0)
        return -1;
    out.assign(temp, static_cast<std::size_t>(n));
    return 1;
}

bool CSocketLink::Send(const std::string& strFrame)
{
    // The whole frame goes out even when the kernel takes it in parts; a torn frame would corrupt
    // the stream for the decoder. A write that cannot go on is given up only once the link stops:
    // at once when the host stops it, after the abandon limit when the decoder ended the link. After
    // a frame given up part-way nothing more goes out, not even the close frame.
    const quillon_timing::CTimings timings = quillon_timing::GetTimings();
    return quillon_platform::SendAll(
        m_socket, strFrame.data(), strFrame.size(), timings.dAbandonWriteSeconds, timings.dWriteWaitSeconds,
        [this] { return IsStopping(); }, [this] { return IsStoppingAtOnce(); }, &WriteWake(), &m_bTorn);
}
