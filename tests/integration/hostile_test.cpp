// Decoders that misbehave on purpose, against the real shared library: the host must see defined
// notifications, the link must recover or end cleanly, and memory, threads and descriptors must stay
// bounded. The figures each test measures go to standard output for the record.
#include "integration/cutrelay.h"
#include "integration/instance.h"
#include "integration/procfigures.h"
#include "support/testdecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace qtest;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

DecoderOptions Echoing(uint32_t nFlags = 0)
{
    DecoderOptions options;
    options.nFlags = nFlags;
    options.bScriptXml = false;
    options.bEchoXml = true;
    return options;
}

std::string PortOf(uint16_t nPort)
{
    return std::to_string(nPort);
}

// An XML message of exactly nSize bytes ending in <strTag/>, its filler random letters: it does not
// compress, so it stays as large on the wire, and lost, doubled or reordered pieces show.
std::string SizedXml(std::size_t nSize, const std::string& strTag)
{
    const std::string strHead = "<Message version=\"1.0\"><Data>";
    const std::string strTail = "</Data><" + strTag + "/></Message>\n";
    std::mt19937 rng(static_cast<unsigned>(nSize));
    std::string strXml = strHead;
    while (strXml.size() + strTail.size() < nSize)
        strXml.push_back(static_cast<char>('A' + rng() % 58));
    return strXml + strTail;
}

// The host has received the decoder's echo of strXml, byte for byte.
void ExpectEchoed(const CInstance& instance, const std::string& strXml, const std::string& strTag)
{
    Notification got;
    ASSERT_TRUE(instance.m_rec.WaitReceived("<" + strTag + "/>", &got));
    EXPECT_EQ(got.strData.size(), strXml.size());
    EXPECT_TRUE(got.strData == strXml);
}

// Logs the instance on to the decoder and makes one round trip, so that what a link makes once is
// not counted as growth afterwards.
void ConnectAndWarm(CInstance& instance, const CTestDecoder& decoder)
{
    instance.Connect("127.0.0.1", PortOf(decoder.Port()));
    ASSERT_TRUE(instance.m_rec.WaitCount("connected", 1));
    const std::string strWarm = "<warm/>";
    instance.Send(strWarm);
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(instance, strWarm, "warm"));
}

// Waits (bounded) until the threads and descriptors are back at the figures in before: the link's
// threads may still be finishing for a moment after the host's call has returned.
bool WaitBackTo(const ProcessFigures& before)
{
    return WaitUntil(
        [&]
        {
            return ThreadCount() <= before.nThreads && TaskCount() <= before.nTasks &&
                   DescriptorCount() <= before.nDescriptors;
        });
}

void ExpectBackTo(const ProcessFigures& before)
{
    WaitBackTo(before);
    ProcessFigures after = TakeFigures();
    EXPECT_EQ(after.nThreads, before.nThreads);
    EXPECT_EQ(after.nTasks, before.nTasks);
    EXPECT_EQ(after.nDescriptors, before.nDescriptors);
}

void Report(const char* szWhat, double dValue, const char* szUnit)
{
    std::printf("[ figures  ] %s: %.1f %s\n", szWhat, dValue, szUnit);
    std::fflush(stdout);
}

// Reports how far resident size and live heap grew in one case and holds them to its bounds; the
// resident bound only outside sanitizer builds, whose resident size also holds freed blocks.
void CheckGrowth(const std::string& strCase, std::size_t nRssBefore, std::size_t nRssPeak,
                 std::size_t nHeapBefore, std::size_t nHeapPeak, std::size_t nHeapBound,
                 std::size_t nRssBound)
{
    Report((strCase + ": resident growth").c_str(), double(Growth(nRssBefore, nRssPeak)) / kMiB, "MiB");
    Report((strCase + ": heap growth").c_str(), double(Growth(nHeapBefore, nHeapPeak)) / kMiB, "MiB");
    EXPECT_LT(Growth(nHeapBefore, nHeapPeak), nHeapBound);
    if (!kSanitized)
    {
        EXPECT_LT(Growth(nRssBefore, nRssPeak), nRssBound);
    }
}

