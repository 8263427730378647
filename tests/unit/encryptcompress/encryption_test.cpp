/*
 * Checks CEncryption's key-text hashing, key derivation, SHA-1 digest and CAST-128/CBC cipher
 * against values computed independently with nettle or worked by hand. Small local helpers build
 * the expected bytes: Pattern makes deterministic input, Sha1 and NettleCbcEncrypt compute
 * reference results, and Pkcs7Pad and CipherIV shape the plain text and IV the way the cipher is
 * expected to see them. Most tests use one fixture object built with implementation index 0. The
 * last tests cover the static start-up and shut-down calls and a run where several threads share
 * the cipher lock.
 */
#include "encryptcompress/encryption.h"
#include "encryptcompress/cryptoppencryptionimpl.h"

#include <gtest/gtest.h>

#include <nettle/cast128.h>
#include <nettle/cbc.h>
#include <nettle/sha1.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// The expected values here come from nettle and from hand-worked bytes, never from the library.
namespace
{
// Lower-case hex, two digits per byte, high nibble first, so a failing EXPECT_EQ prints readable
// bytes.
std::string Hex(const std::string& str)
{
    static const char* const szDigits = "0123456789abcdef";
    std::string strHex;
    for (unsigned char c : str)
    {
        strHex += szDigits[c >> 4];
        strHex += szDigits[c & 0x0F];
    }
    return strHex;
}

// Turns each pair of hex digits into one byte; the loop needs i + 1 < size, so a trailing odd
// digit is dropped.
std::string Unhex(const std::string& strHex)
{
    std::string str;
    for (std::size_t i = 0; i + 1 < strHex.size(); i += 2)
        str += static_cast<char>(std::stoi(strHex.substr(i, 2), nullptr, 16));
    return str;
}

// Deterministic bytes of every value, zero included.
std::string Pattern(std::size_t nLength, std::uint32_t nSeed)
{
    std::string str(nLength, '\0');
    for (std::size_t i = 0; i < nLength; ++i)
    {
        // Linear congruential step; the byte taken is bits 16 to 23 of the new state, so the same
        // length and seed always give the same string.
        nSeed = nSeed * 1103515245u + 12345u;
        str[i] = static_cast<char>(nSeed >> 16);
    }
    return str;
}

// Raw 20-byte SHA-1 through nettle, used as the reference that the library's hashing must match.
std::string Sha1(const std::string& str)
{
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, str.size(), reinterpret_cast<const std::uint8_t*>(str.data()));
    std::string strDigest(SHA1_DIGEST_SIZE, '\0');
    sha1_digest(&ctx, strDigest.size(), reinterpret_cast<std::uint8_t*>(&strDigest[0]));
    return strDigest;
}

// The IV as the cipher sees it: the IV string zero-filled, first block only.
std::string CipherIV(const std::string& iv)
{
    std::string strIV(iv);
    // Zero-filling first means a short IV such as the 4-byte g_strIV becomes its 4 bytes followed
    // by 4 zeros; substr then keeps only CAST128_BLOCK_SIZE bytes, so anything past the eighth
    // byte is ignored.
    strIV.resize(16, '\0');
    return strIV.substr(0, CAST128_BLOCK_SIZE);
}

// CAST-128/CBC over a whole number of blocks, no padding.
std::string NettleCbcEncrypt(const std::string& strPlain, const std::string& key, const std::string& iv)
{
    cast128_ctx ctx;
    // The key length is passed straight to nettle, so callers give the 16-byte g_strKey.
    cast5_set_key(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
    std::string strIV = CipherIV(iv);
    std::string strOut(strPlain.size(), '\0');
    // cbc_encrypt chains blocks through strIV and overwrites it; the input length must be a whole
    // number of 8-byte blocks, which Pkcs7Pad or the hand-built blocks guarantee.
    cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(cast128_encrypt), CAST128_BLOCK_SIZE,
                reinterpret_cast<std::uint8_t*>(&strIV[0]), strPlain.size(),
                reinterpret_cast<std::uint8_t*>(&strOut[0]),
                reinterpret_cast<const std::uint8_t*>(strPlain.data()));
    return strOut;
}

