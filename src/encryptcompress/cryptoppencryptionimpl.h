#pragma once
// The cipher, digest and key derivation on Crypto++: CAST-128 in CBC mode with PKCS #7 padding,
// SHA-1, and the letter form of a digest that serves as password text and key text.
#include "encryptcompress/encryptionimpl.h"

#include "platform/critsec.h"

#include <optional>
#include <string>

class CCryptoPPEncryptionImpl : public CEncryptionImpl
{
public:
    CCryptoPPEncryptionImpl();
    ~CCryptoPPEncryptionImpl() override;
    CCryptoPPEncryptionImpl(const CCryptoPPEncryptionImpl&) = delete;
    CCryptoPPEncryptionImpl& operator=(const CCryptoPPEncryptionImpl&) = delete;

    // @locks s_csCryptoPP, and again through HashKeyText for a key text under 10 characters.
    void DeriveKey(std::string& key, const std::string& keyText) override;
    // @locks s_csCryptoPP
    void Digest(std::string& out, const std::string& in) override;
    void EncryptReserved(std::string& out, const std::string& in, const std::string& key,
                         const std::string& iv) override;
    // @locks s_csCryptoPP
    void Encrypt(std::string& out, const std::string& in, const std::string& key,
                 const std::string& iv) override;
    void DecryptReserved(std::string& out, const std::string& in, const std::string& key,
                         const std::string& iv) override;
    // @locks s_csCryptoPP
    void Decrypt(std::string& out, const std::string& in, const std::string& key,
                 const std::string& iv) override;

    // out receives 40 letters A to P: each SHA-1 byte of text as two letters, high half first.
    // @locks s_csCryptoPP
    static void HashKeyText(std::string& out, const std::string& text);

    // Process-wide set-up and clean-up hooks; Crypto++ needs none.
    static void Initialize();
    static void Uninitialize();

    // The key text whose letter form DeriveKey uses in place of a key text under 10 characters.
    // The decoder holds the same text. Built in at configure time; tests may change it.
    // @locks s_csCryptoPP
    static std::string GetDefaultKeyText();
    static void SetDefaultKeyText(const std::string& strText);

    // The one recursive lock around every cipher and SHA-1 operation of the process. DeriveKey
    // takes it again through HashKeyText, so it has to be re-entrant.
    static CCriticalSection& CryptoPPLock();

private:
    // The text set by SetDefaultKeyText; none for the build's own.
    static std::optional<std::string>& DefaultKeyText();
};