// A decoder opens 20,000 transfers, sends the first piece of each and never the rest. The library
// must hold a bounded number of them: without a bound they would pin 80 MiB.
TEST(HostilePeer, TwentyThousandUnfinishedTransfersKeepMemoryBounded)
{
    constexpr std::size_t kTransfers = 20000;
    constexpr std::size_t kPiece = 4096;
    constexpr std::size_t kPerWrite = 250;
    CTestDecoder decoder(Echoing());
    auto p = MakeInstance(Api::C);
    ASSERT_NO_FATAL_FAILURE(ConnectAndWarm(*p, decoder));

    const std::size_t nRssBefore = RssBytes();
    const std::size_t nHeapBefore = HeapBytes();
    std::size_t nRssPeak = nRssBefore;
    std::size_t nHeapPeak = nHeapBefore;
    // The first piece of a two-piece XML transfer; ids far above those the decoder numbers its
    // own messages with.
    const std::string strFirstPiece = U32Bytes(kMsgXml) + std::string(kPiece - 4, 'u');
    for (std::size_t nSent = 0; nSent < kTransfers;)
    {
        std::string strBatch;
        for (std::size_t i = 0; i < kPerWrite; ++i, ++nSent)
            strBatch += MakeFrame(0x40000000u + static_cast<uint32_t>(nSent), 2, strFirstPiece);
        ASSERT_TRUE(decoder.SendRaw(strBatch));
        nRssPeak = std::max(nRssPeak, RssBytes());
        nHeapPeak = std::max(nHeapPeak, HeapBytes());
    }
    // A whole message behind them arrives only once every byte before it has been read.
    const std::string strAfter = "<after-transfers/>";
    ASSERT_TRUE(decoder.SendXml(strAfter));
    ASSERT_TRUE(p->m_rec.WaitReceived("<after-transfers/>"));
    nRssPeak = std::max(nRssPeak, RssBytes());
    nHeapPeak = std::max(nHeapPeak, HeapBytes());

    CheckGrowth("unfinished transfers", nRssBefore, nRssPeak, nHeapBefore, nHeapPeak, 32 * kMiB, 48 * kMiB);
    // Nothing unfinished reached the host, and the link survived.
    EXPECT_EQ(p->m_rec.Count("receive"), 2u);
    EXPECT_EQ(p->m_rec.Count("disconnected"), 0u);
    p->Free();
}

// The decoder resets the connection halfway through a 1 MiB message to the host: the half never
// reaches the host, the link ends with one disconnected, and the next link carries the whole message.
TEST(HostilePeer, ResetInTheMiddleOfAMebibyteFromTheDecoder)
{
    CTestDecoder decoder(Echoing(0x30));
    auto p = MakeInstance(Api::Cpp);
    p->Connect("127.0.0.1", PortOf(decoder.Port()));
    ASSERT_TRUE(p->m_rec.WaitCount("connected", 1));
    const std::string strBig = SizedXml(kMiB, "big-from-decoder");
    ASSERT_TRUE(decoder.SendPartialThenDrop(kMsgXml, strBig, 512 * 1024, DropKind::Reset));
    ASSERT_TRUE(p->m_rec.WaitCount("disconnected", 1));
    ASSERT_TRUE(p->m_rec.WaitCount("connected", 2));
    EXPECT_EQ(p->m_rec.Count("receive"), 0u);

    ASSERT_TRUE(decoder.SendXml(strBig));
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*p, strBig, "big-from-decoder"));
    EXPECT_EQ(p->m_rec.Count("receive"), 1u);
    p->Free();
    EXPECT_EQ(p->m_rec.Kinds(), (std::vector<std::string>{"connected", "disconnected", "connected", "receive",
                                                          "disconnected"}));
}

