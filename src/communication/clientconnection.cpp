#include "communication/clientconnection.h"

#include "communication/linkframe.h"

#include <cstring>
#include <memory>

static_assert(REJECTION_RECORD_SIZE == REJECT_BLOCK_SIZE,
              "the rejection record fills the connection's block");

CClientConnection::CClientConnection() : CCryptConnection(false, false) {}

CClientConnection::CClientConnection(DWORD n) : CClientConnection()
{
    (void)n;
}

CClientConnection::~CClientConnection() = default;

bool CClientConnection::QueryFlag()
{
    return false;
}

void CClientConnection::QueueHandshakeMsg(DWORD nId, const std::string& strBody)
{
    auto pMsg = std::make_unique<CTransportMsg>(nId, 0, false);
    pMsg->m_strData = strBody;
    AppendOutgoing(pMsg.release());
}

void CClientConnection::SendConnectRequest(const std::string& user, const std::string& password,
                                           const BYTE& a, const BYTE& b, LONG c, QuillonFormat format,
                                           DWORD d)
{
    // The key is fixed here, before the decoder says whether it will be used, and holds for the link.
    std::string strKey;
    m_pEncryptor->DeriveKey(strKey, password);
    SetKey(strKey);

    std::string strBody;
    COutStack out(strBody);
    out << user << password << a << b << c << format << d;
    QueueHandshakeMsg(MSG_CONNECT_REQUEST, strBody);
}

void CClientConnection::SendKeyProof()
{
    std::string strInput(KEY_PROOF_LABEL, KEY_PROOF_LABEL_SIZE);
    strInput += GetSettings().strKey;
    std::string strKeyHash;
    m_pEncryptor->Digest(strKeyHash, strInput);

    std::string strBody;
    COutStack out(strBody);
    out << strKeyHash;
    QueueHandshakeMsg(MSG_KEY_PROOF, strBody);
}

void CClientConnection::CompleteHandshake()
{
    {
        // The done message must lead every application message, and senders are let in only by
        // STATE_CONNECTED: store it under the same lock after the message is in place.
        CLockedPtr<CMsgQueue> pMsgQue(m_queOutgoing);
        AppendOutgoingLocked(*pMsgQue,
                             std::make_unique<CTransportMsg>(MSG_HANDSHAKE_DONE, 0, false).release());
        SetState(STATE_CONNECTED);
        m_evOutgoing.Set();
    }
    OnConnected();
}

void CClientConnection::Refuse()
{
    SetState(STATE_NOT_CONNECTED);
    OnDisconnected();
}

void CClientConnection::OnReceive(const CTransportMsg& msg)
{
    if (msg.m_nId == TRANSFER_ID_KEEPALIVE)
        return;

    if (msg.m_nId == MSG_REJECTION)
    {
        // A short record leaves the block as it was; the rejection stands all the same.
        CInStack in(msg.m_strData);
        in >> m_rejectBlock;
        SetState(STATE_NOT_CONNECTED);
        OnDisconnected();
        StopLink();
        return;
    }

    if (GetState() != STATE_HANDSHAKE)
    {
        CCryptConnection::OnReceive(msg);
        return;
    }

    switch (msg.m_nId)
    {
    case MSG_GREETING:
        OnConnectRequested();
        break;
    case MSG_SERVER_INFO:
    {
        ServerInfoMsg infoMsg;
        CInStack in(msg.m_strData);
        in >> infoMsg;
        if (!in.IsOK())
        {
            Refuse();
            break;
        }
        m_serverInfo = infoMsg.info;
        m_nServerFlags = static_cast<BYTE>(infoMsg.nFlags & SERVER_FLAGS_MASK);
        const bool bEncrypt = (infoMsg.nFlags & SERVER_FLAG_ENCRYPT) != 0;
        SetSwitches(bEncrypt, (infoMsg.nFlags & SERVER_FLAG_COMPRESS) != 0);
        if (bEncrypt)
            SendKeyProof();
        else
            CompleteHandshake();
        break;
    }
    case MSG_KEY_VALIDATION:
    {
        BYTE nKeyValidation = 0;
        CInStack in(msg.m_strData);
        in >> nKeyValidation;
        if (in.IsOK() && nKeyValidation == 1)
            CompleteHandshake();
        else
            Refuse();
        break;
    }
    default:
        break;
    }
}

void CClientConnection::OnLinkUp()
{
    CCryptConnection::OnLinkUp();
}

void CClientConnection::OnLinkDown()
{
    if (GetState() == STATE_CONNECTED)
        CCryptConnection::OnLinkDown();
    // Every link starts plain; the key and the server information stay for the next connect request.
    SetSwitches(false, false);
    std::memset(m_rejectBlock, 0, sizeof(m_rejectBlock));
}

bool CClientConnection::WantsKeepAlive()
{
    return GetState() != STATE_CONNECTED;
}
