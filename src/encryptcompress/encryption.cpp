#include "encryptcompress/encryption.h"

#include "encryptcompress/cryptoppencryptionimpl.h"
#include "encryptcompress/implementationtable.h"
#include "platform/assertion.h"
#include "platform/nodestructor.h"

#include <mutex>

#ifndef QUILLON_EMPTY_KEY_TEXT
#error "QUILLON_EMPTY_KEY_TEXT must be set by the build"
#endif

namespace
{
const char* const g_szImplementationNames[] = {"CryptoPP"};

// Built while the library is loaded, so no thread meets it half-built, and never destroyed: a log-on
// may still be deriving its key at the process's exit. Until a text is set it holds no heap memory,
// the build's text being a literal.
QUILLON_BUILT_AT_LOAD quillon_platform::CNoDestructor<std::optional<std::string>> g_strEmptyKeyText;
} // namespace

std::atomic<bool> CEncryption::s_bInitialized{false};

std::optional<std::string>& CEncryption::EmptyKeyText()
{
    return *g_strEmptyKeyText;
}

// @locks s_csCryptoPP
std::string CEncryption::GetEmptyKeyText()
{
    std::lock_guard<CCriticalSection> lock(CCryptoPPEncryptionImpl::CryptoPPLock());
    return EmptyKeyText().value_or(QUILLON_EMPTY_KEY_TEXT);
}

// @locks s_csCryptoPP
void CEncryption::SetEmptyKeyText(const std::string& strText)
{
    std::lock_guard<CCriticalSection> lock(CCryptoPPEncryptionImpl::CryptoPPLock());
    EmptyKeyText() = strText;
}

CEncryption::CEncryption(int nImplementation)
{
    // There is one implementation; every index selects it.
    (void)nImplementation;
    if (!s_bInitialized.load())
        Initialize();
    try
    {
        m_pEncryption.reset(new CCryptoPPEncryptionImpl);
    }
    catch (...)
    {
    }
    QASSERT(m_pEncryption);
}

CEncryption::~CEncryption() = default;

void CEncryption::Encrypt(std::string& out, const std::string& in, const std::string& key,
                          const std::string& iv)
{
    if (m_pEncryption)
        m_pEncryption->Encrypt(out, in, key, iv);
    else
        out.clear();
}

void CEncryption::Decrypt(std::string& out, const std::string& in, const std::string& key,
                          const std::string& iv)
{
    if (m_pEncryption)
        m_pEncryption->Decrypt(out, in, key, iv);
    else
        out.clear();
}

void CEncryption::Digest(std::string& out, const std::string& in)
{
    if (m_pEncryption)
        m_pEncryption->Digest(out, in);
    else
        out.clear();
}

// @locks s_csCryptoPP, taken and released in turn: the empty key text is turned into its letter
// form here, before the implementation takes the lock, so this path never nests it.
void CEncryption::DeriveKey(std::string& key, const std::string& keyText)
{
    if (!m_pEncryption)
    {
        key.clear();
        return;
    }
    if (!keyText.empty())
    {
        m_pEncryption->DeriveKey(key, keyText);
        return;
    }
    std::string plain(GetEmptyKeyText());
    std::string hashed;
    HashKeyText(hashed, plain);
    m_pEncryption->DeriveKey(key, hashed);
}

void CEncryption::EncryptReserved(std::string& out, const std::string& in, const std::string& key,
                                  const std::string& iv)
{
    if (m_pEncryption)
        m_pEncryption->EncryptReserved(out, in, key, iv);
}

void CEncryption::DecryptReserved(std::string& out, const std::string& in, const std::string& key,
                                  const std::string& iv)
{
    if (m_pEncryption)
        m_pEncryption->DecryptReserved(out, in, key, iv);
}

// @locks s_csCryptoPP
void CEncryption::HashKeyText(std::string& out, const std::string& text)
{
    if (!s_bInitialized.load())
        Initialize();
    CEncryptionImpl::HashKeyText(out, text);
}

void CEncryption::Initialize()
{
    CCryptoPPEncryptionImpl::Initialize();
    s_bInitialized.store(true);
}

void CEncryption::Uninitialize()
{
    CCryptoPPEncryptionImpl::Uninitialize();
    s_bInitialized.store(false);
}

const char* CEncryption::GetImplementationName(int nIndex)
{
    return ImplementationName(g_szImplementationNames, nIndex);
}

int CEncryption::GetImplementationIndex(const char* szName)
{
    return ImplementationIndex(g_szImplementationNames, szName);
}

CHashMD5* CEncryption::CreateHashMD5()
{
    if (!s_bInitialized.load())
        Initialize();
    return CEncryptionImpl::CreateHashMD5();
}

void CEncryption::DestroyHashMD5(CHashMD5** ppHash)
{
    if (!s_bInitialized.load())
        Initialize();
    CEncryptionImpl::DestroyHashMD5(ppHash);
}

int CEncryption::GetHashMD5Size()
{
    if (!s_bInitialized.load())
        Initialize();
    return CEncryptionImpl::GetHashMD5Size();
}