std::string Pkcs7Pad(const std::string& str)
{
    // Always adds 1 to 8 bytes, each holding the pad length: 7 bytes get one 0x01, while 8 bytes
    // get a whole extra block of eight 0x08.
    const std::size_t nPad = CAST128_BLOCK_SIZE - str.size() % CAST128_BLOCK_SIZE;
    return str + std::string(nPad, static_cast<char>(nPad));
}

const std::string g_strKey = Unhex("0123456712345678234567893456789a");
// The 4 bytes of the XML message id, least significant first, as the connections pass them.
const std::string g_strIV = Unhex("00000003");

class EncryptionTest : public ::testing::Test
{
protected:
    // Index 0 selects the one implementation the name table lists, "CryptoPP".
    CEncryption m_encryption{0};
};

TEST_F(EncryptionTest, HashKeyTextSpellsSha1InLettersAToP)
{
    // A non-empty starting value shows that HashKeyText replaces the output instead of appending
    // to it.
    std::string strOut = "stale";
    CEncryption::HashKeyText(strOut, "abc");
    EXPECT_EQ(strOut, "KJJJDODGEHAGIBGKLKDOCFHBHIFAMCGMJMNANIJN");

    // Covers the empty text, embedded zero and 0xff bytes, and a long input.
    for (const std::string& strText : {std::string(), std::string("\0x\xff", 3), Pattern(1000, 7)})
    {
        CEncryption::HashKeyText(strOut, strText);
        ASSERT_EQ(strOut.size(), 40u);
        std::string strDecoded;
        for (std::size_t i = 0; i < 40; i += 2)
        {
            ASSERT_TRUE(strOut[i] >= 'A' && strOut[i] <= 'P' && strOut[i + 1] >= 'A' && strOut[i + 1] <= 'P');
            // Each letter pair is read back as a byte, high nibble first, with 'A' standing for 0
            // and 'P' for 15, and the result must equal the raw SHA-1.
            strDecoded += static_cast<char>((strOut[i] - 'A') * 16 + (strOut[i + 1] - 'A'));
        }
        EXPECT_EQ(strDecoded, Sha1(strText));
    }
}

TEST_F(EncryptionTest, DeriveKeyFollowsTheKeyTable)
{
    ASSERT_EQ(CEncryption::GetEmptyKeyText(), "IfNothingGiven");
    ASSERT_EQ(CCryptoPPEncryptionImpl::GetDefaultKeyText(), "tovemquripazelnowcbgi");
    // Only the first 16 bytes of the SHA-1 form a key, and the two fallback keys must differ so
    // the rows below can tell the cases apart.
    const std::string strEmptyKey = Sha1("IfNothingGiven").substr(0, 16);
    const std::string strDefaultKey = Sha1("tovemquripazelnowcbgi").substr(0, 16);
    ASSERT_NE(strEmptyKey, strDefaultKey);
    std::string strHashed;
    CEncryption::HashKeyText(strHashed, "secret password");

    const std::string strZeros(16, '\0');
    // Together the rows show that empty text maps to the empty-text key and text under 10
    // characters to the default key. Longer text is read as letter pairs into at most 16 bytes,
    // zero-filled, ignoring an odd last character and anything past 32 letters. For example
    // "abcdefghij" gives ('a'-'A')*16 + ('b'-'A') = 32*16 + 33 = 545, and 545 mod 256 = 0x21.
    struct Row
    {
        std::string strText;
        std::string strKey;
    } rows[] = {
        {"", strEmptyKey},
        {"a", strDefaultKey},
        {"123456789", strDefaultKey},
        {std::string("\0\0\0", 3), strDefaultKey},
        {strHashed, Sha1("secret password").substr(0, 16)},
        {"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", Unhex("0123456789abcdef0123456789abcdef")},
        {"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOPPP", Unhex("0123456789abcdef0123456789abcdef")},
        {"AAAPPPBBCC", Unhex("000fff1122") + std::string(11, '\0')},
        {"AAAPPPBBCCX", Unhex("000fff1122") + std::string(11, '\0')},
        // Characters outside A to P go through the same formula, modulo 256.
        {"abcdefghij", Unhex("21436587a9") + std::string(11, '\0')},
        {"0123456789", Unhex("e002244668") + std::string(11, '\0')},
        {std::string("\xff\x80\0AAAAAAA", 10), Unhex("1ff0000000") + std::string(11, '\0')},
    };
    for (const Row& row : rows)
    {
        std::string strKey = "stale key text that is long";
        // The long stale value checks that DeriveKey replaces the whole output even when the new
        // key is shorter.
        m_encryption.DeriveKey(strKey, row.strText);
        EXPECT_EQ(Hex(strKey), Hex(row.strKey)) << "key text \"" << row.strText << "\"";
    }
}

