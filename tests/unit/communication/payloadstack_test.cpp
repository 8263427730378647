/*
 * Checks the payload stack, where COutStack appends little-endian fields to a string it was given
 * and CInStack reads them back in order, reporting failure through IsOK and the unread count
 * through Remaining. The reader tests show that a read lacking bytes fails, leaves its target and
 * position alone, and that the failure sticks. ServerInfoMsg and the rejection record are read
 * through the same operators, so their tests check each layout byte by byte and at every
 * truncation.
 */
#include "communication/payloadstack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{
// Each int is narrowed to one char, so 0..255 give exactly those bytes and 0 gives an embedded
// zero byte.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

// Runs one write against a COutStack over an empty string and returns every byte it appended.
std::string Written(const std::function<void(COutStack&)>& write)
{
    std::string data;
    COutStack out(data);
    write(out);
    return data;
}

// A server-information body with flags 0x31, bytes 1..4, 0x01020304 and the strings "A", "", "xy",
// "last", written byte by byte.
std::string ServerInfoBody()
{
    // 35 bytes: u32 flags 0x31, four single bytes 1..4, u32 0x01020304 stored 04 03 02 01, then
    // four strings, each a u32 count and its bytes: 1 'A', 0, 2 'xy', 4 'last'.
    return Bytes({0x31, 0, 0, 0, 1, 2, 3, 4,   0x04, 0x03, 0x02, 0x01, 1, 0,   0,   0,   'A', 0,
                  0,    0, 0, 2, 0, 0, 0, 'x', 'y',  4,    0,    0,    0, 'l', 'a', 's', 't'});
}
} // namespace

