#pragma once
// The cryptographic service the rest of the library holds: CAST-128/CBC body cipher, SHA-1 digest,
// the 16-byte cipher key made from a key text, the 40-letter password digest text, and MD5.
// No exception leaves it; a failed transform gives an empty output.
#include "encryptcompress/encryptionimpl.h"
#include "encryptcompress/hashmd5.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

class CEncryption
{
public:
    // Every index selects the Crypto++ implementation; callers pass 0.
    explicit CEncryption(int nImplementation);
    virtual ~CEncryption();
    CEncryption(const CEncryption&) = delete;
    CEncryption& operator=(const CEncryption&) = delete;

    // out receives the cipher text of in: CAST-128 in CBC mode with PKCS #7 padding, under a
    // 16-byte key; the IV is the first 8 bytes of iv after zero fill. Empty on failure.
    // @locks s_csCryptoPP
    void Encrypt(std::string& out, const std::string& in, const std::string& key, const std::string& iv);
    // The inverse of Encrypt. Empty when in is empty, not a multiple of 8 or badly padded.
    // @locks s_csCryptoPP
    void Decrypt(std::string& out, const std::string& in, const std::string& key, const std::string& iv);
    // out receives the 20 raw bytes of SHA-1 over in.
    // @locks s_csCryptoPP
    void Digest(std::string& out, const std::string& in);
    // key receives exactly 16 bytes. An empty keyText stands for the empty key text setting, a
    // keyText under 10 characters for the default key text setting.
    // @locks s_csCryptoPP (not nested on this path)
    void DeriveKey(std::string& key, const std::string& keyText);
    // Reserved slots; the implementation does nothing in them.
    void EncryptReserved(std::string& out, const std::string& in, const std::string& key,
                         const std::string& iv);
    void DecryptReserved(std::string& out, const std::string& in, const std::string& key,
                         const std::string& iv);

    // out receives 40 capital letters A to P that encode the SHA-1 of text.
    // @locks s_csCryptoPP
    static void HashKeyText(std::string& out, const std::string& text);

    // Process-wide start-up and shut-down; safe at any time and more than once.
    static void Initialize();
    static void Uninitialize();
    static bool IsInitialized() { return s_bInitialized.load(); }

    // "CryptoPP" for 0, the empty text for any other index.
    static const char* GetImplementationName(int nIndex);
    // The index of the exactly equal name, or the number of implementations (1) when none is.
    static int GetImplementationIndex(const char* szName);

    // The caller owns the object and gives it back through DestroyHashMD5. Null only when no
    // object could be made.
    static CHashMD5* CreateHashMD5();
    // Deletes *ppHash when set; the caller's pointer is null afterwards.
    static void DestroyHashMD5(CHashMD5** ppHash);
    // 16.
    static int GetHashMD5Size();

    // The key text whose letter form DeriveKey uses in place of an empty key text. The decoder
    // holds the same text. Built in at configure time; tests may change it.
    // @locks s_csCryptoPP
    static std::string GetEmptyKeyText();
    static void SetEmptyKeyText(const std::string& strText);

private:
    // The text set by SetEmptyKeyText; none for the build's own.
    static std::optional<std::string>& EmptyKeyText();

    std::unique_ptr<CEncryptionImpl> m_pEncryption;
    static std::atomic<bool> s_bInitialized;
};
