// An unreachable decoder, with the library's real timing: ten connects five seconds apart, then
// exactly one timeout notification on the connection thread, and the thread ends by itself.
#include "integration/instance.h"
#include "support/netutil.h"

#include <gtest/gtest.h>

#include <chrono>

namespace
{
using namespace qtest;

TEST(Timeout, UnreachableDecoderGivesOneTimeoutAfterTenConnects)
{
    // A loopback port that nothing listens on: every connect is refused at once.
    uint16_t nPort = 0;
    CFd refusing = RefusingLoopback(nPort);
    ASSERT_TRUE(refusing.Valid());
    const std::string strPort = std::to_string(nPort);
    CInstanceC instance("", "", QuillonFormatC{0, 1, 1, 0});
    auto start = std::chrono::steady_clock::now();
    instance.Connect("127.0.0.1", strPort);
    ASSERT_TRUE(instance.m_rec.WaitCount("timeout", 1, std::chrono::seconds(120)));
    double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Nine pauses of five seconds lie between the ten attempts.
    EXPECT_GE(dSeconds, 44.0);
    auto events = instance.m_rec.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].thread, std::this_thread::get_id());
    instance.Free();
    EXPECT_EQ(instance.m_rec.Events().size(), 1u);
}
} // namespace