TEST(PayloadWriter, EncodesEachTypeLittleEndian)
{
    const struct
    {
        const char* szName;
        std::function<void(COutStack&)> write;
        std::string strExpected;
    } cases[] = {
        {"string abc", [](COutStack& o) { o << std::string("abc"); }, Bytes({3, 0, 0, 0, 'a', 'b', 'c'})},
        {"empty string", [](COutStack& o) { o << std::string(); }, Bytes({0, 0, 0, 0})},
        {"string with zeros", [](COutStack& o) { o << std::string("a\0b", 3); },
         Bytes({3, 0, 0, 0, 'a', 0, 'b'})},
        {"u32 0x10000", [](COutStack& o) { o << std::uint32_t(0x10000); }, Bytes({0, 0, 1, 0})},
        {"i32 -1", [](COutStack& o) { o << std::int32_t(-1); }, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"bools and byte", [](COutStack& o) { o << true << false << BYTE(0xAB); }, Bytes({1, 0, 0xAB})},
        {"format",
         [](COutStack& o) {
             // Two bools as one byte each, then two 32-bit fields, 3 as 03 00 00 00 and 0 as four
             // zeros, ten bytes in all.
             o << QuillonFormat{true, false, 3, 0};
         },
         Bytes({1, 0, 3, 0, 0, 0, 0, 0, 0, 0})},
        {"format -1",
         [](COutStack& o) {
             o << QuillonFormat{false, true, 0x01020304, -1};
         },
         Bytes({0, 1, 4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Written(c.write), c.strExpected) << c.szName;
}

TEST(PayloadWriter, AppendsToWhatIsThere)
{
    std::string data = "xy";
    COutStack out(data);
    out << BYTE(1) << std::string("z");
    // The writer appends after the existing "xy"; the string "z" becomes count 1,0,0,0 then 'z'.
    EXPECT_EQ(data, Bytes({'x', 'y', 1, 1, 0, 0, 0, 'z'}));
}

TEST(PayloadReader, ReadsFieldsInOrder)
{
    // 0xFE, then 0x12345678 least significant byte first, -1 as four 0xFF, then a two-byte string
    // whose first byte is zero, ending exactly at the end.
    const std::string data =
        Bytes({0xFE, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 'b'});
    CInStack in(data);
    BYTE nByte = 0;
    std::uint32_t nU32 = 0;
    std::int32_t nI32 = 0;
    std::string str;
    in >> nByte >> nU32 >> nI32 >> str;
    EXPECT_TRUE(in.IsOK());
    EXPECT_EQ(nByte, 0xFE);
    EXPECT_EQ(nU32, 0x12345678u);
    EXPECT_EQ(nI32, -1);
    EXPECT_EQ(str, std::string("\0b", 2));
    EXPECT_EQ(in.Remaining(), 0u);
}

TEST(PayloadReader, ShortReadFailsForGoodAndMovesNothing)
{
    const std::string data = Bytes({1, 2, 3});
    CInStack in(data);
    // A sentinel that a failed read must leave in place, since three bytes cannot satisfy a
    // four-byte read.
    std::uint32_t nValue = 0xCAFEF00D;
    in >> nValue;
    EXPECT_FALSE(in.IsOK());
    EXPECT_EQ(nValue, 0xCAFEF00Du);
    EXPECT_EQ(in.Remaining(), 3u);

    // Sticky: bytes are there for a one-byte read, yet the reader stays failed.
    BYTE nByte = 0x55;
    in >> nByte;
    EXPECT_FALSE(in.IsOK());
    EXPECT_EQ(nByte, 0x55);
}

TEST(PayloadReader, EmptyPayloadFailsTheFirstRead)
{
    const std::string data;
    CInStack in(data);
    BYTE nByte = 7;
    in >> nByte;
    EXPECT_FALSE(in.IsOK());
    EXPECT_EQ(nByte, 7);
}

TEST(PayloadReader, HugeStringCountFailsWithoutTouchingTheTarget)
{
    // Count 0xFFFFFFFF with six bytes behind it is refused before the string is sized, so neither
    // contents nor capacity change.
    const std::string data = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd', 'e', 'f'});
    CInStack in(data);
    std::string str = "keep";
    const std::size_t nCapacity = str.capacity();
    in >> str;
    EXPECT_FALSE(in.IsOK());
    EXPECT_EQ(str, "keep");
    EXPECT_EQ(str.capacity(), nCapacity);
}

TEST(PayloadReader, StringCountOneBeyondTheEndFails)
{
    const std::string data = Bytes({3, 0, 0, 0, 'a', 'b'});
    CInStack in(data);
    std::string str = "old";
    in >> str;
    EXPECT_FALSE(in.IsOK());
    EXPECT_EQ(str, "old");
}

TEST(PayloadReader, RawReadOfMaximalCountDoesNotOverflow)
{
    const std::string data = Bytes({1, 2});
    CInStack in(data);
    BYTE buffer[2] = {9, 9};
    // Position plus this count passes 32 bits; the read still fails and copies nothing.
    in.Read(buffer, 0xFFFFFFFFu);
    EXPECT_FALSE(in.IsOK());
    EXPECT_EQ(buffer[0], 9);
}

TEST(ServerInfoMsgReader, ReadsEveryField)
{
    const std::string data = ServerInfoBody();
    CInStack in(data);
    ServerInfoMsg msg;
    in >> msg;
    ASSERT_TRUE(in.IsOK());
    EXPECT_EQ(msg.nFlags, 0x31u);
    EXPECT_EQ(msg.info.nInfo1, 1);
    EXPECT_EQ(msg.info.nInfo2, 2);
    EXPECT_EQ(msg.info.nInfo3, 3);
    EXPECT_EQ(msg.info.nInfo4, 4);
    EXPECT_EQ(msg.info.nInfo5, 0x01020304u);
    EXPECT_EQ(msg.info.strInfo1, "A");
    EXPECT_EQ(msg.info.strInfo2, "");
    EXPECT_EQ(msg.info.strInfo3, "xy");
    EXPECT_EQ(msg.info.strInfo4, "last");
}

TEST(ServerInfoMsgReader, ShortestPayloadIs28Bytes)
{
    // 28 zero bytes are the smallest valid body: flags, four info bytes, the u32, then four zero
    // string counts (4+4+4+16).
    std::string data(28, '\0');
    data[0] = 0x10;
    CInStack in(data);
    ServerInfoMsg msg;
    in >> msg;
    EXPECT_TRUE(in.IsOK());
    EXPECT_EQ(msg.nFlags, 0x10u);

    const std::string shorter(27, '\0');
    CInStack in27(shorter);
    in27 >> msg;
    EXPECT_FALSE(in27.IsOK());
}

TEST(ServerInfoMsgReader, EveryCutFailsAndTrailingBytesAreIgnored)
{
    const std::string data = ServerInfoBody();
    // Every strict prefix, from empty up to 34 bytes, lacks at least one field and must fail.
    for (std::size_t nCut = 0; nCut < data.size(); ++nCut)
    {
        const std::string cut = data.substr(0, nCut);
        CInStack in(cut);
        ServerInfoMsg msg;
        in >> msg;
        EXPECT_FALSE(in.IsOK()) << "cut at " << nCut;
    }

    const std::string longer = data + "extra";
    CInStack in(longer);
    ServerInfoMsg msg;
    in >> msg;
    EXPECT_TRUE(in.IsOK());
    EXPECT_EQ(msg.info.strInfo4, "last");
    // Reading stops after the last string, leaving the five bytes of "extra" unread.
    EXPECT_EQ(in.Remaining(), 5u);
}

TEST(RejectionRecordReader, TakesExactly292BytesOrNothing)
{
    // Each byte holds its own offset modulo 256, so a copy from the wrong place shows in the
    // memcmp.
    std::string data(REJECTION_RECORD_SIZE + 3, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i);
    BYTE record[REJECTION_RECORD_SIZE];
    std::memset(record, 0xEE, sizeof(record));

    const std::string shortData = data.substr(0, REJECTION_RECORD_SIZE - 1);
    CInStack inShort(shortData);
    // One byte short: the whole record is refused and the 0xEE fill at both ends survives.
    inShort >> record;
    EXPECT_FALSE(inShort.IsOK());
    EXPECT_EQ(record[0], 0xEE);
    EXPECT_EQ(record[REJECTION_RECORD_SIZE - 1], 0xEE);

    CInStack in(data);
    in >> record;
    EXPECT_TRUE(in.IsOK());
    EXPECT_EQ(0, std::memcmp(record, data.data(), REJECTION_RECORD_SIZE));
    EXPECT_EQ(in.Remaining(), 3u);
}
