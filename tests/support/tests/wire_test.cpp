/*
 * Checks the wire helpers against each other. The frame builders give fixed bytes, and
 * MessageFrames output read back through CFrameReader gives the expected piece sizes. The reader
 * skips garbage and malformed headers however the stream is split, and CReassembler joins
 * interleaved transfers within its body and pending limits.
 */
#include "testbytes.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace qtest
{
namespace
{

// Pins the exact bytes of the three control frames, so any change to field order or byte order in
// MakeFrame fails here.
TEST(Wire, ControlFramesAreTheFixedBytes)
{
    EXPECT_EQ(Hex(IdleFrame()), "34278327ffffffff0000000000000000");
    EXPECT_EQ(Hex(CloseFrame()), "34278327feffffff0000000000000000");
    EXPECT_EQ(Hex(KeepAliveFrame()), "34278327fdffffff0400000001000000fdffffff");
}

TEST(Wire, MessagesAreCutIntoPiecesOf32768)
{
    struct Case
    {
        size_t nBody;
        std::vector<uint32_t> sizes;
    };
    // The 4 id bytes count towards the pieces. A body of 32765 makes 32769 bytes: one full piece
    // of 32768 and one of 1. A body of 65532 makes exactly two full pieces, and 65533 makes three.
    const Case cases[] = {{0, {4}},
                          {32764, {32768}},
                          {32765, {32768, 1}},
                          {32767, {32768, 3}},
                          {65532, {32768, 32768}},
                          {65533, {32768, 32768, 1}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.nBody);
        std::string body(c.nBody, 'x');
        std::string wire = MessageFrames(7, 0x3000000, body);
        CFrameReader reader;
        reader.Feed(wire);
        Frame frame;
        std::vector<uint32_t> sizes;
        std::string stream;
        while (reader.Next(frame))
        {
            EXPECT_EQ(frame.nId, 7u);
            // Every piece carries the total piece count, not its own index.
            EXPECT_EQ(frame.nCount, c.sizes.size());
            sizes.push_back(frame.nSize);
            stream += frame.strPayload;
        }
        EXPECT_EQ(sizes, c.sizes);
        // Joined in order, the payloads give the message id bytes followed by the body unchanged.
        EXPECT_EQ(stream, Unhex("00 00 00 03") + body);
        EXPECT_EQ(reader.Buffered(), 0u);
    }
}

// Garbage, a header whose size is one too large, an idle frame with a payload and a close frame
// followed by more frames: every way of splitting the stream gives the same frames.
TEST(Wire, ReaderResynchronisesAndIgnoresSplitPoints)
{
    std::string tooLarge = Unhex("34 27 83 27") + Le32(5) + Le32(32769) + Le32(1);
    std::string stream = "junk" + tooLarge + HandFrame(kIdIdle, 0, "pad") +
                         HandMessage(3, 0x3000000, "<a/>") + HandFrame(9, 2, std::string(32768, 'y')) +
                         CloseFrame() + IdleFrame();
    struct Expected
    {
        uint32_t nId;
        uint32_t nSize;
    };
    const std::vector<Expected> expected = {{kIdIdle, 3}, {3, 8}, {9, 32768}, {kIdClose, 0}, {kIdIdle, 0}};
    // Only the four junk bytes and the whole oversized header are skipped, byte by byte. The
    // frames after the close frame are still read.
    const size_t nSkipped = 4 + tooLarge.size();

    // Splits of 1 and 3 bytes cut through headers, 16 and 17 land on and just past the header
    // size, and the last split delivers the whole stream in one feed.
    for (size_t nSplit : {size_t(1), size_t(3), size_t(16), size_t(17), size_t(1000), stream.size()})
    {
        SCOPED_TRACE(nSplit);
        CFrameReader reader;
        std::vector<Frame> frames;
        for (size_t i = 0; i < stream.size(); i += nSplit)
        {
            reader.Feed(std::string_view(stream).substr(i, nSplit));
            Frame f;
            while (reader.Next(f))
                frames.push_back(f);
            // One incomplete frame plus one piece at most.
            EXPECT_LE(reader.Buffered(), kHeaderSize + kMaxPiece + nSplit);
        }
        ASSERT_EQ(frames.size(), expected.size());
        for (size_t i = 0; i < frames.size(); ++i)
        {
            EXPECT_EQ(frames[i].nId, expected[i].nId) << i;
            EXPECT_EQ(frames[i].nSize, expected[i].nSize) << i;
        }
        // The reader does not reassemble, so the message frame's payload still starts with the
        // message id.
        EXPECT_EQ(frames[1].strPayload, Le32(0x3000000) + "<a/>");
        EXPECT_EQ(reader.SkippedBytes(), nSkipped);
    }
}

TEST(Wire, ReassemblyFollowsTheTransferRules)
{
    CReassembler r;
    WireMessage msg;
    auto frame = [](uint32_t nId, uint32_t nCount, std::string payload)
    {
        Frame f;
        f.nId = nId;
        f.nCount = nCount;
        f.nSize = static_cast<uint32_t>(payload.size());
        f.strPayload = std::move(payload);
        return f;
    };
    // A first piece shorter than the id opens nothing.
    EXPECT_FALSE(r.Add(frame(1, 1, "ab"), msg));
    EXPECT_EQ(r.Pending(), 0u);

    // Two transfers interleaved; a later piece of 2 bytes is an ordinary piece.
    EXPECT_FALSE(r.Add(frame(1, 3, Le32(0x3000000) + "one-"), msg));
    EXPECT_FALSE(r.Add(frame(2, 2, Le32(0x3000005) + "two-"), msg));
    // Transfer 1 expects three pieces; the interleaved pieces of transfer 2 do not count towards
    // it.
    EXPECT_FALSE(r.Add(frame(1, 3, "a"), msg));
    ASSERT_TRUE(r.Add(frame(2, 2, "b"), msg));
    EXPECT_EQ(msg.nTransferId, 2u);
    EXPECT_EQ(msg.nId, 0x3000005u);
    EXPECT_EQ(msg.strBody, "two-b");
    // Only a piece that opens a transfer needs 4 bytes. This 2-byte piece is appended to the open
    // transfer 1 as its third piece, which completes it.
    ASSERT_TRUE(r.Add(frame(1, 3, "zz"), msg));
    EXPECT_EQ(msg.strBody, "one-azz");

    // A count of 0 completes with the first piece.
    ASSERT_TRUE(r.Add(frame(4, 0, Le32(0x100000)), msg));
    EXPECT_EQ(msg.strBody, "");
    EXPECT_EQ(r.Dropped(), 0u);
}

TEST(Wire, ReassemblyStaysWithinItsLimits)
{
    CReassembler r(100, 2);
    WireMessage msg;
    auto piece = [](uint32_t nId, std::string payload)
    {
        Frame f;
        f.nId = nId;
        f.nCount = 1000;
        f.nSize = static_cast<uint32_t>(payload.size());
        f.strPayload = std::move(payload);
        return f;
    };
    // A body over the limit is dropped.
    EXPECT_FALSE(r.Add(piece(1, Le32(0x3000000) + std::string(60, 'a')), msg));
    // The 60 body bytes already held plus 60 more exceed the limit of 100, so the transfer is
    // erased and counted as dropped.
    EXPECT_FALSE(r.Add(piece(1, std::string(60, 'b')), msg));
    EXPECT_EQ(r.Dropped(), 1u);
    EXPECT_EQ(r.Pending(), 0u);
    // Too many open transfers: the oldest goes.
    for (uint32_t nId = 10; nId < 13; ++nId)
        r.Add(piece(nId, Le32(0x3000000)), msg);
    // The third opening finds two pending transfers, so transfer 10 is evicted. That is the second
    // drop in all.
    EXPECT_EQ(r.Pending(), 2u);
    EXPECT_EQ(r.Dropped(), 2u);
}

} // namespace
} // namespace qtest
