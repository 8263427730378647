/*
 * Tests that CTransportMsg copy construction and assignment keep the id, the full body length, the
 * replace flag and the priority, that a copy shares nothing with its source, and that
 * self-assignment and empty or default messages behave. It also checks that TransferMsgElement
 * deletes the CTransferMsg pieces left in its list when it is destroyed.
 */
#include "communication/messages.h"

#include <gtest/gtest.h>

namespace
{
TEST(CTransportMsg, BodyWithZeroBytesKeepsItsLengthThroughCopies)
{
    // Zero bytes inside and at the end show that the length is kept and the body is not cut at its
    // first zero.
    const char body[] = {'a', '\0', 'b', '\0', '\0'};
    CTransportMsg msg(0x3000000, body, sizeof body, 3, true);
    ASSERT_EQ(msg.m_strData.size(), sizeof body);
    CTransportMsg copy(msg);
    CTransportMsg assigned;
    assigned = msg;
    for (const CTransportMsg* p : {&copy, &assigned})
    {
        EXPECT_EQ(p->m_nId, 0x3000000u);
        EXPECT_EQ(p->m_strData, std::string(body, sizeof body));
        EXPECT_TRUE(p->m_bReplace);
        EXPECT_EQ(p->m_nPriority, 3);
    }
}

TEST(CTransportMsg, CopiesAreIndependent)
{
    CTransportMsg msg(7, "xy", 2, 1, false);
    CTransportMsg copy(msg);
    copy.m_nId = 8;
    copy.m_strData[0] = 'z';
    copy.m_bReplace = true;
    copy.m_nPriority = -4;
    EXPECT_EQ(msg.m_nId, 7u);
    EXPECT_EQ(msg.m_strData, "xy");
    EXPECT_FALSE(msg.m_bReplace);
    EXPECT_EQ(msg.m_nPriority, 1);
}

TEST(CTransportMsg, EmptyBodyAndSelfAssignment)
{
    CTransportMsg empty(0x200002, 0, false);
    CTransportMsg copy(empty);
    EXPECT_TRUE(copy.m_strData.empty());
    CTransportMsg msg(5, "abc", 3, 2, true);
    // Assigning through a reference makes source and target the same object.
    CTransportMsg& self = msg;
    msg = self;
    EXPECT_EQ(msg.m_nId, 5u);
    EXPECT_EQ(msg.m_strData, "abc");
    EXPECT_TRUE(msg.m_bReplace);
    EXPECT_EQ(msg.m_nPriority, 2);
    CTransportMsg def;
    EXPECT_EQ(def.m_nId, 0u);
    EXPECT_FALSE(def.m_bReplace);
    EXPECT_EQ(def.m_nPriority, 0);
}

TEST(TransferMsgElement, DestructorFreesRemainingPieces)
{
    // Run under the address sanitizer, a piece left behind shows as a leak.
    auto* pElement = new TransferMsgElement;
    pElement->m_pieces.push_back(new CTransferMsg(2, "ab", 2));
    pElement->m_pieces.push_back(new CTransferMsg(2, "c", 1));
    CTransferMsg* pTaken = pElement->m_pieces.front();
    // The piece taken out of the list becomes the caller's to delete; the one left is freed by the
    // element's destructor.
    pElement->m_pieces.pop_front();
    EXPECT_EQ(pTaken->m_strPiece, "ab");
    EXPECT_EQ(pTaken->m_nCount, 2u);
    delete pTaken;
    delete pElement;
}
} // namespace
