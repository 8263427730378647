/*
 * Tests the link framing layer and the CFrameCutter that splits a received byte stream back into
 * frames. A frame is a 16-byte header of four little-endian words (signature, id, payload size,
 * count) followed by the payload. The cutter is fed with Append and polled with Next, which
 * returns NEED_MORE, DATA, IDLE or CLOSE for one frame at a time. Feed drives it the way the
 * receive thread does, and ReferenceCut restates the resynchronisation rule one byte at a time as
 * an oracle for random streams. The last test runs whole messages through CMsgTransformer
 * splitting, BuildFrame, cutting in 512-byte reads and reassembly.
 */
#include "communication/linkframe.h"
#include "communication/msgtransformer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
// Renders bytes as upper-case hex pairs separated by single spaces so failures print readable wire
// bytes; e.g. "a\0" gives "61 00", and an empty string gives "".
std::string Hex(const std::string& str)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string strHex;
    // Iterating as unsigned char keeps bytes of 0x80 and above from sign-extending, so c >> 4
    // stays within 0..15 and indexes DIGITS.
    for (unsigned char c : str)
    {
        if (!strHex.empty())
            strHex += ' ';
        strHex += DIGITS[c >> 4];
        strHex += DIGITS[c & 15];
    }
    return strHex;
}

