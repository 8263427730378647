/*
 * Tests CMsgTransformer in both directions. SplitMessage queues a message as a numbered transfer
 * whose pieces GetNextPiece hands out, each at most 32768 bytes, with the first starting with the
 * message id as 4 little-endian bytes. On the receiving side, AddPiece gathers pieces per transfer
 * id until the count is reached, and TakeMessage returns the rebuilt message.
 * SetIncomingLimits(bytes, transfers) bounds what is held, and the oldest transfers are dropped
 * when a bound would be passed; IncomingBytes and IncomingTransfers show the held state.
 */
#include "communication/msgtransformer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace
{
std::string Le32(DWORD n)
{
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

std::string Pattern(std::size_t nLength, unsigned nSeed)
{
    std::string str(nLength, '\0');
    for (std::size_t i = 0; i < nLength; ++i)
        str[i] = static_cast<char>((i * 7 + nSeed) ^ (i >> 9));
    return str;
}

bool Add(CMsgTransformer& t, DWORD nTransferId, DWORD nCount, const std::string& strPiece)
{
    return t.AddPiece(nTransferId, nCount, strPiece.data(), static_cast<DWORD>(strPiece.size()));
}

std::unique_ptr<CTransportMsg> Take(CMsgTransformer& t, DWORD nTransferId)
{
    return std::unique_ptr<CTransportMsg>(t.TakeMessage(nTransferId));
}

struct SplitCase
{
    std::size_t nBody;
    std::vector<std::size_t> pieces;
};

// Body size and expected piece sizes: the first piece adds 4 id bytes, so 32767 becomes 32771
// bytes, split as 32768 and 3.
const std::vector<SplitCase> SPLIT_CASES = {
    {0, {4}},
    {32764, {32768}},
    {32765, {32768, 1}},
    {32767, {32768, 3}},
    {65532, {32768, 32768}},
    {65533, {32768, 32768, 1}},
};

TEST(CMsgTransformer, SplitsIntoPiecesOfAtMost32768UnderIncreasingIds)
{
    CMsgTransformer t;
    // Transfer ids start at 1 and grow by one with each SplitMessage on the same transformer.
    DWORD nExpectedId = 1;
    for (const SplitCase& c : SPLIT_CASES)
    {
        SCOPED_TRACE(c.nBody);
        const std::string strBody = Pattern(c.nBody, 3);
        CTransportMsg msg(0x01020304, strBody.data(), strBody.size(), 9, true);
        const DWORD nId = t.SplitMessage(msg);
        EXPECT_EQ(nId, nExpectedId++);

        std::string strJoined;
        std::vector<std::size_t> sizes;
        for (std::size_t i = 0; i < c.pieces.size(); ++i)
        {
            std::unique_ptr<CTransferMsg> pPiece(t.GetNextPiece(nId));
            ASSERT_TRUE(pPiece);
            // Every piece carries the total number of pieces in its transfer.
            EXPECT_EQ(pPiece->m_nCount, c.pieces.size());
            sizes.push_back(pPiece->m_strPiece.size());
            strJoined += pPiece->m_strPiece;
        }
        EXPECT_EQ(sizes, c.pieces);
        // The first four bytes are the message id 0x01020304 in little-endian order.
        EXPECT_TRUE(strJoined == "\x04\x03\x02\x01" + strBody);
        // The call after the last piece frees the transfer; later calls find nothing.
        EXPECT_EQ(t.GetNextPiece(nId), nullptr);
        EXPECT_EQ(t.GetNextPiece(nId), nullptr);
    }
    EXPECT_EQ(t.GetNextPiece(12345), nullptr);
}

TEST(CMsgTransformer, ReassemblesWhatItSplit)
{
    for (const SplitCase& c : SPLIT_CASES)
    {
        SCOPED_TRACE(c.nBody);
        const std::string strBody = Pattern(c.nBody, 11);
        CMsgTransformer sender, receiver;
        const DWORD nId =
            sender.SplitMessage(CTransportMsg(0x3000000, strBody.data(), strBody.size(), 4, true));
        for (std::size_t i = 0; i < c.pieces.size(); ++i)
        {
            std::unique_ptr<CTransferMsg> pPiece(sender.GetNextPiece(nId));
            ASSERT_TRUE(pPiece);
            // AddPiece returns true only for the last piece of the transfer.
            EXPECT_EQ(Add(receiver, nId, pPiece->m_nCount, pPiece->m_strPiece), i + 1 == c.pieces.size());
        }
        std::unique_ptr<CTransportMsg> pMsg = Take(receiver, nId);
        ASSERT_TRUE(pMsg);
        EXPECT_EQ(pMsg->m_nId, 0x3000000u);
        EXPECT_TRUE(pMsg->m_strData == strBody);
        // Priority and replace flag are not carried, so the rebuilt message has 0 and false.
        EXPECT_EQ(pMsg->m_nPriority, 0);
        EXPECT_FALSE(pMsg->m_bReplace);
        EXPECT_EQ(Take(receiver, nId), nullptr);
        EXPECT_EQ(receiver.IncomingBytes(), 0u);
        EXPECT_EQ(receiver.IncomingTransfers(), 0u);
    }
}

TEST(CMsgTransformer, PieceRulesOnTheReceivingSide)
{
    CMsgTransformer t;
    // An opening piece too short for the message id opens nothing.
    for (std::size_t nSize = 0; nSize < 4; ++nSize)
        EXPECT_FALSE(Add(t, 1, 1, std::string(nSize, 'x')));
    // Rejected opening pieces leave no record behind.
    EXPECT_EQ(t.IncomingTransfers(), 0u);
    EXPECT_EQ(Take(t, 1), nullptr);

    // A count of 0 or 1 completes with the first piece.
    EXPECT_TRUE(Add(t, 2, 0, Le32(20) + "a"));
    // A count of 1 with only the id gives message 30 with an empty body.
    EXPECT_TRUE(Add(t, 3, 1, Le32(30)));
    EXPECT_EQ(Take(t, 2)->m_strData, "a");
    EXPECT_EQ(Take(t, 3)->m_nId, 30u);

    // A later piece of 0 bytes counts and adds nothing; later pieces shorter than 4 bytes are fine.
    EXPECT_FALSE(Add(t, 4, 4, Le32(40) + "ab"));
    // A null pointer with size 0 is accepted as piece 2 of 4.
    EXPECT_FALSE(t.AddPiece(4, 4, nullptr, 0));
    EXPECT_FALSE(Add(t, 4, 4, "c"));
    EXPECT_TRUE(Add(t, 4, 4, "de"));
    std::unique_ptr<CTransportMsg> pMsg = Take(t, 4);
    EXPECT_EQ(pMsg->m_nId, 40u);
    EXPECT_EQ(pMsg->m_strData, "abcde");
}

TEST(CMsgTransformer, InterleavedTransfersAreRebuiltSeparately)
{
    CMsgTransformer t;
    // Transfers 7 and 8 arrive interleaved; 8 completes and is taken while 7 is still open.
    EXPECT_FALSE(Add(t, 7, 3, Le32(0x3000000) + "A1"));
    EXPECT_FALSE(Add(t, 8, 2, Le32(0xFFFFFFFD) + "B1"));
    EXPECT_FALSE(Add(t, 7, 3, "A2"));
    EXPECT_TRUE(Add(t, 8, 2, "B2"));
    std::unique_ptr<CTransportMsg> pB = Take(t, 8);
    EXPECT_TRUE(Add(t, 7, 3, "A3"));
    std::unique_ptr<CTransportMsg> pA = Take(t, 7);
    EXPECT_EQ(pA->m_nId, 0x3000000u);
    EXPECT_EQ(pA->m_strData, "A1A2A3");
    EXPECT_EQ(pB->m_nId, 0xFFFFFFFDu);
    EXPECT_EQ(pB->m_strData, "B1B2");
}

TEST(CMsgTransformer, DestructorFreesHalfDoneTransfers)
{
    // Under the address sanitizer anything left behind shows as a leak.
    auto pT = std::make_unique<CMsgTransformer>();
    const std::string strBody(100000, 'q');
    // At destruction the transformer holds an outgoing transfer of 100004 bytes (four pieces) with
    // one piece taken, a queued empty message, and one incoming piece of three.
    const DWORD nId = pT->SplitMessage(CTransportMsg(1, strBody.data(), strBody.size(), 0, false));
    delete pT->GetNextPiece(nId);
    pT->SplitMessage(CTransportMsg(2, 0, false));
    EXPECT_FALSE(Add(*pT, 5, 3, Le32(1) + strBody.substr(0, 30000)));
    EXPECT_EQ(pT->IncomingTransfers(), 1u);
    // Only body bytes count: the 4 id bytes of the opening piece are not held.
    EXPECT_EQ(pT->IncomingBytes(), 30000u);
    pT.reset();
}

TEST(CMsgTransformer, BoundOnHeldBytesDropsTheOldestTransfers)
{
    CMsgTransformer t;
    // Bounds are 100 body bytes and 8 transfers.
    t.SetIncomingLimits(100, 8);
    EXPECT_FALSE(Add(t, 1, 3, Le32(11) + std::string(60, 'a')));
    EXPECT_FALSE(Add(t, 2, 2, Le32(22) + std::string(30, 'b')));
    // 60 + 30 body bytes; the id bytes are not counted.
    EXPECT_EQ(t.IncomingBytes(), 90u);
    // 20 more bytes would pass the bound: transfer 1, the oldest, goes.
    EXPECT_FALSE(Add(t, 3, 2, Le32(33) + std::string(20, 'c')));
    // 90 + 20 = 110 passes the bound, so transfer 1 goes with its 60 bytes, leaving 30 + 20 = 50.
    EXPECT_EQ(t.IncomingBytes(), 50u);

    // The rest of transfer 1 is swallowed, never delivered and never taken for a new message.
    EXPECT_FALSE(Add(t, 1, 3, Le32(99) + "xx"));
    EXPECT_FALSE(Add(t, 1, 3, "yy"));
    EXPECT_EQ(Take(t, 1), nullptr);
    // The dropped transfer's record is not counted among the held transfers.
    EXPECT_EQ(t.IncomingTransfers(), 2u);

    // The others complete intact, and the dropped id is free for a new transfer.
    EXPECT_TRUE(Add(t, 2, 2, "B"));
    EXPECT_EQ(Take(t, 2)->m_strData, std::string(30, 'b') + "B");
    EXPECT_TRUE(Add(t, 3, 2, "C"));
    EXPECT_EQ(Take(t, 3)->m_strData, std::string(20, 'c') + "C");
    // The dropped transfer has now seen all 3 of its pieces, so its id opens a new transfer.
    EXPECT_TRUE(Add(t, 1, 1, Le32(44) + "new"));
    std::unique_ptr<CTransportMsg> pMsg = Take(t, 1);
    EXPECT_EQ(pMsg->m_nId, 44u);
    EXPECT_EQ(pMsg->m_strData, "new");
    EXPECT_EQ(t.IncomingBytes(), 0u);
}

TEST(CMsgTransformer, TransferLargerThanTheBoundIsDroppedWhole)
{
    CMsgTransformer t;
    t.SetIncomingLimits(100, 8);
    EXPECT_FALSE(Add(t, 5, 3, Le32(55) + std::string(60, 'a')));
    EXPECT_FALSE(Add(t, 5, 3, std::string(60, 'b')));
    // 60 + 60 = 120 is more than the whole bound, so the transfer is dropped and nothing is held.
    EXPECT_EQ(t.IncomingBytes(), 0u);
    // Its last piece completes nothing and clears its record.
    EXPECT_FALSE(Add(t, 5, 3, std::string(60, 'c')));
    EXPECT_EQ(Take(t, 5), nullptr);
    EXPECT_EQ(t.IncomingTransfers(), 0u);
    EXPECT_TRUE(Add(t, 6, 1, Le32(66) + "fits"));
    EXPECT_EQ(Take(t, 6)->m_strData, "fits");
}

TEST(CMsgTransformer, BoundOnPendingTransfersFreesTheOldest)
{
    CMsgTransformer t;
    // Bytes are bounded at 1 MiB and transfers at 2, so only the transfer bound acts.
    t.SetIncomingLimits(1 << 20, 2);
    EXPECT_FALSE(Add(t, 1, 2, Le32(1) + "one"));
    EXPECT_FALSE(Add(t, 2, 2, Le32(2) + "two"));
    EXPECT_FALSE(Add(t, 3, 2, Le32(3) + "three"));
    EXPECT_EQ(t.IncomingTransfers(), 2u);
    // Opening transfer 3 drops transfer 1; "two" and "three" leave 3 + 5 = 8 bytes.
    EXPECT_EQ(t.IncomingBytes(), 8u);
    EXPECT_EQ(Take(t, 1), nullptr);
    EXPECT_TRUE(Add(t, 2, 2, "!"));
    EXPECT_EQ(Take(t, 2)->m_strData, "two!");
    EXPECT_TRUE(Add(t, 3, 2, "!"));
    EXPECT_EQ(Take(t, 3)->m_strData, "three!");
}

// A peer that opens transfers and never ends them, or sends one without end, meets the defaults.
TEST(CMsgTransformer, DefaultBoundsHoldAgainstAnEndlessPeer)
{
    CMsgTransformer t;
    const std::string strPiece(32768, 'z');
    for (DWORD nId = 1; nId <= 2000; ++nId)
    {
        // Each transfer announces 0xFFFFFFFF pieces and never ends; the result is ignored because
        // only the bounds are checked.
        Add(t, nId, 0xFFFFFFFF, strPiece);
        ASSERT_LE(t.IncomingTransfers(), CMsgTransformer::DEFAULT_MAX_INCOMING_TRANSFERS);
    }
    EXPECT_EQ(t.IncomingTransfers(), CMsgTransformer::DEFAULT_MAX_INCOMING_TRANSFERS);

    std::size_t nPeak = 0;
    for (int i = 0; i < 3000; ++i)
    {
        // One transfer keeps growing by 32768 bytes per piece and must not pass the byte bound.
        Add(t, 5000, 0xFFFFFFFF, strPiece);
        ASSERT_LE(t.IncomingBytes(), CMsgTransformer::DEFAULT_MAX_INCOMING_BYTES);
        nPeak = std::max(nPeak, t.IncomingBytes());
    }
    // A peak within one piece of the bound shows the bound is used nearly in full, not refused
    // early.
    EXPECT_GT(nPeak, CMsgTransformer::DEFAULT_MAX_INCOMING_BYTES - strPiece.size());
}
} // namespace