// Changes process-wide settings, so both are restored at the end; only EXPECT checks come before
// that, so the restore runs even when a check fails.
TEST_F(EncryptionTest, KeyTextSettingsCanBeChanged)
{
    const std::string strEmpty = CEncryption::GetEmptyKeyText();
    const std::string strDefault = CCryptoPPEncryptionImpl::GetDefaultKeyText();
    CEncryption::SetEmptyKeyText("another empty text");
    CCryptoPPEncryptionImpl::SetDefaultKeyText("another default text");

    std::string strKey;
    // Empty text takes the empty-text setting, while "short" (5 characters) falls under the
    // 10-character threshold and takes the default setting.
    m_encryption.DeriveKey(strKey, "");
    EXPECT_EQ(Hex(strKey), Hex(Sha1("another empty text").substr(0, 16)));
    m_encryption.DeriveKey(strKey, "short");
    EXPECT_EQ(Hex(strKey), Hex(Sha1("another default text").substr(0, 16)));

    CEncryption::SetEmptyKeyText(strEmpty);
    CCryptoPPEncryptionImpl::SetDefaultKeyText(strDefault);
}

TEST_F(EncryptionTest, DigestIsRawSha1)
{
    // Runs from empty input up to 70000 bytes, which spans many SHA-1 blocks.
    for (const std::string& strIn : {std::string(), std::string("QLNPRF") + g_strKey, Pattern(70000, 3)})
    {
        std::string strOut = "stale";
        m_encryption.Digest(strOut, strIn);
        EXPECT_EQ(Hex(strOut), Hex(Sha1(strIn)));
    }
}

TEST_F(EncryptionTest, CipherTextMatchesNettleCast128CbcWithPkcs7)
{
    // The lengths sit around the 8-byte block edges plus large odd sizes. Zero-length input still
    // yields one full block of padding.
    for (std::size_t nLength : {0, 1, 7, 8, 9, 15, 16, 17, 255, 4096, 32771})
    {
        const std::string strPlain = Pattern(nLength, static_cast<std::uint32_t>(nLength));
        std::string strCipher = "stale";
        m_encryption.Encrypt(strCipher, strPlain, g_strKey, g_strIV);
        // PKCS#7 always adds a block's worth or less, so for example 8 bytes become 8 * (8/8 + 1)
        // = 16 and 9 bytes become 16 as well.
        EXPECT_EQ(strCipher.size(), 8 * (nLength / 8 + 1)) << nLength;
        EXPECT_EQ(strCipher, NettleCbcEncrypt(Pkcs7Pad(strPlain), g_strKey, g_strIV)) << nLength;

        std::string strBack = "stale";
        m_encryption.Decrypt(strBack, strCipher, g_strKey, g_strIV);
        EXPECT_EQ(strBack, strPlain) << nLength;
    }
}