// Frames written out by hand, independent of the code under test.
std::string Le32(DWORD n)
{
    // Least significant byte first: 0x01020304 becomes the bytes 04 03 02 01.
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

std::string Frame(DWORD nId, DWORD nCount, const std::string& strPayload, DWORD nSig = 0x27832734)
{
    // The size word is taken from the payload, so a Frame always agrees with its own length; nSig
    // defaults to the signature the cutter searches for.
    return Le32(nSig) + Le32(nId) + Le32(static_cast<DWORD>(strPayload.size())) + Le32(nCount) + strPayload;
}

// A header that claims nSize payload bytes, without the payload.
std::string Header(DWORD nId, DWORD nSize, DWORD nCount)
{
    // Used where what follows must not be this header's payload: an oversized size the cutter must
    // reject, or a payload cut short by the next part.
    return Le32(0x27832734) + Le32(nId) + Le32(nSize) + Le32(nCount);
}

// One result of CFrameCutter::Next held by value, so whole sequences of results compare with
// EXPECT_EQ; the payload is copied out of the cutter's buffer at once.
struct Event
{
    CFrameCutter::Result result;
    DWORD nId;
    DWORD nCount;
    std::string strPayload;

    bool operator==(const Event& o) const
    {
        return result == o.result && nId == o.nId && nCount == o.nCount && strPayload == o.strPayload;
    }
};

std::ostream& operator<<(std::ostream& os, const Event& e)
{
    // Indexed by the enum value, so this order must follow the order of CFrameCutter::Result.
    static const char* NAMES[] = {"NEED_MORE", "DATA", "IDLE", "CLOSE"};
    return os << NAMES[e.result] << " id=" << std::hex << e.nId << " count=" << e.nCount
              << " payload=" << e.strPayload.size() << "B";
}

Event Data(DWORD nId, DWORD nCount, const std::string& strPayload)
{
    return {CFrameCutter::DATA, nId, nCount, strPayload};
}
const Event IDLE{CFrameCutter::IDLE, 0, 0, ""};
const Event CLOSE{CFrameCutter::CLOSE, 0, 0, ""};

// Drains the cutter after each read, as the receive thread does, and stops at a close.
std::vector<Event> Feed(CFrameCutter& cutter, const std::string& strStream,
                        const std::vector<std::size_t>& reads)
{
    std::vector<Event> events;
    std::size_t nPos = 0;
    bool bClosed = false;
    // Calls Next until it asks for more bytes or reports a close; nGuard caps the loop at 100000
    // rounds so a cutter that keeps returning results cannot hang the test.
    auto drain = [&]
    {
        for (int nGuard = 0; nGuard < 100000 && !bClosed; ++nGuard)
        {
            LinkFrameHeader header{};
            const char* pPayload = nullptr;
            CFrameCutter::Result result = cutter.Next(header, pPayload);
            if (result == CFrameCutter::NEED_MORE)
                return;
            if (result == CFrameCutter::DATA)
                events.push_back(Data(header.nId, header.nCount, std::string(pPayload, header.nSize)));
            else
                events.push_back(result == CFrameCutter::IDLE ? IDLE : CLOSE);
            // Once a close is seen, no further Append or Next calls are made, as a receiver stops
            // at a close.
            bClosed = result == CFrameCutter::CLOSE;
        }
    };
    for (std::size_t nRead : reads)
    {
        if (bClosed)
            break;
        // Read sizes may run past the end of the stream and are clipped to what is left; e.g. with
        // 10 bytes and nPos 8, a read of 5 becomes 2.
        nRead = std::min(nRead, strStream.size() - nPos);
        cutter.Append(strStream.data() + nPos, nRead);
        nPos += nRead;
        drain();
    }
    // Whatever the read list did not cover goes in as one last read, so a short list such as
    // {nSplit} still delivers the whole stream.
    if (!bClosed && nPos < strStream.size())
    {
        cutter.Append(strStream.data() + nPos, strStream.size() - nPos);
        drain();
    }
    return events;
}

std::vector<Event> FeedWhole(const std::string& strStream)
{
    CFrameCutter cutter;
    return Feed(cutter, strStream, {strStream.size()});
}

TEST(LinkFrame, ControlFramesByteForByte)
{
    // Idle and close carry size 0 and count 0 and differ only in the id word; the keep-alive has
    // count 1 and a 4-byte payload repeating its own id.
    EXPECT_EQ(Hex(BuildIdleFrame()), "34 27 83 27 FF FF FF FF 00 00 00 00 00 00 00 00");
    EXPECT_EQ(Hex(BuildCloseFrame()), "34 27 83 27 FE FF FF FF 00 00 00 00 00 00 00 00");
    EXPECT_EQ(Hex(BuildKeepAliveFrame()), "34 27 83 27 FD FF FF FF 04 00 00 00 01 00 00 00 FD FF FF FF");
}

TEST(LinkFrame, DataFrameLayout)
{
    // The payload holds a zero byte to show that the size word, not a terminator, bounds it.
    const char payload[] = {'a', '\0', 'b'};
    EXPECT_EQ(Hex(BuildFrame(0x01020304, 0x0A0B0C0D, payload, sizeof payload)),
              "34 27 83 27 04 03 02 01 03 00 00 00 0D 0C 0B 0A 61 00 62");

    std::string strFull(LINK_MAX_PIECE, 'x');
    EXPECT_EQ(BuildFrame(1, 1, strFull.data(), strFull.size()).size(), 16u + LINK_MAX_PIECE);

    // One byte too many would desynchronise the peer: nothing is built.
    strFull.push_back('y');
    // An oversized piece makes BuildFrame report "Assertion failed" on stderr and still return,
    // with an empty string.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(BuildFrame(1, 1, strFull.data(), strFull.size()).empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Assertion failed"), std::string::npos);
}

TEST(CFrameCutter, CutsFramesOfEveryKind)
{
    // Built with an explicit length so its leading zero bytes are kept.
    const std::string strBody = std::string("\x00\x00\x00\x03<a/>", 8);
    const std::string strMax(32768, 'm');
    struct Case
    {
        const char* szName;
        std::string strStream;
        std::vector<Event> expected;
    };
    // In "garbage before a frame", the partial signature right before the real one must not make
    // the search skip it. In the 15-byte case, the window at offset 0 reads a size of 0xFFFFFFFF
    // and is rejected, and the search steps one byte at a time into the real frame, which starts
    // at offset 15.
    const std::vector<Case> cases = {
        {"keep-alive is a data frame",
         Frame(0xFFFFFFFD, 1, Le32(0xFFFFFFFD)),
         {Data(0xFFFFFFFD, 1, Le32(0xFFFFFFFD))}},
        {"empty data frame", Frame(7, 3, ""), {Data(7, 3, "")}},
        {"garbage before a frame", "garbage\x34\x27\x83" + Frame(9, 1, strBody), {Data(9, 1, strBody)}},
        {"size of exactly 32768", Frame(5, 1, strMax), {Data(5, 1, strMax)}},
        {"size of 32769 is garbage", Header(5, 32769, 1) + Frame(6, 1, "ok"), {Data(6, 1, "ok")}},
        {"idle with payload skipped whole, its payload not searched",
         Frame(0xFFFFFFFF, 0, Frame(1, 1, "hidden")) + Frame(2, 1, "seen"),
         {IDLE, Data(2, 1, "seen")}},
        {"close ends the stream",
         Frame(3, 1, "a") + Frame(0xFFFFFFFE, 0, "") + Frame(4, 1, "b"),
         {Data(3, 1, "a"), CLOSE}},
        {"close with a payload", Frame(0xFFFFFFFE, 0, "zz") + Frame(4, 1, "b"), {CLOSE}},
        {"a header matching by chance inside garbage is taken",
         "\x01\x02" + Header(11, 4, 1) + "junk" + Frame(12, 1, "x"),
         {Data(11, 1, "junk"), Data(12, 1, "x")}},
        {"signature with an oversized header just before a real one",
         Header(1, 0xFFFFFFFF, 1).substr(0, 15) + Frame(8, 2, "pq"),
         {Data(8, 2, "pq")}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(FeedWhole(c.strStream), c.expected);
        // The same stream byte by byte gives the same frames.
        CFrameCutter cutter;
        // One read per byte exercises every point where a header or payload can be split.
        EXPECT_EQ(Feed(cutter, c.strStream, std::vector<std::size_t>(c.strStream.size(), 1)), c.expected);
    }
}

TEST(CFrameCutter, FramesSplitAcrossReadsWaitForTheirLastByte)
{
    const std::string strStream = Frame(21, 2, "hello world") + Frame(21, 2, "!");
    // Each split sends nSplit bytes first and the rest in Feed's closing read, so every cut point
    // in both frames is tried.
    for (std::size_t nSplit = 1; nSplit < strStream.size(); ++nSplit)
    {
        SCOPED_TRACE(nSplit);
        CFrameCutter cutter;
        std::vector<Event> events = Feed(cutter, strStream, {nSplit});
        EXPECT_EQ(events, (std::vector<Event>{Data(21, 2, "hello world"), Data(21, 2, "!")}));
        EXPECT_EQ(cutter.Buffered(), 0u);
    }

    // Until the last byte arrives, nothing is cut and every byte is held.
    CFrameCutter cutter;
    const std::string strFrame = Frame(1, 1, std::string(1000, 'q'));
    // The 1015 bytes, all but the last of a 16 + 1000 byte frame, arrive as 7, 9 and 500 bytes and
    // then 499 in Feed's closing read; none of them completes the frame.
    EXPECT_TRUE(Feed(cutter, strFrame.substr(0, strFrame.size() - 1), {7, 9, 500}).empty());
    EXPECT_EQ(cutter.Buffered(), strFrame.size() - 1);
    EXPECT_EQ(Feed(cutter, strFrame.substr(strFrame.size() - 1), {1}),
              (std::vector<Event>{Data(1, 1, std::string(1000, 'q'))}));
}

TEST(CFrameCutter, IgnoresEverythingAfterClose)
{
    CFrameCutter cutter;
    // The read of 100 is clipped to the stream, so the close and the later frame arrive together
    // and only the close is reported.
    EXPECT_EQ(Feed(cutter, BuildCloseFrame() + Frame(4, 1, "late"), {100}), (std::vector<Event>{CLOSE}));
    EXPECT_EQ(cutter.Buffered(), 0u);
    const std::string strLater = Frame(5, 1, "later still");
    // After a close, appended bytes are not stored and Next keeps answering CLOSE.
    cutter.Append(strLater.data(), strLater.size());
    EXPECT_EQ(cutter.Buffered(), 0u);
    LinkFrameHeader header{};
    const char* pPayload = nullptr;
    EXPECT_EQ(cutter.Next(header, pPayload), CFrameCutter::CLOSE);
}

TEST(CFrameCutter, LongGarbageLeavesOnlyAPossibleHeaderBehind)
{
    // Signatures everywhere, each followed by an oversized size: the worst case for the search.
    std::string strChunk;
    // Each 12-byte unit is signature, signature, 0xFFFFFFFF; 342 units give 4104 bytes. At each
    // signature the size word read is either 0xFFFFFFFF or the signature, both too large, so every
    // window is rejected.
    while (strChunk.size() < 4096)
        strChunk += Le32(0x27832734) + Le32(0x27832734) + Le32(0xFFFFFFFF);
    CFrameCutter cutter;
    LinkFrameHeader header{};
    const char* pPayload = nullptr;
    for (int i = 0; i < 1024; ++i)
    {
        cutter.Append(strChunk.data(), strChunk.size());
        ASSERT_EQ(cutter.Next(header, pPayload), CFrameCutter::NEED_MORE);
        // At most 15 bytes, less than one header, may stay because they could begin a header.
        ASSERT_LE(cutter.Buffered(), 15u);
    }
    // A real frame arriving after about 4 MB of rejected bytes is still found, here split across
    // reads of 3 and 100.
    EXPECT_EQ(Feed(cutter, Frame(77, 1, "after"), {3, 100}), (std::vector<Event>{Data(77, 1, "after")}));
}

// The rule as written: look at the 16 bytes at the front, step one byte on when they are no
// header. The front is an index rather than an erase only to keep the reference fast.
std::vector<Event> ReferenceCut(const std::string& strStream, const std::vector<std::size_t>& reads,
                                std::size_t& nLeft)
{
    // nLeft reports the bytes still held at the end, to compare with Buffered.
    std::vector<Event> events;
    std::string strBuf;
    std::size_t nFront = 0;
    auto word = [&](std::size_t nOffset)
    {
        // Reads a little-endian word; p[3] is widened to DWORD before the 24-bit shift because
        // shifting a promoted int byte of 0x80 or more that far would overflow int.
        const auto* p = reinterpret_cast<const unsigned char*>(strBuf.data() + nFront + nOffset);
        return static_cast<DWORD>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24);
    };
    std::size_t nPos = 0;
    std::vector<std::size_t> allReads = reads;
    // A final read of the whole stream size, clipped below to what is left, mirrors Feed's closing
    // append.
    allReads.push_back(strStream.size());
    for (std::size_t nRead : allReads)
    {
        nRead = std::min(nRead, strStream.size() - nPos);
        strBuf.append(strStream, nPos, nRead);
        nPos += nRead;
        while (strBuf.size() - nFront >= 16)
        {
            if (word(0) != 0x27832734 || word(8) > 32768)
            {
                ++nFront;
                continue;
            }
            DWORD nId = word(4), nSize = word(8), nCount = word(12);
            // A header that passes both checks but lacks its payload waits and does not step on;
            // e.g. Header(2, 79, 1) holds the stream until 79 more bytes arrive.
            if (strBuf.size() - nFront < 16 + nSize)
                break;
            // A close returns at once with nothing held, which is why Buffered is 0 after a close
            // and the rest of the stream is ignored.
            if (nId == 0xFFFFFFFE)
            {
                events.push_back(CLOSE);
                nLeft = 0;
                return events;
            }
            // An idle frame is consumed with its payload, and that payload is never searched for
            // headers.
            events.push_back(nId == 0xFFFFFFFF ? IDLE : Data(nId, nCount, strBuf.substr(nFront + 16, nSize)));
            nFront += 16 + nSize;
        }
    }
    nLeft = strBuf.size() - nFront;
    return events;
}

TEST(CFrameCutter, MatchesTheByteByByteRuleOnRandomStreams)
{
    // A fixed seed makes any failing round repeat.
    std::mt19937 rng(20240611);
    // Returns a value in 0..n-1; each call passes a nonzero n.
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto randomBytes = [&](std::size_t n)
    {
        std::string str;
        for (std::size_t i = 0; i < n; ++i)
            str.push_back(static_cast<char>(rng()));
        return str;
    };
    for (int nRound = 0; nRound < 300; ++nRound)
    {
        std::string strStream;
        for (std::size_t nPart = 0, nParts = 1 + below(12); nPart < nParts; ++nPart)
        {
            // Nine kinds of part. Case 6 gives a frame of exactly the largest accepted size, or a
            // rejected header followed by 32768 bytes that are then searched as garbage. The
            // default case adds a close frame one time in four and nothing otherwise.
            switch (below(9))
            {
            case 0:
                strStream += randomBytes(below(40));
                break;
            case 1:
                strStream += Frame(static_cast<DWORD>(rng()) % 50, below(3), randomBytes(below(60)));
                break;
            case 2:
                strStream += Frame(0xFFFFFFFF, 0, randomBytes(below(20)));
                break;
            case 3:
                strStream += BuildKeepAliveFrame();
                break;
            case 4: // a signature whose size is too big, then the rest of a header
                strStream += Header(1, 32769 + below(100000), 1) + randomBytes(below(20));
                break;
            case 5: // a true header whose payload is cut short by the next part
                strStream += Header(2, below(80), 1);
                break;
            case 6: // a frame with a payload of exactly the maximum, or one byte more
                strStream += Header(3, 32768 + below(2), 1) + std::string(32768, 'z');
                break;
            case 7: // part of a signature
                strStream += std::string("\x34\x27\x83\x27", 1 + below(3));
                break;
            default:
                if (below(4) == 0)
                    strStream += BuildCloseFrame();
                break;
            }
        }
        std::vector<std::size_t> reads;
        for (std::size_t nTotal = 0; nTotal < strStream.size();)
        {
            // Reads of 1..20 or 1..600 bytes with even odds, until they cover the stream.
            reads.push_back(1 + below(below(2) ? 600 : 20));
            nTotal += reads.back();
        }
        SCOPED_TRACE(nRound);
        std::size_t nLeft = 0;
        std::vector<Event> expected = ReferenceCut(strStream, reads, nLeft);
        CFrameCutter cutter;
        ASSERT_EQ(Feed(cutter, strStream, reads), expected);
        ASSERT_EQ(cutter.Buffered(), nLeft);
    }
}

// Messages survive the way through the transformer, frames of 32768 bytes at most, reads of 512
// bytes and reassembly, with a keep-alive written between two frames of one transfer.
TEST(LinkFrame, MessagesSurviveFramingAndReassembly)
{
    // The first piece carries a 4-byte message id ahead of the body, so 32764 bytes fill one
    // 32768-byte piece exactly and 32765 need a second; 1 << 20 gives many pieces.
    for (std::size_t nBody : {0u, 1u, 32764u, 32765u, 32767u, 65532u, 65533u, 1u << 20})
    {
        SCOPED_TRACE(nBody);
        std::string strBody(nBody, '\0');
        for (std::size_t i = 0; i < nBody; ++i)
            strBody[i] = static_cast<char>(i * 131 + (i >> 8));
        CTransportMsg msg(0x3000000, strBody.data(), strBody.size(), 5, true);

        CMsgTransformer sender;
        DWORD nTransfer = sender.SplitMessage(msg);
        std::string strWire;
        std::size_t nFrames = 0;
        // The condition moves the next piece into pPiece and tests it, so each piece is freed when
        // the next one is fetched; the loop ends when GetNextPiece returns null.
        for (std::unique_ptr<CTransferMsg> pPiece; (pPiece.reset(sender.GetNextPiece(nTransfer)), pPiece);)
        {
            ASSERT_LE(pPiece->m_strPiece.size(), LINK_MAX_PIECE);
            strWire +=
                BuildFrame(nTransfer, pPiece->m_nCount, pPiece->m_strPiece.data(), pPiece->m_strPiece.size());
            // For a one-frame message the keep-alive follows the whole message; otherwise it sits
            // between two frames of the same transfer.
            if (++nFrames == 1)
                strWire += BuildKeepAliveFrame();
        }
        // One frame per started 32768 bytes of id plus body; e.g. 0 gives 4 bytes and 1 frame, and
        // 32765 gives 32769 bytes and 2 frames.
        EXPECT_EQ(nFrames, (nBody + 4 + 32767) / 32768);

        CFrameCutter cutter;
        CMsgTransformer receiver;
        std::vector<std::unique_ptr<CTransportMsg>> received;
        for (std::size_t nPos = 0; nPos < strWire.size(); nPos += 512)
        {
            cutter.Append(strWire.data() + nPos, std::min<std::size_t>(512, strWire.size() - nPos));
            LinkFrameHeader header{};
            const char* pPayload = nullptr;
            // AddPiece returns true once a transfer has all its pieces; the keep-alive frame
            // completes on its own as a message with an empty body.
            while (cutter.Next(header, pPayload) == CFrameCutter::DATA)
                if (receiver.AddPiece(header.nId, header.nCount, pPayload, header.nSize))
                    received.emplace_back(receiver.TakeMessage(header.nId));
        }
        ASSERT_EQ(received.size(), 2u);
        // The keep-alive is received second only when the message fit in one frame.
        const CTransportMsg* pKeepAlive = received[nFrames == 1 ? 1 : 0].get();
        const CTransportMsg* pMsg = received[nFrames == 1 ? 0 : 1].get();
        EXPECT_EQ(pKeepAlive->m_nId, TRANSFER_ID_KEEPALIVE);
        EXPECT_TRUE(pKeepAlive->m_strData.empty());
        EXPECT_EQ(pMsg->m_nId, 0x3000000u);
        EXPECT_TRUE(pMsg->m_strData == strBody);
        // The sender's replace flag and priority of 5 do not travel in the pieces, so the rebuilt
        // message has false and 0.
        EXPECT_FALSE(pMsg->m_bReplace);
        EXPECT_EQ(pMsg->m_nPriority, 0);
    }
}
} // namespace
