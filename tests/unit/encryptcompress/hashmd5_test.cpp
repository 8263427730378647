/*
 * Tests the MD5 hasher that CEncryption creates and destroys, against the RFC 1321 vectors, split
 * and empty updates, Verify and null pointers. The fixture creates one hasher per test and
 * destroys it in TearDown. The tests show that Final and Verify both end the current message, so
 * the next Update starts a new one.
 */
#include "encryptcompress/encryption.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
std::string Hex(const unsigned char* p, std::size_t n)
{
    static const char* const szDigits = "0123456789abcdef";
    std::string strHex;
    for (std::size_t i = 0; i < n; ++i)
    {
        strHex += szDigits[p[i] >> 4];
        strHex += szDigits[p[i] & 0x0F];
    }
    return strHex;
}

// Writes one byte per digit pair until the terminating NUL, so p must hold strlen(szHex) / 2
// bytes.
void Unhex(const char* szHex, unsigned char* p)
{
    for (std::size_t i = 0; szHex[2 * i] != '\0'; ++i)
        p[i] = static_cast<unsigned char>(std::stoi(std::string(szHex + 2 * i, 2), nullptr, 16));
}

const unsigned char* Bytes(const char* sz)
{
    return reinterpret_cast<const unsigned char*>(sz);
}

// The MD5 of a zero-length message, expected whenever Final or Verify runs with nothing added
// since the last reset.
const char* const EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e";

// Hands the object back however a test ends.
class HashMD5Test : public ::testing::Test
{
protected:
    // m_pHash is set by its member initializer before SetUp runs, so this only stops a test whose
    // creation failed.
    void SetUp() override { ASSERT_NE(m_pHash, nullptr); }
    void TearDown() override { CEncryption::DestroyHashMD5(&m_pHash); }

    std::string Final()
    {
        unsigned char digest[16] = {};
        // EXPECT rather than ASSERT because this helper returns a value, and gtest's ASSERT macros
        // work only in void functions.
        EXPECT_TRUE(m_pHash->Final(digest));
        return Hex(digest, sizeof(digest));
    }

    CHashMD5* m_pHash = CEncryption::CreateHashMD5();
};

TEST_F(HashMD5Test, Rfc1321TestSuite)
{
    const struct
    {
        const char* szMessage;
        const char* szDigest;
    } rows[] = {
        {"", EMPTY_MD5},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // One object serves every message in turn.
    for (const auto& row : rows)
    {
        // Reusing the object works only because each Final starts a fresh message.
        ASSERT_TRUE(m_pHash->Update(Bytes(row.szMessage), std::strlen(row.szMessage)));
        EXPECT_EQ(Final(), row.szDigest) << row.szMessage;
    }
}

TEST_F(HashMD5Test, PiecesEmptyUpdatesAndRepeatedFinal)
{
    const char* szMessage =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    // Splits fall on the first byte, mid-block, exactly on the 64-byte block boundary and one byte
    // before the end.
    for (std::size_t nSplit : {1, 13, 64, 79})
    {
        ASSERT_TRUE(m_pHash->Update(Bytes(szMessage), 0));
        ASSERT_TRUE(m_pHash->Update(Bytes(szMessage), nSplit));
        ASSERT_TRUE(m_pHash->Update(nullptr, 0));
        ASSERT_TRUE(m_pHash->Update(Bytes(szMessage) + nSplit, std::strlen(szMessage) - nSplit));
        EXPECT_EQ(Final(), "57edf4a22be3c955ac49da2e2107b67a") << nSplit;
    }
    // A Final with no Update since the previous one yields the empty-message digest.
    EXPECT_EQ(Final(), EMPTY_MD5);
}

TEST_F(HashMD5Test, VerifyComparesAndStartsANewMessage)
{
    unsigned char digest[16];
    Unhex("900150983cd24fb0d6963f7d28e17f72", digest);

    ASSERT_TRUE(m_pHash->Update(Bytes("abc"), 3));
    EXPECT_TRUE(m_pHash->Verify(digest));
    // The message is gone now, so the same digest no longer matches.
    EXPECT_FALSE(m_pHash->Verify(digest));

    unsigned char empty[16];
    Unhex(EMPTY_MD5, empty);
    EXPECT_TRUE(m_pHash->Verify(empty));
    EXPECT_TRUE(m_pHash->Verify(empty));

    // Flips one bit in the first, a middle and the last byte. Verify ends the message each time,
    // so "abc" is added again on every pass.
    for (int nByte : {0, 7, 15})
    {
        unsigned char changed[16];
        std::memcpy(changed, digest, sizeof(changed));
        changed[nByte] ^= 0x01;
        ASSERT_TRUE(m_pHash->Update(Bytes("abc"), 3));
        EXPECT_FALSE(m_pHash->Verify(changed)) << nByte;
    }
}

TEST_F(HashMD5Test, NullBuffersFailInsteadOfCrashing)
{
    // Null buffers report failure; the 5-byte length shows that a null pointer is refused even
    // with a non-zero length.
    EXPECT_FALSE(m_pHash->Update(nullptr, 5));
    EXPECT_FALSE(m_pHash->Final(nullptr));
    EXPECT_FALSE(m_pHash->Verify(nullptr));
}

TEST(HashMD5StaticsTest, DestroyClearsThePointerAndSizeIs16)
{
    CEncryption::Uninitialize();
    // Called twice straight after shut-down to show the size needs no start-up and stays 16.
    EXPECT_EQ(CEncryption::GetHashMD5Size(), 16);
    EXPECT_EQ(CEncryption::GetHashMD5Size(), 16);

    CHashMD5* pHash = CEncryption::CreateHashMD5();
    ASSERT_NE(pHash, nullptr);
    CEncryption::DestroyHashMD5(&pHash);
    EXPECT_EQ(pHash, nullptr);
    // Destroying again through the now-null pointer, or passing a null address, does nothing.
    CEncryption::DestroyHashMD5(&pHash);
    EXPECT_EQ(pHash, nullptr);
    CEncryption::DestroyHashMD5(nullptr);
}
} // namespace
