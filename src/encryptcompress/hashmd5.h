#pragma once
// An incremental MD5 (RFC 1321) behind an abstract interface. Objects come from
// CEncryption::CreateHashMD5 and go back through CEncryption::DestroyHashMD5.
#include <cstddef>

class CHashMD5
{
public:
    virtual ~CHashMD5();

    // Adds nLength bytes at pData to the current message. False when the hash failed.
    virtual bool Update(const unsigned char* pData, std::size_t nLength) = 0;

    // Writes the 16-byte digest of the current message to pDigest and starts a new, empty message.
    virtual bool Final(unsigned char* pDigest) = 0;

    // Compares the digest of the current message with the 16 bytes at pDigest and starts a new,
    // empty message. True only when they are equal.
    virtual bool Verify(const unsigned char* pDigest) = 0;
};
