/*
 * Exercises the base connection's outgoing queue and its link notifications through a subclass
 * that records each hook and reaches into the protected queues. SendMsg queues nothing until
 * OnLinkUp has run. After that, the parameterized cases pin the insertion order: falling priority,
 * first-in-first-out within one priority, and in-place replacement when an entry matches on id and
 * priority and both messages carry the replace flag. The link tests check when OnLinkUp and
 * OnLinkDown clear the queues relative to OnConnected and OnDisconnected, and the destructor is
 * run with both queues still holding messages.
 */
#include "communication/baseclasses.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// A connection that records its hooks and exposes its queues.
class CTestConnection : public CConnection
{
public:
    bool QueryFlag() override { return false; }
    void OnConnectRequested() override {}
    void OnConnected() override
    {
        m_events.push_back("connected");
        CLockedPtr<CMsgQueue> pIn(m_queIncoming);
        // Captures the incoming queue's size while OnConnected runs, so a test can tell whether
        // OnLinkUp emptied it before notifying; the field stays at 99 if the hook never runs.
        m_nInAtConnected = pIn->size();
    }
    void OnDisconnected() override
    {
        m_events.push_back("disconnected");
        // State and outgoing size are read inside the hook, so the link-down test can show the
        // state has already dropped while the queue is still full.
        m_nStateAtDisconnected = GetState();
        CLockedPtr<CMsgQueue> pOut(m_queOutgoing);
        m_nOutAtDisconnected = pOut->size();
    }
    void OnMessage(const CTransportMsg& msg) override { m_received.push_back(msg.m_strData); }

    // Ids and bodies of the outgoing queue, front first.
    std::vector<std::string> Outgoing()
    {
        std::vector<std::string> out;
        CLockedPtr<CMsgQueue> pOut(m_queOutgoing);
        // The lock is held for the whole walk, and each body is copied into the result, so the
        // vector stays valid after the lock is released.
        for (CTransportMsg* p : *pOut)
            out.push_back(p->m_strData);
        return out;
    }
    void PutIncoming(const char* body)
    {
        CLockedPtr<CMsgQueue> pIn(m_queIncoming);
        // The heap message now belongs to the queue; the destruction test at the end relies on the
        // connection freeing it.
        pIn->push_back(new CTransportMsg(1, body, std::strlen(body), 0, false));
    }
    // The event counts as signalled when a zero-timeout Wait returns false, so this check never
    // blocks.
    bool OutgoingSignalled() { return !m_evOutgoing.Wait(0); }
    // Goes through AppendOutgoing, which puts the message at the tail without SendMsg's priority
    // scan; the message has id 9 and priority 0.
    void Append(const char* body) { AppendOutgoing(new CTransportMsg(9, body, std::strlen(body), 0, false)); }

    std::vector<std::string> m_events;
    std::vector<std::string> m_received;
    std::size_t m_nInAtConnected = 99;
    std::size_t m_nOutAtDisconnected = 0;
    int m_nStateAtDisconnected = -1;
};

// Every message gets id 0x3000000 unless a case passes its own, so in most cases replacement turns
// on priority and flags alone.
CTransportMsg Msg(const char* body, int nPriority, bool bReplace = false, DWORD nId = 0x3000000)
{
    return CTransportMsg(nId, body, std::strlen(body), nPriority, bReplace);
}

TEST(CConnection, SendBeforeLinkUpQueuesNothingAndSignalsNothing)
{
    CTestConnection conn;
    // The connection has not been linked, so SendMsg drops the message: no queue entry, no signal
    // and a count of zero.
    conn.SendMsg(Msg("a", 0));
    EXPECT_TRUE(conn.Outgoing().empty());
    EXPECT_FALSE(conn.OutgoingSignalled());
    EXPECT_EQ(conn.GetOutgoingCount(), 0u);
}

struct OrderCase
{
    const char* name;
    std::vector<CTransportMsg> sent;
    std::vector<std::string> expected;
};

class CConnectionOrder : public ::testing::TestWithParam<OrderCase>
{
};

TEST_P(CConnectionOrder, QueueOrder)
{
    CTestConnection conn;
    // Without this link-up every SendMsg below would be dropped, as the previous test shows.
    conn.OnLinkUp();
    for (const CTransportMsg& m : GetParam().sent)
        conn.SendMsg(m);
    EXPECT_EQ(conn.Outgoing(), GetParam().expected);
    EXPECT_TRUE(conn.OutgoingSignalled());
}

