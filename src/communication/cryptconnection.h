#pragma once
// A connection that compresses, or compresses and encrypts, every application body in both
// directions, and that puts a log-on handshake between link-up and STATE_CONNECTED. A derived class
// runs the handshake, sets the switches and the key, and declares the connection ready.
#include "communication/baseclasses.h"
#include "encryptcompress/compression.h"
#include "encryptcompress/encryption.h"
#include "platform/critsec.h"

#include <atomic>
#include <memory>
#include <string>

class CCryptConnection : public CConnection
{
public:
    CCryptConnection(bool bEncrypt, bool bCompress);
    ~CCryptConnection() override;

    // Transforms the body as the handshake switched on and queues the result, only in
    // STATE_CONNECTED; otherwise drops the message untouched.
    // @locality any thread; the transforms run outside every queue lock, then the outgoing queue's
    // lock is taken.
    void SendMsg(const CTransportMsg& msg) override;
    // Clears both queues and enters STATE_HANDSHAKE without a notification.
    // @locality link main thread.
    void OnLinkUp() override;
    // Falls back to STATE_NOT_CONNECTED with OnDisconnected only from STATE_CONNECTED; a link lost
    // during the handshake leaves state and queues as they are. @locality link main thread.
    void OnLinkDown() override;
    // Restores the body and passes it to OnMessage, only in STATE_CONNECTED.
    // @locality link main thread.
    void OnReceive(const CTransportMsg& msg) override;

protected:
    // One consistent set of transform settings, copied out as a whole.
    struct CryptSettings
    {
        bool bEncrypt = false;
        bool bCompress = false;
        std::string strKey;
        DWORD nGeneration = 0;
    };

    // @locality any thread; takes the settings lock briefly.
    CryptSettings GetSettings() const;
    // The handshake's writes. @locality link main thread, outside STATE_CONNECTED; take the settings
    // lock briefly.
    void SetSwitches(bool bEncrypt, bool bCompress);
    void SetKey(const std::string& strKey);

    // Settings: read and written only under m_csSettings, so a sender never mixes the switches of
    // one handshake with the key of another.
    bool m_bEncrypt;
    bool m_bCompress;
    std::string m_strKey;
    std::unique_ptr<CCompression> m_pCompressor;
    std::unique_ptr<CEncryption> m_pEncryptor;

private:
    // Leaves strOut empty when no transform is on and the body is to pass unchanged.
    // @locality any thread; no lock held.
    bool TransformOutgoing(std::string& strOut, const CTransportMsg& msg, const CryptSettings& settings);
    bool TransformIncoming(std::string& strOut, const CTransportMsg& msg, const CryptSettings& settings);

    mutable CCriticalSection m_csSettings;
    // Advances with every settings write and every link-up, under m_csSettings. A sender queues its
    // body only when the value it copied with the settings still holds while it has the outgoing
    // queue's lock, so a body transformed for one link never goes out on the next one.
    std::atomic<DWORD> m_nSettingsGeneration{0};
};
