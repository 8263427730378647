// Host threads that end inside or right after a call into the library, through both interfaces:
// pthread_exit in the "not connected" reply on the host's own thread, and cancellations pending
// before or arriving during a send, connect, disconnect or stop. The library acts on no
// cancellation inside its calls, and lets a thread that its host ends inside a reply go with the
// library's locks released. The host runs as a child process, so that an abort is seen as its
// outcome, and so that its thread figures hold nothing of the test decoder.
#include "hostprogram.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace
{
using namespace qtest;

struct CThreadEnd
{
    const char* szMode;
    const char* szApi;
};

void PrintTo(const CThreadEnd& end, std::ostream* pOut)
{
    *pOut << end.szMode << " " << end.szApi;
}

class ThreadEndHost : public ::testing::TestWithParam<CThreadEnd>
{
};

TEST_P(ThreadEndHost, ThreadEndsAndInstanceStaysWhole)
{
    DecoderOptions options;
    options.bScriptXml = false;
    options.bEchoXml = true;
    CTestDecoder decoder(options);
    samples_test::CChildProcess host(QUILLON_THREADENDHOST_PATH,
                                     {GetParam().szMode, GetParam().szApi, std::to_string(decoder.Port())});
    ASSERT_TRUE(host.Started());
    EXPECT_TRUE(EndedWithStatusZero(host));
}

// exit-in-reply: pthread_exit in the host's callback of the "not connected" reply.
// cancel-in-reply: the callback cancels its own thread inside that reply.
// send, connect, disconnect, stop: the call is made with a cancellation pending.
// cancel-in-stop: the disconnected notification cancels the thread that is inside the stop.
const char* const kModes[] = {"exit-in-reply", "cancel-in-reply", "send", "connect", "disconnect",
                              "stop",          "cancel-in-stop"};

std::vector<CThreadEnd> Cases()
{
    std::vector<CThreadEnd> cases;
    for (const char* szMode : kModes)
        for (const char* szApi : {"c", "cpp"})
            cases.push_back(CThreadEnd{szMode, szApi});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadEndHost, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CThreadEnd>& info)
                         {
                             std::string strName = std::string(info.param.szMode) + "_" + info.param.szApi;
                             for (char& c : strName)
                                 if (c == '-')
                                     c = '_';
                             return strName;
                         });
} // namespace
