/*
 * Checks the test decoder's own body codec against fixed expected outputs and round trips. It
 * covers hashing a key text to letters, deriving the 16-byte key from a key text by its length and
 * characters, the client's key text and key proof, and CAST-128 CBC with its padding and IV rules.
 * It also covers zlib streams with their damage checks, and EncodeBody/DecodeBody choosing those
 * steps from the server flags. Each round trip pairs a function with its inverse, so a fault in
 * either side shows.
 */
#include "bodycodec.h"
#include "testbytes.h"

#include <gtest/gtest.h>

namespace qtest
{
namespace
{

// Reference values computed with an independent SHA-1.
const char kEmptyTextKey[] = "7d1d75c7298300f9ba620da33de5b8c8";   // SHA-1("IfNothingGiven"), 16 bytes
const char kDefaultTextKey[] = "eeb1fcdc8b8848aa4b174b272c113ad5"; // SHA-1("tovemquripazelnowcbgi"), 16 bytes

TEST(BodyCodec, HashKeyTextIsFortyLettersFromAToP)
{
    EXPECT_EQ(HashKeyText("abc"), "KJJJDODGEHAGIBGKLKDOCFHBHIFAMCGMJMNANIJN");
    // The empty text still hashes to 40 letters, one per half-byte of a 20-byte digest, and the 16
    // letters A to P cover every half-byte value.
    std::string empty = HashKeyText("");
    ASSERT_EQ(empty.size(), 40u);
    EXPECT_EQ(empty.find_first_not_of("ABCDEFGHIJKLMNOP"), std::string::npos);
}

TEST(BodyCodec, DeriveKeyFollowsTheKeyTextRules)
{
    const std::string digest = Unhex("a9993e364706816aba3e25717850c26c9cd0d89d"); // SHA-1("abc")
    // Read as half-bytes, A stands for 0 and P for 15, so "AB" gives 0x01 and "PO" gives 0xfe, as
    // the expected keys below show.
    const std::string letters32 = "ABCDEFGHIJKLMNOPPONMLKJIHGFEDCBA";
    struct Case
    {
        const char* name;
        std::string text;
        std::string key;
    };
    // Only the first 32 letters count, so 34 letters give the same key as 32. Ten or eleven
    // characters give 5 bytes and 11 zero bytes, the eleventh character being ignored. One or nine
    // characters fall back to the default text key, and the empty text to the empty text key.
    const Case cases[] = {
        {"digest text", HashKeyText("abc"), digest.substr(0, 16)},
        {"32 letters", letters32, Unhex("01 23 45 67 89 ab cd ef fe dc ba 98 76 54 32 10")},
        {"34 letters", letters32 + "PP", Unhex("01 23 45 67 89 ab cd ef fe dc ba 98 76 54 32 10")},
        {"10 characters", "ABCDEFGHIJ", Unhex("01 23 45 67 89") + std::string(11, '\0')},
        {"11 characters", "ABCDEFGHIJK", Unhex("01 23 45 67 89") + std::string(11, '\0')},
        // (16 * ('a' - 65) + ('b' - 65)) mod 256 = 0x21; ('0' - 65) * 16 + ('9' - 65) = 0xE8
        {"other characters", "ab09ab09ab", Unhex("21 e8 21 e8 21") + std::string(11, '\0')},
        {"1 character", "x", Unhex(kDefaultTextKey)},
        {"9 characters", "123456789", Unhex(kDefaultTextKey)},
        {"empty", "", Unhex(kEmptyTextKey)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(DeriveKey(c.text)), Hex(c.key)) << c.name;

    // Own KeyTexts replace both fallbacks: the empty text keys from the first, a short text from
    // the second.
    KeyTexts own{"another empty", "another default"};
    EXPECT_EQ(DeriveKey("", own), Sha1("another empty").substr(0, 16));
    EXPECT_EQ(DeriveKey("short", own), Sha1("another default").substr(0, 16));
}

TEST(BodyCodec, ClientKeyTextAndKeyProof)
{
    EXPECT_EQ(ClientKeyText("user", "secret"), "OFOJPKBLKDBOMNBKOIEPHFMKKKEHEPDKGGDPAFPE");
    // With no user the password is the key text as given; with no password the key text is empty.
    EXPECT_EQ(ClientKeyText("", "secret"), "secret");
    EXPECT_EQ(ClientKeyText("user", ""), "");
    EXPECT_EQ(Hex(KeyProof(Unhex(kEmptyTextKey))), "f4c630bd8192cfe5c168c71c0ba81b3d93daf726");
    // The id 0x3000000 comes out as its four bytes, low byte first: 00 00 00 03.
    EXPECT_EQ(Hex(IvFromId(0x3000000)), "00000003");
}

// RFC 2144, B.1, 128-bit key: with a zero IV the first CBC block is the plain block cipher.
TEST(BodyCodec, CastMatchesTheReferenceVector)
{
    std::string key = Unhex("01 23 45 67 12 34 56 78 23 45 67 89 34 56 78 9A");
    // An 8-byte plain block still gets a whole block of padding, so 16 bytes come out; only the
    // first is the reference block.
    std::string cipher = CastEncrypt(Unhex("01 23 45 67 89 AB CD EF"), key, "");
    ASSERT_EQ(cipher.size(), 16u);
    EXPECT_EQ(Hex(cipher.substr(0, 8)), "238b4fe5847e44b2");
}

TEST(BodyCodec, CastPadsAndRoundTrips)
{
    std::string key = DeriveKey(HashKeyText("password"));
    std::string iv = IvFromId(0x3000000);
    // Padding always adds at least one byte: 0 and 7 bytes give 8, and 8 bytes give 16.
    EXPECT_EQ(CastEncrypt("", key, iv).size(), 8u);
    EXPECT_EQ(CastEncrypt(std::string(7, 'a'), key, iv).size(), 8u);
    EXPECT_EQ(CastEncrypt(std::string(8, 'a'), key, iv).size(), 16u);
    for (size_t n = 0; n <= 40; ++n)
    {
        std::string plain(n, static_cast<char>(n));
        EXPECT_EQ(CastDecrypt(CastEncrypt(plain, key, iv), key, iv), plain) << n;
    }
    // Only the first 8 bytes of the IV string count; a short one is filled with zeros.
    std::string text = "some text of a few blocks";
    EXPECT_EQ(CastEncrypt(text, key, Unhex("00 00 00 03")),
              CastEncrypt(text, key, Unhex("00 00 00 03 00 00 00 00")));
    EXPECT_EQ(CastEncrypt(text, key, "12345678abc"), CastEncrypt(text, key, "12345678xyz"));
    EXPECT_NE(CastEncrypt(text, key, Unhex("00 00 00 03")), CastEncrypt(text, key, Unhex("01 00 00 03")));
    // A key that is not 16 bytes long yields an empty result rather than a cipher text.
    EXPECT_TRUE(CastEncrypt(text, "short key", iv).empty());
}

TEST(BodyCodec, CastDecryptRefusesBadInput)
{
    std::string key = DeriveKey("");
    std::string iv = IvFromId(1);
    std::string good = CastEncrypt("hello", key, iv);
    // The first CBC block decrypts without the block after it, to eight bytes of 9. A last byte of
    // 9 exceeds the 8-byte block, so it cannot be valid padding.
    std::string badPad = CastEncrypt(std::string(8, '\x09'), key, iv).substr(0, 8);
    EXPECT_FALSE(CastDecrypt("", key, iv));
    // Lengths that are not whole blocks, and a 15-byte key, are refused as well.
    EXPECT_FALSE(CastDecrypt(good.substr(0, 7), key, iv));
    EXPECT_FALSE(CastDecrypt(good + "abcd", key, iv));
    EXPECT_FALSE(CastDecrypt(badPad, key, iv));
    EXPECT_FALSE(CastDecrypt(good, key.substr(0, 15), iv));
}

TEST(BodyCodec, ZlibStreamsRoundTripAndRefuseDamage)
{
    std::string big;
    // Since 7 and 251 share no factor, the bytes cycle every 251 positions, giving the compressor
    // matches across a 50000-byte input.
    for (int i = 0; i < 50000; ++i)
        big.push_back(static_cast<char>(i * 7 % 251));
    for (const std::string& plain : {std::string(), std::string("a\0b", 3), big})
    {
        std::string z = ZlibCompress(plain);
        ASSERT_GE(z.size(), 2u);
        EXPECT_EQ(Hex(z.substr(0, 2)), "789c");
        EXPECT_EQ(ZlibDecompress(z), plain);
    }
    EXPECT_EQ(Hex(ZlibCompress("")), "789c030000000001");

    std::string z = ZlibCompress("the body of a message");
    std::string badHeader = z;
    // The first header byte is changed, so the header check fails; the last byte belongs to the
    // stream's checksum.
    badHeader[0] = 0x79;
    std::string badSum = z;
    badSum.back() ^= 1;
    EXPECT_FALSE(ZlibDecompress(""));
    EXPECT_FALSE(ZlibDecompress(z.substr(0, z.size() - 1)));
    EXPECT_FALSE(ZlibDecompress(badHeader));
    EXPECT_FALSE(ZlibDecompress(badSum));
    // A byte after the end of the stream is refused, not ignored.
    EXPECT_FALSE(ZlibDecompress(z + "x"));
    // A stream that inflates beyond the limit is refused rather than held.
    EXPECT_FALSE(ZlibDecompress(ZlibCompress(std::string(100000, 'z')), 99999));
}

TEST(BodyCodec, BodiesFollowTheServerFlags)
{
    std::string key = DeriveKey("");
    std::string body = "<Message version=\"1.0\"/>";
    uint32_t nId = 0x3000000;
    // 0x07 holds neither 0x10 nor 0x20, so the body goes out unchanged.
    EXPECT_EQ(EncodeBody(0x07, key, nId, body), body);
    EXPECT_EQ(EncodeBody(0x20, key, nId, body), ZlibCompress(body));
    // Encryption always compresses first, with or without the compression bit.
    std::string encrypted = EncodeBody(0x10, key, nId, body);
    EXPECT_EQ(ZlibDecompress(*CastDecrypt(encrypted, key, IvFromId(nId))), body);
    EXPECT_EQ(EncodeBody(0x30, key, nId, body), encrypted);
    for (uint32_t nFlags : {0x00u, 0x10u, 0x20u, 0x30u})
        EXPECT_EQ(DecodeBody(nFlags, key, nId, EncodeBody(nFlags, key, nId, body)), body) << nFlags;
    // Plain text where a cipher text or a zlib stream is expected makes decoding fail.
    EXPECT_FALSE(DecodeBody(0x10, key, nId, body));
    EXPECT_FALSE(DecodeBody(0x20, key, nId, body));
}

} // namespace
} // namespace qtest
