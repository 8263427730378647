#include "encryptcompress/encryptionimpl.h"

#include "encryptcompress/cryptopphashmd5.h"
#include "encryptcompress/cryptoppencryptionimpl.h"

#include <new>

std::atomic<int> CEncryptionImpl::s_nImplementation{0};

CEncryptionImpl::~CEncryptionImpl() = default;

// @locks s_csCryptoPP, through the implementation.
void CEncryptionImpl::HashKeyText(std::string& out, const std::string& text)
{
    CCryptoPPEncryptionImpl::HashKeyText(out, text);
}

// @locality any thread; takes no lock.
CHashMD5* CEncryptionImpl::CreateHashMD5()
{
    try
    {
        return new CCryptoPPHashMD5;
    }
    catch (...)
    {
        return nullptr;
    }
}

// @locality any thread; takes no lock.
void CEncryptionImpl::DestroyHashMD5(CHashMD5** ppHash)
{
    if (ppHash == nullptr)
        return;
    delete *ppHash;
    *ppHash = nullptr;
}

int CEncryptionImpl::GetHashMD5Size()
{
    return CCryptoPPHashMD5::GetDigestSize();
}
