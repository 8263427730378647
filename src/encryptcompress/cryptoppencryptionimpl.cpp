#include "encryptcompress/cryptoppencryptionimpl.h"

#include "platform/assertion.h"
#include "platform/nodestructor.h"
#include "platform/processlocks.h"

#include <crypto++/cast.h>
#include <crypto++/filters.h>
#include <crypto++/modes.h>
#include <crypto++/sha.h>

#include <mutex>

#ifndef QUILLON_DEFAULT_KEY_TEXT
#error "QUILLON_DEFAULT_KEY_TEXT must be set by the build"
#endif

namespace
{
// Key texts shorter than this are replaced by the letter form of the default key text.
constexpr std::size_t MIN_KEY_TEXT_LENGTH = 10;
// The IV string is brought to this size before the mode takes its first cipher block from it.
constexpr std::size_t IV_STRING_SIZE = 16;
constexpr std::size_t KEY_SIZE = CryptoPP::CAST128::DEFAULT_KEYLENGTH;
static_assert(KEY_SIZE == 16, "the cipher key is 16 bytes");

// Built while the library is loaded, so no thread meets it half-built, and never destroyed: a log-on
// may still be deriving its key at the process's exit. Until a text is set it holds no heap memory,
// the build's text being a literal.
QUILLON_BUILT_AT_LOAD quillon_platform::CNoDestructor<std::optional<std::string>> g_strDefaultKeyText;

const CryptoPP::byte* Bytes(const std::string& str)
{
    return reinterpret_cast<const CryptoPP::byte*>(str.data());
}

// Runs one CBC transform over in through a padding filter; out is left empty on any failure.
// @locks the caller holds s_csCryptoPP.
template <class BlockCipher, class Mode>
void TransformCBC(std::string& out, const std::string& in, const std::string& strKey, const std::string& iv)
{
    std::string strOut;
    try
    {
        QASSERT(strKey.size() == CryptoPP::CAST128::DEFAULT_KEYLENGTH);
        std::string strIV(iv);
        strIV.resize(IV_STRING_SIZE, '\0');
        BlockCipher cipher(Bytes(strKey), strKey.size());
        Mode mode(cipher, Bytes(strIV));
        CryptoPP::StreamTransformationFilter filter(mode, new CryptoPP::StringSink(strOut));
        filter.Put(Bytes(in), in.size());
        filter.MessageEnd();
    }
    catch (...)
    {
        strOut.clear();
    }
    out.swap(strOut);
}
} // namespace

CCriticalSection& CCryptoPPEncryptionImpl::CryptoPPLock()
{
    // Built while the library is loaded and never destroyed, so a thread still ciphering at the
    // process's exit finds it intact.
    return quillon_platform::GetProcessLock(quillon_platform::PROCESS_LOCK_CIPHER);
}

std::optional<std::string>& CCryptoPPEncryptionImpl::DefaultKeyText()
{
    return *g_strDefaultKeyText;
}

// @locks s_csCryptoPP
std::string CCryptoPPEncryptionImpl::GetDefaultKeyText()
{
    std::lock_guard<CCriticalSection> lock(CryptoPPLock());
    return DefaultKeyText().value_or(QUILLON_DEFAULT_KEY_TEXT);
}

// @locks s_csCryptoPP
void CCryptoPPEncryptionImpl::SetDefaultKeyText(const std::string& strText)
{
    std::lock_guard<CCriticalSection> lock(CryptoPPLock());
    DefaultKeyText() = strText;
}

CCryptoPPEncryptionImpl::CCryptoPPEncryptionImpl()
{
    s_nImplementation.store(0);
}

CCryptoPPEncryptionImpl::~CCryptoPPEncryptionImpl() = default;

void CCryptoPPEncryptionImpl::Initialize() {}

void CCryptoPPEncryptionImpl::Uninitialize() {}

// @locks s_csCryptoPP
void CCryptoPPEncryptionImpl::HashKeyText(std::string& out, const std::string& text)
{
    std::lock_guard<CCriticalSection> lock(CryptoPPLock());
    // A failed digest leaves the buffer zero, which reads as 40 letters A.
    CryptoPP::byte str[CryptoPP::SHA1::DIGESTSIZE] = {};
    try
    {
        CryptoPP::SHA1().CalculateDigest(str, Bytes(text), text.size());
    }
    catch (...)
    {
    }
    std::string strOut;
    strOut.reserve(2 * sizeof(str));
    for (CryptoPP::byte b : str)
    {
        strOut += static_cast<char>('A' + (b >> 4));
        strOut += static_cast<char>('A' + (b & 0x0F));
    }
    out.swap(strOut);
}

// @locks s_csCryptoPP, and again through HashKeyText for a key text under 10 characters.
void CCryptoPPEncryptionImpl::DeriveKey(std::string& key, const std::string& keyText)
{
    std::lock_guard<CCriticalSection> lock(CryptoPPLock());
    std::string strPW(keyText);
    if (strPW.size() < MIN_KEY_TEXT_LENGTH)
    {
        std::string strPassword(GetDefaultKeyText());
        HashKeyText(strPW, strPassword);
    }
    // Two letters make one byte; for letters A to P this undoes HashKeyText, and any other
    // character goes through the same formula modulo 256. A last unpaired character is dropped.
    std::string strKey;
    strKey.reserve(strPW.size() / 2);
    for (std::size_t i = 0; i + 1 < strPW.size(); i += 2)
    {
        const int c1 = static_cast<unsigned char>(strPW[i]);
        const int c2 = static_cast<unsigned char>(strPW[i + 1]);
        strKey += static_cast<char>(static_cast<unsigned char>(16 * (c1 - 'A') + (c2 - 'A')));
    }
    strKey.resize(KEY_SIZE, '\0');
    key.swap(strKey);
}

// @locks s_csCryptoPP
void CCryptoPPEncryptionImpl::Digest(std::string& out, const std::string& in)
{
    std::lock_guard<CCriticalSection> lock(CryptoPPLock());
    std::string strOut(CryptoPP::SHA1::DIGESTSIZE, '\0');
    try
    {
        CryptoPP::SHA1().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(&strOut[0]), Bytes(in), in.size());
    }
    catch (...)
    {
        strOut.assign(CryptoPP::SHA1::DIGESTSIZE, '\0');
    }
    out.swap(strOut);
}

void CCryptoPPEncryptionImpl::EncryptReserved(std::string&, const std::string&, const std::string&,
                                              const std::string&)
{
}

// @locks s_csCryptoPP
void CCryptoPPEncryptionImpl::Encrypt(std::string& out, const std::string& in, const std::string& key,
                                      const std::string& iv)
{
    std::lock_guard<CCriticalSection> lock(CryptoPPLock());
    TransformCBC<CryptoPP::CAST128::Encryption, CryptoPP::CBC_Mode_ExternalCipher::Encryption>(out, in, key,
                                                                                               iv);
}

void CCryptoPPEncryptionImpl::DecryptReserved(std::string&, const std::string&, const std::string&,
                                              const std::string&)
{
}

// @locks s_csCryptoPP
void CCryptoPPEncryptionImpl::Decrypt(std::string& out, const std::string& in, const std::string& key,
                                      const std::string& iv)
{
    std::lock_guard<CCriticalSection> lock(CryptoPPLock());
    TransformCBC<CryptoPP::CAST128::Decryption, CryptoPP::CBC_Mode_ExternalCipher::Decryption>(out, in, key,
                                                                                               iv);
}
