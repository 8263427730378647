#pragma once
// The MD5 wrapper on Crypto++. Every failure inside Crypto++ becomes a false result.
#include "encryptcompress/hashmd5.h"

#include <memory>

namespace CryptoPP
{
namespace Weak1
{
class MD5;
}
} // namespace CryptoPP

class CCryptoPPHashMD5 : public CHashMD5
{
public:
    CCryptoPPHashMD5();
    ~CCryptoPPHashMD5() override;
    CCryptoPPHashMD5(const CCryptoPPHashMD5&) = delete;
    CCryptoPPHashMD5& operator=(const CCryptoPPHashMD5&) = delete;

    // One object is used by one thread at a time; no lock is taken.
    bool Update(const unsigned char* pData, std::size_t nLength) override;
    bool Final(unsigned char* pDigest) override;
    bool Verify(const unsigned char* pDigest) override;

    static int GetDigestSize();

private:
    // Kept behind a pointer so that users of this header need not see Crypto++'s weak namespace.
    std::unique_ptr<CryptoPP::Weak1::MD5> m_pHash;
};