TEST_F(EncryptionTest, OnlyTheFirstEightBytesOfTheZeroFilledIVCount)
{
    const std::string strPlain = Pattern(40, 1);
    // The reference IV is the first 8 bytes of the zero-filled form that every IV in the list
    // below reduces to.
    const std::string strExpected = NettleCbcEncrypt(Pkcs7Pad(strPlain), g_strKey, Unhex("0102030400000000"));
    for (const std::string& iv :
         {Unhex("01020304"), Unhex("0102030400000000"), Unhex("0102030400000000ffffffff"),
          Unhex("01020304000000001122334455667788aabb")})
    {
        std::string strCipher;
        m_encryption.Encrypt(strCipher, strPlain, g_strKey, iv);
        EXPECT_EQ(strCipher, strExpected) << Hex(iv);
    }
    std::string strCipher;
    // An empty IV zero-fills to eight zero bytes.
    m_encryption.Encrypt(strCipher, strPlain, g_strKey, "");
    EXPECT_EQ(strCipher, NettleCbcEncrypt(Pkcs7Pad(strPlain), g_strKey, std::string(8, '\0')));
}

TEST_F(EncryptionTest, DecryptRejectsBadLengthsAndPadding)
{
    // Blocks whose plain text ends in the given bytes, enciphered without padding by nettle.
    const std::string strBody = Pattern(8, 9);
    // Every row must decrypt to an empty string. The rows cover lengths that are zero or not a
    // multiple of 8, a last byte of 0 or above 8, pad bytes that do not all match, and one broken
    // byte inside a full pad of 8.
    struct Row
    {
        const char* szName;
        std::string strCipher;
    } rows[] = {
        {"empty", ""},
        {"7 bytes", Pattern(7, 1)},
        {"9 bytes", NettleCbcEncrypt(Pkcs7Pad("x"), g_strKey, g_strIV) + "x"},
        {"pad value 0", NettleCbcEncrypt(strBody + Unhex("0102030405060700"), g_strKey, g_strIV)},
        {"pad value 9", NettleCbcEncrypt(strBody + Unhex("0909090909090909"), g_strKey, g_strIV)},
        {"pad value 0xff", NettleCbcEncrypt(strBody + Unhex("01020304050607ff"), g_strKey, g_strIV)},
        {"pad bytes differ", NettleCbcEncrypt(strBody + Unhex("0102030405020303"), g_strKey, g_strIV)},
        {"pad of 8 broken", NettleCbcEncrypt(strBody + Unhex("0808080808080708"), g_strKey, g_strIV)},
    };
    for (const Row& row : rows)
    {
        std::string strOut = "stale";
        m_encryption.Decrypt(strOut, row.strCipher, g_strKey, g_strIV);
        EXPECT_EQ(strOut, "") << row.szName;
    }

    // The boundaries of valid padding: a full block of 8, and a single 1.
    std::string strOut;
    // A full block of 0x08 is removed entirely, leaving only the first block.
    m_encryption.Decrypt(strOut, NettleCbcEncrypt(strBody + std::string(8, '\x08'), g_strKey, g_strIV),
                         g_strKey, g_strIV);
    EXPECT_EQ(strOut, strBody);
    // A last byte of 0x01 strips one byte only, so the preceding 0x00 survives as data.
    m_encryption.Decrypt(strOut, NettleCbcEncrypt(strBody + Unhex("aabbccddeeff0001"), g_strKey, g_strIV),
                         g_strKey, g_strIV);
    EXPECT_EQ(Hex(strOut), Hex(strBody + Unhex("aabbccddeeff00")));
}

TEST_F(EncryptionTest, KeyCast128RefusesGivesEmptyOutput)
{
    // The wrong key size is reported as a programming error; the transform still fails cleanly.
    std::string strOut = "stale";
    // An empty key is not a valid CAST-128 key length, so both directions must leave the stale
    // output empty.
    m_encryption.Encrypt(strOut, "some text", "", g_strIV);
    EXPECT_EQ(strOut, "");
    strOut = "stale";
    m_encryption.Decrypt(strOut, NettleCbcEncrypt(Pkcs7Pad("x"), g_strKey, g_strIV), "", g_strIV);
    EXPECT_EQ(strOut, "");
}

