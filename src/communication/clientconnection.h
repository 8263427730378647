#pragma once
// The client's end of a link to the decoder: an encrypting connection that logs on at the start of
// every link. It answers the decoder's greeting with the connect request, keeps the server
// information, switches the body transforms on as the decoder asks, proves the key when encryption
// is on, and declares the connection ready or refused.
#include "communication/cryptconnection.h"
#include "communication/payloadstack.h"
#include "quillon/quilloncpp.h"

#include <string>

// Log-on messages from the decoder.
constexpr DWORD MSG_GREETING = 0x100000;
constexpr DWORD MSG_SERVER_INFO = 0x100001;
constexpr DWORD MSG_KEY_VALIDATION = 0x100002;
constexpr DWORD MSG_REJECTION = 0x100003;
// Log-on messages to the decoder.
constexpr DWORD MSG_CONNECT_REQUEST = 0x200000;
constexpr DWORD MSG_KEY_PROOF = 0x200001;
constexpr DWORD MSG_HANDSHAKE_DONE = 0x200002;

// Bits of the decoder's flags word.
constexpr DWORD SERVER_FLAGS_MASK = 0x07;
constexpr DWORD SERVER_FLAG_ENCRYPT = 0x10;
constexpr DWORD SERVER_FLAG_COMPRESS = 0x20;

// The label that precedes the connection key in the key proof; the decoder hashes the same bytes.
constexpr char KEY_PROOF_LABEL[] = "QLNPRF";
constexpr std::size_t KEY_PROOF_LABEL_SIZE = sizeof(KEY_PROOF_LABEL) - 1;

class CClientConnection : public CCryptConnection
{
public:
    CClientConnection();
    // Builds the same object; n has no effect.
    explicit CClientConnection(DWORD n);
    ~CClientConnection() override;

    bool QueryFlag() override;
    // @locality link main thread, before the receive and send threads start.
    void OnLinkUp() override;
    // @locality link main thread, after the receive and send threads have ended.
    void OnLinkDown() override;
    // The log-on; after it, application messages go to the encrypting connection.
    // @locality link main thread; takes the outgoing queue's lock to queue replies, never while a
    // hook runs.
    void OnReceive(const CTransportMsg& msg) override;
    // True until the log-on completes, so the link keeps a silent decoder's side alive meanwhile.
    // @locality link receive thread.
    bool WantsKeepAlive() override;

    // Derives the connection key from password, then queues the connect request with the fields in
    // this order. @locality link main thread (from OnConnectRequested); takes the outgoing queue's
    // lock.
    virtual void SendConnectRequest(const std::string& user, const std::string& password, const BYTE& a,
                                    const BYTE& b, LONG c, QuillonFormat format, DWORD d);

protected:
    // Appends a log-on message at the back of the outgoing queue, past the ordering and the body
    // transforms. @locality link main thread; takes the outgoing queue's lock.
    void QueueHandshakeMsg(DWORD nId, const std::string& strBody);
    void SendKeyProof();
    // @locality link main thread; takes the outgoing queue's lock, releases it before OnConnected.
    void CompleteHandshake();
    // @locality link main thread; no queue lock held.
    void Refuse();

    ServerInfo m_serverInfo;
};
