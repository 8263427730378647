#include "communication/cryptconnection.h"

namespace
{
// The cipher's IV input: the message id's four bytes, least significant first, so both ends derive
// the same IV from the id that travels with the body.
std::string IVFromId(DWORD nId)
{
    const char bytes[4] = {static_cast<char>(nId & 0xFF), static_cast<char>((nId >> 8) & 0xFF),
                           static_cast<char>((nId >> 16) & 0xFF), static_cast<char>((nId >> 24) & 0xFF)};
    return std::string(bytes, 4);
}
} // namespace

CCryptConnection::CCryptConnection(bool bEncrypt, bool bCompress)
    : m_bEncrypt(bEncrypt), m_bCompress(bCompress), m_pCompressor(std::make_unique<CCompression>(0)),
      m_pEncryptor(std::make_unique<CEncryption>(0))
{
}

// The encryptor goes before the compressor: members are destroyed in reverse order.
CCryptConnection::~CCryptConnection() = default;

CCryptConnection::CryptSettings CCryptConnection::GetSettings() const
{
    CSingleLock lock(m_csSettings);
    CryptSettings settings;
    settings.bEncrypt = m_bEncrypt;
    settings.bCompress = m_bCompress;
    settings.strKey = m_strKey;
    settings.nGeneration = m_nSettingsGeneration.load();
    return settings;
}

void CCryptConnection::SetSwitches(bool bEncrypt, bool bCompress)
{
    CSingleLock lock(m_csSettings);
    m_bEncrypt = bEncrypt;
    m_bCompress = bCompress;
    ++m_nSettingsGeneration;
}

void CCryptConnection::SetKey(const std::string& strKey)
{
    CSingleLock lock(m_csSettings);
    m_strKey = strKey;
    ++m_nSettingsGeneration;
}

bool CCryptConnection::TransformOutgoing(std::string& strOut, const CTransportMsg& msg,
                                         const CryptSettings& settings)
{
    if (settings.bEncrypt)
    {
        // Encryption always compresses first, so the cipher works on the smaller text.
        std::string strTemp;
        m_pCompressor->Compress(strTemp, msg.m_strData);
        m_pEncryptor->Encrypt(strOut, strTemp, settings.strKey, IVFromId(msg.m_nId));
        return true;
    }
    if (settings.bCompress)
    {
        m_pCompressor->Compress(strOut, msg.m_strData);
        return true;
    }
    return false;
}

bool CCryptConnection::TransformIncoming(std::string& strOut, const CTransportMsg& msg,
                                         const CryptSettings& settings)
{
    if (settings.bEncrypt)
    {
        std::string strTemp;
        m_pEncryptor->Decrypt(strTemp, msg.m_strData, settings.strKey, IVFromId(msg.m_nId));
        m_pCompressor->Decompress(strOut, strTemp);
        return true;
    }
    if (settings.bCompress)
    {
        m_pCompressor->Decompress(strOut, msg.m_strData);
        return true;
    }
    return false;
}

void CCryptConnection::SendMsg(const CTransportMsg& msg)
{
    if (GetState() != STATE_CONNECTED)
        return;
    // A reconnect may rewrite the settings while this thread is still in its transforms: work on
    // one copy throughout, and queue only if that copy is still the live one.
    const CryptSettings settings = GetSettings();
    CTransportMsg Msg2(msg.m_nId, msg.m_nPriority, msg.m_bReplace);
    const bool bTransformed = TransformOutgoing(Msg2.m_strData, msg, settings);

    // The queue lock is re-entrant; holding it across the check and the insertion keeps the
    // handshake from declaring a new link ready in between (it stores STATE_CONNECTED under it).
    bool bQueued = false;
    {
        CLockedPtr<CMsgQueue> pMsgQue(m_queOutgoing);
        if (m_nSettingsGeneration.load() != settings.nGeneration)
            return;
        bQueued = QueueOutgoing(bTransformed ? Msg2 : msg);
    }
    // Woken only now: a send thread woken under the lock would at once block on it again, and
    // every message would cost it two wake-ups.
    if (bQueued)
        m_evOutgoing.Set();
}

void CCryptConnection::OnReceive(const CTransportMsg& msg)
{
    if (GetState() != STATE_CONNECTED)
        return;
    const CryptSettings settings = GetSettings();
    CTransportMsg Msg2(msg.m_nId, msg.m_nPriority, msg.m_bReplace);
    if (TransformIncoming(Msg2.m_strData, msg, settings))
        OnMessage(Msg2);
    else
        OnMessage(msg);
}

void CCryptConnection::OnLinkUp()
{
    // Retire the previous link's settings before clearing: a sender that copied them either queued
    // before the clearing or finds them stale once it has the queue's lock.
    {
        CSingleLock lock(m_csSettings);
        ++m_nSettingsGeneration;
    }
    ClearQueues();
    SetState(STATE_HANDSHAKE);
}

void CCryptConnection::OnLinkDown()
{
    if (GetState() == STATE_CONNECTED)
        CConnection::OnLinkDown();
}
