#pragma once
// The client's communications manager: one link slot; its worker connects to the decoder,
// directly or through a SOCKS proxy, hands each connected socket to a new socket link, connects
// again as soon as a link ends, pauses after a failed attempt, and gives up after 10 failed
// connects within one run.
#include "communication/comms.h"
#include "platform/socket.h"

#include <string>

class CClientComms : public CComms
{
public:
    CClientComms();
    ~CClientComms() override;

    // The 10th failed connect of one run. @locality worker thread; no lock held.
    virtual void OnTimeout() = 0;

    // The port a text names, read as "%d" reads it: leading blanks, a sign, the digits; -1 when
    // no number is there.
    static int ReadPortText(const std::string& strPort);

protected:
    void Begin() override;
    void End() override;
    void Run() override;

private:
    // The proxy negotiation for the target m_strHost:m_strPort on a socket connected to the proxy.
    bool NegotiateProxy(SOCKET s);
    bool NegotiateSocks4(SOCKET s, bool bSocks4a, std::uint16_t nPort);
    bool NegotiateSocks5(SOCKET s, std::uint16_t nPort);
    bool SendRequest(SOCKET s, const std::string& strRequest);
    bool ReadReply(SOCKET s, unsigned char* pReply, std::size_t nLength);
    // The pause after a failed attempt: ends early when the worker is told to stop.
    void Pause();
    bool Stopping() const { return !m_thread.KeepRunning(); }
};
