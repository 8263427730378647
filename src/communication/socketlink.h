#pragma once
// A link over one connected, blocking TCP socket, which it owns from Start on and closes as the
// last act of its main thread.
#include "communication/link.h"
#include "platform/socket.h"

class CSocketLink : public CLink
{
public:
    CSocketLink() = default;
    ~CSocketLink() override = default;

    // Takes over the connected socket s and starts the link (see CLink::Start).
    // @locality the owner's worker thread.
    bool Start(CComms* pOwner, CConnection* pConnection, SOCKET s);
    // Closes the socket of a link whose Start failed, so the caller can delete it.
    void CloseUnstarted() { Close(); }

protected:
    void Open() override;
    void Close() override;
    int Receive(std::string& out) override;
    bool Send(const std::string& strFrame) override;

private:
    SOCKET m_socket = INVALID_SOCKET;
    // Set once a frame was given up part-way: nothing more may follow it. Under the write lock.
    bool m_bTorn = false;
};