// The decoder's side vanishes (reset) after 300 KiB of a 1 MiB message from the host: the link ends
// with one disconnected, the decoder never sees a message made of the part, and the same message
// sent again on the next link arrives whole.
TEST(HostilePeer, ResetInTheMiddleOfAMebibyteToTheDecoder)
{
    CTestDecoder decoder(Echoing(0x30));
    CCutRelay relay(decoder.Port());
    auto p = MakeInstance(Api::C);
    p->Connect("127.0.0.1", PortOf(relay.Port()));
    ASSERT_TRUE(p->m_rec.WaitCount("connected", 1));
    const std::string strBig = SizedXml(kMiB, "big-to-decoder");

    relay.ArmCut(300 * 1024);
    p->Send(strBig);
    ASSERT_TRUE(p->m_rec.WaitCount("disconnected", 1));
    EXPECT_TRUE(relay.Cut());
    ASSERT_TRUE(p->m_rec.WaitCount("connected", 2));
    EXPECT_TRUE(decoder.XmlMessages().empty());

    p->Send(strBig);
    auto got = decoder.WaitForXml("<big-to-decoder/>");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->nConnection, 2u);
    EXPECT_TRUE(got->strBody == strBig);
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*p, strBig, "big-to-decoder"));
    p->Free();
    EXPECT_EQ(relay.Connections(), 2u);
}

// Ten seconds of garbage after the log-on: the library skips it all without notifying anything or
// growing, keeps the link, and reads the first real frame after it.
TEST(HostilePeer, TenSecondsOfGarbage)
{
    CTestDecoder decoder(Echoing());
    auto p = MakeInstance(Api::Cpp);
    ASSERT_NO_FATAL_FAILURE(ConnectAndWarm(*p, decoder));

    const std::size_t nRssBefore = RssBytes();
    const std::size_t nHeapBefore = HeapBytes();
    std::size_t nRssPeak = nRssBefore;
    std::size_t nHeapPeak = nHeapBefore;
    // Random bytes without 0x34, the first byte of the frame signature: no stretch of the garbage
    // can pass for a frame header, so the real frame after it must be found.
    std::mt19937 rng(20240);
    std::string strGarbage(64 * 1024, '\0');
    std::size_t nBytes = 0;
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(10))
    {
        for (char& c : strGarbage)
        {
            c = static_cast<char>(rng());
            if (c == 0x34)
                c = 0x35;
        }
        ASSERT_TRUE(decoder.SendRaw(strGarbage));
        nBytes += strGarbage.size();
        nRssPeak = std::max(nRssPeak, RssBytes());
        nHeapPeak = std::max(nHeapPeak, HeapBytes());
    }
    ASSERT_TRUE(decoder.SendXml("<after-garbage/>"));
    ASSERT_TRUE(p->m_rec.WaitReceived("<after-garbage/>"));
    const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    Report("garbage: bytes written", double(nBytes) / kMiB, "MiB");
    Report("garbage: rate", double(nBytes) / kMiB / dSeconds, "MiB/s");
    CheckGrowth("garbage", nRssBefore, nRssPeak, nHeapBefore, nHeapPeak, 8 * kMiB, 16 * kMiB);
    EXPECT_EQ(p->m_rec.Count("receive"), 2u);
    EXPECT_EQ(p->m_rec.Count("disconnected"), 0u);
    p->Free();
}

// Every byte the decoder writes, the log-on and an encrypted, compressed reply included, comes in a
// write of its own with a pause after it, so the library reads one byte at a time.
TEST(HostilePeer, DecoderWritesOneByteAtATime)
{
    DecoderOptions options = Echoing(0x30);
    options.nWriteChunk = 1;
    options.writeChunkPause = std::chrono::milliseconds(1);
    CTestDecoder decoder(options);
    auto p = MakeInstance(Api::C, "user", "secret");
    p->Connect("127.0.0.1", PortOf(decoder.Port()));
    ASSERT_TRUE(p->m_rec.WaitCount("connected", 1));
    const std::string strXml = SizedXml(300, "one-byte-pieces");
    p->Send(strXml);
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*p, strXml, "one-byte-pieces"));
    const ConnectionInfo info = decoder.LastConnection();
    // The decoder really did write byte by byte.
    EXPECT_GT(info.nBytesWritten, 0u);
    EXPECT_EQ(info.nWriteCalls, info.nBytesWritten);
    p->Free();
    EXPECT_EQ(p->m_rec.Kinds(), (std::vector<std::string>{"connected", "receive", "disconnected"}));
}