// Worked example for higher_first_lower_last: a, b and c at 0 queue in order; hi at 5 outranks a
// and goes in front of it; lo at -1 goes after c. In only_first_match_replaced all three share an
// id, priority -1 and the flag, so b takes a's slot and c then takes b's, leaving one entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, CConnectionOrder,
    ::testing::Values(
        OrderCase{"fifo", {Msg("a", 0), Msg("b", 0), Msg("c", 0)}, {"a", "b", "c"}},
        OrderCase{"higher_first_lower_last",
                  {Msg("a", 0), Msg("b", 0), Msg("c", 0), Msg("hi", 5), Msg("lo", -1)},
                  {"hi", "a", "b", "c", "lo"}},
        OrderCase{"replace_in_place", {Msg("a", 0, true), Msg("b", 0), Msg("a2", 0, true)}, {"a2", "b"}},
        OrderCase{"replace_needs_both_flags", {Msg("a", 0, false), Msg("a2", 0, true)}, {"a", "a2"}},
        OrderCase{"replace_needs_new_flag", {Msg("a", 0, true), Msg("a2", 0, false)}, {"a", "a2"}},
        OrderCase{"replace_needs_same_priority", {Msg("a", 1, true), Msg("a2", 0, true)}, {"a", "a2"}},
        OrderCase{"replace_needs_same_id", {Msg("a", 0, true, 1), Msg("a2", 0, true, 2)}, {"a", "a2"}},
        OrderCase{"only_first_match_replaced",
                  {Msg("a", -1, true), Msg("b", -1, true), Msg("c", -1, true)},
                  {"c"}},
        OrderCase{"negative_priorities_compare_signed", {Msg("m", -5), Msg("n", -2)}, {"n", "m"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CConnection, ReplacedQueueKeepsItsLength)
{
    CTestConnection conn;
    conn.OnLinkUp();
    conn.SendMsg(Msg("x", 0));
    conn.SendMsg(Msg("old", 0, true));
    conn.SendMsg(Msg("y", 0));
    conn.SendMsg(Msg("new", 0, true));
    // old and new match on id, priority and flag, so new takes old's slot between x and y. The
    // count stays 3, and the bytes are 1 + 3 + 1 = 5 for x, new and y.
    EXPECT_EQ(conn.Outgoing(), (std::vector<std::string>{"x", "new", "y"}));
    EXPECT_EQ(conn.GetOutgoingCount(), 3u);
    EXPECT_EQ(conn.GetOutgoingBytes(), 5u);
    EXPECT_EQ(conn.GetOutgoingSeconds(), 0.0);
}

TEST(CConnection, DirectAppendStandsAtTheEndWhateverItsPriority)
{
    CTestConnection conn;
    conn.OnLinkUp();
    conn.SendMsg(Msg("a", -3));
    conn.Append("hs");
    // b at -3 goes after hs because hs, at priority 0, outranks it.
    conn.SendMsg(Msg("b", -3));
    EXPECT_EQ(conn.Outgoing(), (std::vector<std::string>{"a", "hs", "b"}));
}

// A direct append of a higher priority than the message before it breaks the queue's falling
// order: a later message must still find its place by the whole scan, not at the end.
TEST(CConnection, DirectAppendOfHigherPriorityStillGetsScannedPast)
{
    CTestConnection conn;
    conn.OnLinkUp();
    for (const char* body : {"a", "b", "c"})
        conn.SendMsg(Msg(body, -3));
    conn.Append("hs");
    conn.SendMsg(Msg("d", 0));
    conn.SendMsg(Msg("e", -3));
    // hs at 0 follows entries at -3. d at 0 is placed before the first lower entry, a, and not
    // next to hs. e at -3 has to pass hs, which outranks it, so e ends up last.
    EXPECT_EQ(conn.Outgoing(), (std::vector<std::string>{"d", "a", "b", "c", "hs", "e"}));
}

TEST(CConnection, LinkUpClearsBothQueuesBeforeConnected)
{
    CTestConnection conn;
    conn.OnLinkUp();
    conn.SendMsg(Msg("left", 0));
    conn.PutIncoming("stale");
    // A second link-up with one message queued each way: the zero recorded in OnConnected shows
    // both queues are cleared before the notification.
    conn.OnLinkUp();
    EXPECT_EQ(conn.m_nInAtConnected, 0u);
    EXPECT_TRUE(conn.Outgoing().empty());
    EXPECT_EQ(conn.GetState(), STATE_CONNECTED);
}

TEST(CConnection, LinkDownNotifiesWithQueuesStillFullThenClears)
{
    CTestConnection conn;
    conn.OnLinkUp();
    conn.SendMsg(Msg("a", 0));
    conn.SendMsg(Msg("b", 0));
    // OnDisconnected sees both entries and the not-connected state; the queue is emptied only
    // after the hook returns.
    conn.OnLinkDown();
    EXPECT_EQ(conn.m_nStateAtDisconnected, STATE_NOT_CONNECTED);
    EXPECT_EQ(conn.m_nOutAtDisconnected, 2u);
    EXPECT_TRUE(conn.Outgoing().empty());
    EXPECT_EQ(conn.m_events, (std::vector<std::string>{"connected", "disconnected"}));
}

TEST(CConnection, StopLinkWithoutLinkAndDestructionWithQueuedMessages)
{
    auto* pConn = new CTestConnection;
    // StopLink is called with no link up and only has to return.
    pConn->StopLink();
    pConn->OnLinkUp();
    pConn->SendMsg(Msg("a", 0));
    pConn->PutIncoming("b");
    delete pConn; // the address sanitizer reports anything left behind
}

TEST(CConnection, ReceiveHandsTheMessageUp)
{
    CTestConnection conn;
    // The base class delivers the body to OnMessage even though the connection was never linked;
    // it makes no state check here.
    conn.OnReceive(Msg("body", 0));
    EXPECT_EQ(conn.m_received, (std::vector<std::string>{"body"}));
    EXPECT_FALSE(conn.WantsKeepAlive());
}
} // namespace
