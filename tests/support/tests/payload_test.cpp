/*
 * Checks the payload codec byte for byte. CPayloadWriter output is compared with hex text, and
 * CPayloadReader is fed short or oversized input. Connect-request and server-info bodies are
 * encoded, parsed and cut at every length. Connect requests must match in length exactly, while
 * server-info decoding accepts trailing bytes and leaves its outputs alone when it fails.
 */
#include "bodycodec.h"
#include "payload.h"
#include "testbytes.h"

#include <gtest/gtest.h>

namespace qtest
{
namespace
{

TEST(Payload, ValuesAreLittleEndianAndStringsCounted)
{
    // A string is written as a 4-byte little-endian byte count followed by its bytes, so "abc"
    // becomes 03000000 then 616263.
    EXPECT_EQ(Hex(CPayloadWriter().Str("abc").Data()), "03000000616263");
    EXPECT_EQ(Hex(CPayloadWriter().Str("").Data()), "00000000");
    EXPECT_EQ(Hex(CPayloadWriter().U32(0x10000).Data()), "00000100");
    EXPECT_EQ(Hex(CPayloadWriter().I32(-1).Data()), "ffffffff");
    // The embedded NUL is counted and written like any other byte.
    EXPECT_EQ(Hex(CPayloadWriter().Str(std::string("a\0b", 3)).Data()), "03000000610062");
}

TEST(Payload, ReaderFailsForGoodOnShortInput)
{
    std::string three = Unhex("01 02 03");
    CPayloadReader r(three);
    uint32_t n = 0;
    EXPECT_FALSE(r.U32(n));
    // The failed read consumed nothing, so all three bytes are still unread.
    EXPECT_EQ(r.Remaining(), 3u);
    uint8_t b = 0;
    // One byte is still available, yet U8 fails: after the failure above, later reads keep
    // failing.
    EXPECT_FALSE(r.U8(b));
    EXPECT_FALSE(r.Ok());

    // A count of 0xFFFFFFFF in a 10-byte payload leaves the string alone.
    std::string huge = Unhex("ff ff ff ff 00 00 00 00 00 00");
    CPayloadReader r2(huge);
    std::string s = "kept";
    EXPECT_FALSE(r2.Str(s));
    EXPECT_EQ(s, "kept");

    std::string empty;
    CPayloadReader r3(empty);
    EXPECT_FALSE(r3.U8(b));
}

// What the C sample sends: empty user and password, settings {false, true, 1, 0}.
TEST(Payload, ParsesTheSampleConnectRequest)
{
    // Layout: user and password counts (0 each), a and b as one byte each, c as four bytes (ff ff
    // ff ff is -1), the 10-byte settings block, then d (00 00 01 00 is 0x10000); 4+4+1+1+4+10+4 =
    // 28.
    std::string body = Unhex("00 00 00 00  00 00 00 00  01  02  ff ff ff ff"
                             "00 01 01 00 00 00 00 00 00 00  00 00 01 00");
    ASSERT_EQ(body.size(), 28u);
    std::optional<ConnectRequest> req = ParseConnectRequest(body);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->strUser, "");
    EXPECT_EQ(req->strPassword, "");
    EXPECT_EQ(req->a, 1);
    EXPECT_EQ(req->b, 2);
    EXPECT_EQ(req->c, -1);
    EXPECT_EQ(req->format, (WireFormat{false, true, 1, 0}));
    EXPECT_EQ(req->d, 0x10000u);
    EXPECT_EQ(EncodeConnectRequest(*req), body);

    // Cut anywhere, or followed by a stray byte, it is not a request.
    for (size_t n = 0; n < body.size(); ++n)
        EXPECT_FALSE(ParseConnectRequest(body.substr(0, n))) << n;
    EXPECT_FALSE(ParseConnectRequest(body + "x"));
}

TEST(Payload, ConnectRequestWithUserAndDigestIs72Bytes)
{
    ConnectRequest req;
    req.strUser = "user";
    req.strPassword = HashKeyText("secret");
    req.format = WireFormat{true, false, 3, 0};
    std::string body = EncodeConnectRequest(req);
    // 72 = 4+4 for the user, 4+40 for the 40-character password text, 6 for a, b and c, 10 for the
    // settings and 4 for d.
    EXPECT_EQ(body.size(), 72u);
    // The settings block sits after the two strings and the three fixed values.
    EXPECT_EQ(Hex(body.substr(4 + 4 + 4 + 40 + 6, 10)), "01000300000000000000");
    std::optional<ConnectRequest> back = ParseConnectRequest(body);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->strPassword, "OFOJPKBLKDBOMNBKOIEPHFMKKKEHEPDKGGDPAFPE");
}

TEST(Payload, ServerInfoMessageRoundTripsAndRefusesCutBodies)
{
    ServerInfo empty{0, 0, 0, 0, 0, "", "", "", ""};
    std::string shortest = EncodeServerInfoMsg(0x30, empty);
    // Flags 0x30, four one-byte values, the four-byte nInfo5, then four empty strings as four zero
    // counts: 28 bytes.
    EXPECT_EQ(Hex(shortest), "30000000"
                             "00000000"
                             "00000000"
                             "00000000000000000000000000000000");

    ServerInfo info{1, 2, 3, 4, 0x05060708, "alpha", "", "gamma", "d"};
    std::string body = EncodeServerInfoMsg(0x17, info);
    for (size_t n = 0; n < body.size(); ++n)
    {
        uint32_t nFlags = 99;
        ServerInfo out;
        EXPECT_FALSE(DecodeServerInfoMsg(body.substr(0, n), nFlags, out)) << n;
        // A failed decode must leave nFlags as it was.
        EXPECT_EQ(nFlags, 99u);
    }
    uint32_t nFlags = 0;
    ServerInfo out;
    // Unlike ParseConnectRequest, trailing bytes after the last string are accepted.
    ASSERT_TRUE(DecodeServerInfoMsg(body + "extra", nFlags, out));
    EXPECT_EQ(nFlags, 0x17u);
    EXPECT_EQ(out.nInfo5, 0x05060708u);
    EXPECT_EQ(out.strInfo1, "alpha");
    EXPECT_EQ(out.strInfo3, "gamma");
    EXPECT_EQ(out.strInfo4, "d");
}

} // namespace
} // namespace qtest