// A decoder that accepts and then never answers the log-on, at two points: before its greeting and
// after the client's connect request. The host is never told it is connected, sending gives the
// library's "not connected" error, and Stop ends the half-made link with at most one disconnected:
// exactly one once the link has sent its connect request. (Before the greeting nothing shows
// whether the link has been made yet or the socket is still on its way to it.)
TEST(HostilePeer, DecoderNeverAnswersTheLogOn)
{
    for (Stage stage : {Stage::OnAccept, Stage::AfterConnectRequest})
    {
        SCOPED_TRACE(static_cast<int>(stage));
        DecoderOptions options = Echoing();
        options.interruptAt = stage;
        options.interruptAction = Action::Stall;
        CTestDecoder decoder(options);
        for (Api api : {Api::C, Api::Cpp})
        {
            SCOPED_TRACE(ApiName(api));
            auto p = MakeInstance(api);
            p->Connect("127.0.0.1", PortOf(decoder.Port()));
            ASSERT_TRUE(decoder.WaitFor([](const std::vector<ConnectionInfo>& c)
                                        { return !c.empty() && c.back().bActive && c.back().bStalled; }));
            if (stage == Stage::AfterConnectRequest)
            {
                EXPECT_EQ(decoder.LastConnection().nConnectRequests, 1u);
            }
            p->Send("<x/>");
            ASSERT_TRUE(p->m_rec.WaitReceived("not connected", nullptr, std::chrono::milliseconds(0)));
            const Clock::time_point start = Clock::now();
            p->Free();
            Report("never answering: Stop took", std::chrono::duration<double>(Clock::now() - start).count(),
                   "s");
            const std::size_t nDisconnected = p->m_rec.Count("disconnected");
            EXPECT_EQ(p->m_rec.Kinds().size(), 1 + nDisconnected);
            EXPECT_EQ(p->m_rec.Kinds()[0], "receive");
            if (stage == Stage::OnAccept)
            {
                EXPECT_LE(nDisconnected, 1u);
            }
            else
            {
                EXPECT_EQ(nDisconnected, 1u);
            }
            EXPECT_TRUE(decoder.WaitForClientGone());
        }
    }
}

// One worker of the cycle test: its own decoder and instance, nLinks links made and ended. Every
// other link the host ends with Disconnect and starts again with Connect; in between the decoder
// closes or resets the link and the library connects again by itself; the last one ends with
// Stop or Release. Gives what went wrong, if anything.
std::string RunLinkCycles(int nWorker, int nLinks)
{
    const Api api = nWorker % 2 == 0 ? Api::C : Api::Cpp;
    // Every third worker's links are encrypted and compressed.
    CTestDecoder decoder(Echoing(nWorker % 3 == 0 ? 0x30 : 0));
    auto p = MakeInstance(api, "user", "secret");
    p->Connect("127.0.0.1", PortOf(decoder.Port()));
    const std::string strWhere = "worker " + std::to_string(nWorker) + " link ";
    for (int i = 0; i < nLinks; ++i)
    {
        const std::size_t nMade = static_cast<std::size_t>(i + 1);
        if (!p->m_rec.WaitCount("connected", nMade))
            return strWhere + std::to_string(i) + ": no log-on";
        const std::string strTag = "<w" + std::to_string(nWorker) + "-" + std::to_string(i) + "/>";
        p->Send(strTag);
        if (!p->m_rec.WaitReceived(strTag))
            return strWhere + std::to_string(i) + ": no echo";
        if (i + 1 == nLinks)
            break;
        if (i % 2 == 0)
        {
            p->Disconnect();
            if (!p->m_rec.WaitCount("disconnected", nMade))
                return strWhere + std::to_string(i) + ": no disconnected after Disconnect";
            p->Connect("127.0.0.1", PortOf(decoder.Port()));
        }
        else
        {
            if (!decoder.Drop(i % 4 == 1 ? DropKind::Close : DropKind::Reset))
                return strWhere + std::to_string(i) + ": the decoder could not drop the link";
            if (!p->m_rec.WaitCount("disconnected", nMade))
                return strWhere + std::to_string(i) + ": no disconnected after the drop";
        }
    }
    p->Free();
    const std::size_t nExpected = static_cast<std::size_t>(nLinks);
    if (p->m_rec.Count("connected") != nExpected || p->m_rec.Count("disconnected") != nExpected ||
        p->m_rec.Overlapped())
        return strWhere + "totals: wrong notifications";
    return "";
}

