#pragma once
// The abstract cipher and digest interface behind CEncryption, and the statics that pick the
// implementation for the operations that need no object.
#include <atomic>
#include <string>

class CHashMD5;

class CEncryptionImpl
{
public:
    virtual ~CEncryptionImpl();

    // key receives exactly 16 bytes made from keyText.
    virtual void DeriveKey(std::string& key, const std::string& keyText) = 0;
    // out receives the 20 raw bytes of SHA-1 over in.
    virtual void Digest(std::string& out, const std::string& in) = 0;
    virtual void EncryptReserved(std::string& out, const std::string& in, const std::string& key,
                                 const std::string& iv) = 0;
    // out receives the cipher text of in, or nothing on failure.
    virtual void Encrypt(std::string& out, const std::string& in, const std::string& key,
                         const std::string& iv) = 0;
    virtual void DecryptReserved(std::string& out, const std::string& in, const std::string& key,
                                 const std::string& iv) = 0;
    // out receives the plain text of in, or nothing on failure (bad length or padding).
    virtual void Decrypt(std::string& out, const std::string& in, const std::string& key,
                         const std::string& iv) = 0;

    // Every index selects the one implementation there is.
    static void HashKeyText(std::string& out, const std::string& text);
    // Returns a new MD5 object, or null when none could be made.
    static CHashMD5* CreateHashMD5();
    // Deletes *ppHash when set and clears the caller's pointer.
    static void DestroyHashMD5(CHashMD5** ppHash);
    static int GetHashMD5Size();

    // Index of the selected implementation; only ever 0. Atomic, as every construction on any
    // thread writes it.
    static std::atomic<int> s_nImplementation;
};