TEST_F(EncryptionTest, ImplementationNameTable)
{
    // Only index 0 has a name; any other index, negative included, gives an empty string.
    EXPECT_STREQ(CEncryption::GetImplementationName(0), "CryptoPP");
    EXPECT_STREQ(CEncryption::GetImplementationName(1), "");
    EXPECT_STREQ(CEncryption::GetImplementationName(-1), "");
    // The lookup is an exact, case-sensitive match; every other name, including an empty or null
    // one, gives 1.
    EXPECT_EQ(CEncryption::GetImplementationIndex("CryptoPP"), 0);
    EXPECT_EQ(CEncryption::GetImplementationIndex("cryptopp"), 1);
    EXPECT_EQ(CEncryption::GetImplementationIndex("CryptoPP "), 1);
    EXPECT_EQ(CEncryption::GetImplementationIndex(""), 1);
    EXPECT_EQ(CEncryption::GetImplementationIndex(nullptr), 1);
}

TEST(EncryptionStaticsTest, WorkWithoutAndAfterStartUp)
{
    // Starts from the shut-down state to show that the statics start up on first use.
    CEncryption::Uninitialize();
    std::string strOut;
    CEncryption::HashKeyText(strOut, "abc");
    EXPECT_EQ(strOut, "KJJJDODGEHAGIBGKLKDOCFHBHIFAMCGMJMNANIJN");
    EXPECT_TRUE(CEncryption::IsInitialized());

    CEncryption::Uninitialize();
    // Constructing an object also starts the library up.
    CEncryption encryption(7); // any index gives the one implementation
    EXPECT_TRUE(CEncryption::IsInitialized());
    encryption.Encrypt(strOut, "x", g_strKey, g_strIV);
    EXPECT_EQ(strOut, NettleCbcEncrypt(Pkcs7Pad("x"), g_strKey, g_strIV));

    // Repeated calls are harmless.
    CEncryption::Initialize();
    CEncryption::Initialize();
    CEncryption::Uninitialize();
    CEncryption::Uninitialize();
    EXPECT_FALSE(CEncryption::IsInitialized());
}

// A short key text makes DeriveKey take the cipher lock a second time on its own thread while other
// threads keep the lock busy with the cipher. It must neither deadlock nor race.
TEST(EncryptionThreadsTest, NestedLockUnderLoad)
{
    constexpr int nWorkers = 4;
    constexpr int nRounds = 200;
    // Computed up front so the threads only compare against it and do not call the library to
    // build the reference.
    const std::string strDefaultKey = Sha1(CCryptoPPEncryptionImpl::GetDefaultKeyText()).substr(0, 16);
    std::atomic<int> nFailures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < nWorkers; ++w)
        workers.emplace_back(
            [w, &nFailures]
            {
                // Each worker owns its object, so any interference between threads comes through
                // shared library state such as the cipher lock.
                CEncryption encryption(0);
                const std::string strPlain = Pattern(100 + w, static_cast<std::uint32_t>(w));
                for (int i = 0; i < nRounds; ++i)
                {
                    std::string strCipher;
                    std::string strBack;
                    encryption.Encrypt(strCipher, strPlain, g_strKey, g_strIV);
                    encryption.Decrypt(strBack, strCipher, g_strKey, g_strIV);
                    // A plain-text mismatch is counted instead of asserted, because gtest
                    // assertions are not meant to be raised from other threads.
                    if (strBack != strPlain)
                        nFailures++;
                }
            });
    std::thread deriver(
        [&]
        {
            CEncryption encryption(0);
            for (int i = 0; i < nRounds; ++i)
            {
                std::string strKey;
                encryption.DeriveKey(strKey, "short");
                if (strKey != strDefaultKey)
                    nFailures++;
                std::string strText;
                CEncryption::HashKeyText(strText, "password");
                // A hashed text of 40 letters takes the decoding path without a nested lock,
                // alternating with the short-text path above.
                encryption.DeriveKey(strKey, strText);
                if (strKey != Sha1("password").substr(0, 16))
                    nFailures++;
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    deriver.join();
    EXPECT_EQ(nFailures.load(), 0);
}
} // namespace