// Runs RunLinkCycles on nWorkers threads at once; gives each one's failure.
std::vector<std::string> RunWorkers(int nWorkers, int nLinks)
{
    std::vector<std::string> failures(static_cast<std::size_t>(nWorkers));
    std::vector<std::thread> workers;
    for (int n = 0; n < nWorkers; ++n)
        workers.emplace_back([n, nLinks, &failures]
                             { failures[static_cast<std::size_t>(n)] = RunLinkCycles(n, nLinks); });
    for (std::thread& worker : workers)
        worker.join();
    return failures;
}

// 1,000 links made and ended by 40 instances side by side (ending a link takes the library about a
// second of polling, so one after another they would take many minutes). Afterwards the process
// holds the threads and descriptors it held before, and its heap has not grown with the links.
TEST(HostilePeer, ConnectDisconnectCyclesLeakNothing)
{
    constexpr int kWorkers = 40;
    constexpr int kLinksEach = 25;
    // A short round first, so that what is made once is not counted: the library's start-up, the
    // decoder's, and the allocator's per-thread arenas for this many threads at once.
    const ProcessFigures atRest = TakeFigures();
    for (const std::string& strFailure : RunWorkers(kWorkers, 2))
        ASSERT_EQ(strFailure, "");
    // The short round's last links may still be ending: the figures to come back to are those of
    // the process at rest again, not a count that still holds their threads.
    WaitBackTo(atRest);
    const ProcessFigures before = TakeFigures();
    const Clock::time_point start = Clock::now();
    for (const std::string& strFailure : RunWorkers(kWorkers, kLinksEach))
        EXPECT_EQ(strFailure, "");
    const int kCycles = kWorkers * kLinksEach;
    const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    ExpectBackTo(before);
    const ProcessFigures after = TakeFigures();

    Report("cycles", kCycles, "");
    Report("cycles: per second", kCycles / dSeconds, "");
    Report("cycles: resident growth", double(Growth(before.nRss, after.nRss)) / kMiB, "MiB");
    Report("cycles: heap growth", double(Growth(before.nHeap, after.nHeap)) / 1024, "KiB");
    std::printf("[ figures  ] cycles: threads %zu -> %zu, tasks %zu -> %zu, descriptors %zu -> %zu\n",
                before.nThreads, after.nThreads, before.nTasks, after.nTasks, before.nDescriptors,
                after.nDescriptors);
    // A link leaves far more than 100 bytes behind if it leaks at all: its buffers, its transformer,
    // its threads' state. Freed memory the allocator keeps in its caches does not count here.
    EXPECT_LT(Growth(before.nHeap, after.nHeap), static_cast<std::size_t>(kCycles) * 100);
    if (!kSanitized)
    {
        EXPECT_LT(Growth(before.nRss, after.nRss), 16 * kMiB);
    }
}
} // namespace
