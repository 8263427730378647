#include "encryptcompress/cryptopphashmd5.h"

// MD5 sits in Crypto++'s namespace of weak algorithms, which it hides unless asked for.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <crypto++/md5.h>

namespace
{
constexpr int MD5_DIGEST_SIZE = 16;
static_assert(CryptoPP::Weak1::MD5::DIGESTSIZE == MD5_DIGEST_SIZE, "MD5 digests are 16 bytes");
} // namespace

CCryptoPPHashMD5::CCryptoPPHashMD5() : m_pHash(new CryptoPP::Weak1::MD5) {}

CCryptoPPHashMD5::~CCryptoPPHashMD5() = default;

// @locality any thread, one at a time per object; takes no lock.
bool CCryptoPPHashMD5::Update(const unsigned char* pData, std::size_t nLength)
{
    if (pData == nullptr && nLength != 0)
        return false;
    bool bResult = true;
    try
    {
        m_pHash->Update(pData, nLength);
    }
    catch (...)
    {
        bResult = false;
    }
    return bResult;
}

// @locality any thread, one at a time per object; takes no lock.
bool CCryptoPPHashMD5::Final(unsigned char* pDigest)
{
    if (pDigest == nullptr)
        return false;
    bool bResult = true;
    try
    {
        m_pHash->Final(pDigest);
    }
    catch (...)
    {
        bResult = false;
    }
    return bResult;
}

// @locality any thread, one at a time per object; takes no lock.
bool CCryptoPPHashMD5::Verify(const unsigned char* pDigest)
{
    if (pDigest == nullptr)
        return false;
    bool bResult = true;
    try
    {
        bResult = m_pHash->Verify(pDigest);
    }
    catch (...)
    {
        bResult = false;
    }
    return bResult;
}

int CCryptoPPHashMD5::GetDigestSize()
{
    return MD5_DIGEST_SIZE;
}
