// One-way transfer of XML bodies of 1 KiB, 32 KiB and 1 MiB in both directions, each against its
// limit in the same round:
//  - decoder -> library: the test decoder writes pre-built frames as fast as the socket takes
//    them; the limit is a raw TCP receiver with the socket link's read pattern (one poll, one recv
//    of at most 512 bytes), and for reference one with large reads;
//  - library -> decoder: the host sends through the C interface; the limit is raw TCP (one send
//    per message, large reads);
//  - with compression and encryption (flags 0x30): the limit is the transform kernels' own
//    single-thread speed (kernels.h), measured in the same round.
// Rates are plain body bytes per second. Every figure is the median over the rounds; ratios are
// taken within a round.
//
//   quillon-bench-transfer [--rounds=5] [--mib=16] [--secured-mib=4] [--only=<row name part>]
//                          [--baseline=<another libquillon.so.1>]
#include "benchclient.h"
#include "benchutil.h"
#include "kernels.h"
#include "rawtcp.h"

#include "bodycodec.h"
#include "testdecoder.h"
#include "wire.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace qbench;

namespace
{
constexpr auto kWaitLimit = std::chrono::seconds(60);
constexpr size_t kPiece = 1u << 20;

// CPU time the host thread spends inside the library's send calls during one measurement (the
// transforms and copies of SendXMLMessage run there); set by the library -> decoder rows.
int64_t g_nHostLibraryCpuNs = 0;

int64_t ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Counts the messages that reach the host and wakes the waiter when the expected number is in.
class CCounter : public IReceiver
{
public:
    void Expect(size_t nMessages, size_t nSize, const std::string* pFirst)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nExpected = nMessages;
        m_nSize = nSize;
        m_pFirst = pFirst;
        m_nReceived = 0;
        m_bWrong = false;
    }
    // True when every expected message came in time, with the right size (the first one also with
    // the right content).
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kWaitLimit, [this] { return m_nReceived >= m_nExpected; }) && !m_bWrong;
    }

    // Link main thread.
    void OnMessage(const void* pData, size_t nLength) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (nLength != m_nSize ||
            (m_nReceived == 0 && m_pFirst != nullptr && std::memcmp(pData, m_pFirst->data(), nLength) != 0))
            m_bWrong = true;
        if (++m_nReceived == m_nExpected)
        {
            lock.unlock();
            m_cv.notify_one();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_nExpected = 0;
    size_t m_nReceived = 0;
    size_t m_nSize = 0;
    const std::string* m_pFirst = nullptr;
    bool m_bWrong = false;
};

// A test decoder and one library instance logged on to it.
class CSession
{
public:
    CSession(uint32_t nFlags, int nApi, CForeignThreads& foreign) : m_nFlags(nFlags)
    {
        qtest::DecoderOptions options;
        options.nFlags = nFlags;
        options.bScriptXml = false;
        options.nMaxRecordedBytes = 1u << 20;
        foreign.MarkStartedBy([&] { m_pDecoder = std::make_unique<qtest::CTestDecoder>(options); });
        m_pClient = std::make_unique<CBenchClient>(nApi);
        m_pClient->SetReceiver(&m_counter);
        m_pClient->Connect(m_pDecoder->Port());
        m_bOk = m_pClient->WaitConnected();
        m_key = m_pDecoder->LastConnection().strKey;
    }
    ~CSession()
    {
        m_pClient.reset();
        m_pDecoder.reset();
    }
    bool Ok() const { return m_bOk; }

    // nCount messages of body as the decoder frames them, one after the other.
    std::string Frames(const std::string& body, size_t nCount) const
    {
        const std::string wire =
            m_nFlags != 0 ? qtest::EncodeBody(m_nFlags, m_key, qtest::kMsgXml, body) : body;
        std::string frames;
        frames.reserve(nCount * (wire.size() + 64 + wire.size() / 2048));
        for (size_t i = 0; i < nCount; ++i)
            frames += qtest::MessageFrames(static_cast<uint32_t>(1000 + i), qtest::kMsgXml, wire);
        return frames;
    }

    // Decoder -> library: seconds until the host has every message; negative on failure.
    double ToLibrary(const std::string& frames, size_t nCount, const std::string& body)
    {
        m_counter.Expect(nCount, body.size(), &body);
        const int64_t t0 = NowNs();
        // In pieces of 1 MiB: the decoder copies what it is given, and a copy of the whole batch
        // would be new memory to fault in every time, counted against the library.
        const std::string_view all(frames);
        for (size_t nOffset = 0; nOffset < all.size(); nOffset += kPiece)
            if (!m_pDecoder->SendRaw(all.substr(nOffset, kPiece)))
                return -1;
        if (!m_counter.Wait())
            return -1;
        return static_cast<double>(NowNs() - t0) / 1e9;
    }

    // Library -> decoder: seconds from the first send until the decoder has read every message;
    // negative on failure. The host sends in windows of about 1 MiB and keeps at most two of them
    // on their way, as a steady stream would: a backlog of the whole run would make the allocator
    // grow the heap by all of it and give it back after, which is the host's burst, not the
    // library's speed. The decoder's record is polled, so that waiting costs it nothing.
    double ToDecoder(const std::string& body, size_t nCount)
    {
        const size_t nBefore = m_pDecoder->LastConnection().nMessages;
        const size_t nWindow = std::max<size_t>(1, kPiece / body.size());
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        // Waits until the decoder has nMessages of this run; false after the limit.
        auto waitFor = [&](size_t nMessages)
        {
            while (m_pDecoder->LastConnection().nMessages < nBefore + nMessages)
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            return true;
        };
        const int64_t t0 = NowNs();
        int64_t nHostCpu = 0;
        for (size_t nSent = 0; nSent < nCount;)
        {
            if (nSent >= 2 * nWindow && !waitFor(nSent - nWindow))
                return -1;
            const int64_t nCpu0 = ThreadCpuNs();
            for (size_t i = 0; i < nWindow && nSent < nCount; ++i, ++nSent)
                m_pClient->Send(body.data(), body.size());
            nHostCpu += ThreadCpuNs() - nCpu0;
        }
        g_nHostLibraryCpuNs = nHostCpu;
        if (!waitFor(nCount))
            return -1;
        return static_cast<double>(NowNs() - t0) / 1e9;
    }

    const std::string& Key() const { return m_key; }

private:
    uint32_t m_nFlags;
    std::unique_ptr<qtest::CTestDecoder> m_pDecoder;
    std::unique_ptr<CBenchClient> m_pClient;
    CCounter m_counter;
    std::string m_key;
    bool m_bOk = false;
};

struct Sample
{
    double dRate = 0;          // MB/s of plain body
    double dFaults = 0;        // minor page faults per message, whole process
    double dLibraryFaults = 0; // the same in the library's threads alone
    double dLibraryCpu = 0;    // CPU microseconds per message in the library's threads and send calls
    double dCpu = 0;           // process CPU microseconds per message
    double dSwitches = 0;      // context switches (voluntary and not) per message
};

// Runs fn (returning seconds) and turns its time into a rate for nBytes, with faults and CPU time
// per message; dRate is negative on failure.
template <class F> Sample Measure(size_t nBytes, size_t nMessages, const CForeignThreads& foreign, F fn)
{
    g_nHostLibraryCpuNs = 0;
    const std::map<int, ThreadCounters> threadsBefore = ReadThreadCounters();
    const Usage before = ReadUsage();
    const double dSeconds = fn();
    const Usage after = ReadUsage();
    const std::map<int, ThreadCounters> threadsAfter = ReadThreadCounters();
    Sample s;
    s.dRate = dSeconds > 0 ? static_cast<double>(nBytes) / dSeconds / 1e6 : -1;
    s.dFaults =
        static_cast<double>(after.nMinorFaults - before.nMinorFaults) / static_cast<double>(nMessages);
    const ThreadCounters library = foreign.Library(threadsBefore, threadsAfter);
    s.dLibraryFaults = static_cast<double>(library.nMinorFaults) / static_cast<double>(nMessages);
    s.dLibraryCpu =
        static_cast<double>(library.nCpuNs + g_nHostLibraryCpuNs) / 1e3 / static_cast<double>(nMessages);
    s.dCpu = (after.dCpuSeconds - before.dCpuSeconds) * 1e6 / static_cast<double>(nMessages);
    s.dSwitches = static_cast<double>(after.nVoluntarySwitches + after.nInvoluntarySwitches -
                                      before.nVoluntarySwitches - before.nInvoluntarySwitches) /
                  static_cast<double>(nMessages);
    return s;
}
} // namespace

int main(int argc, char** argv)
{
    COptions options(argc, argv);
    const size_t nRounds = static_cast<size_t>(options.Int("rounds", 5));
    const size_t nPlainBytes = static_cast<size_t>(options.Int("mib", 16)) << 20;
    const size_t nSecuredBytes = static_cast<size_t>(options.Int("secured-mib", 4)) << 20;
    const std::vector<size_t> sizes = {1024, 32 * 1024, 1024 * 1024};

    // --baseline=<path of another libquillon.so>: that build's rows run beside the linked one's,
    // in the same rounds, under the name "baseline".
    const std::string strBaseline = options.Text("baseline", "");
    if (!strBaseline.empty() && !LoadBaselineApi(strBaseline.c_str()))
    {
        std::fprintf(stderr, "cannot load %s\n", strBaseline.c_str());
        return 1;
    }
    // Faults are also counted in the library's threads alone: every thread but these.
    CForeignThreads foreign;
    foreign.MarkAllNow();
    CSession plain(0, kLinkedApi, foreign);
    CSession secured(qtest::kFlagCompress | qtest::kFlagEncrypt, kLinkedApi, foreign);
    std::unique_ptr<CSession> pBasePlain;
    std::unique_ptr<CSession> pBaseSecured;
    if (HasBaselineApi())
    {
        pBasePlain = std::make_unique<CSession>(0, kBaselineApi, foreign);
        pBaseSecured =
            std::make_unique<CSession>(qtest::kFlagCompress | qtest::kFlagEncrypt, kBaselineApi, foreign);
    }
    if (!plain.Ok() || !secured.Ok() || (pBasePlain && (!pBasePlain->Ok() || !pBaseSecured->Ok())))
    {
        std::fprintf(stderr, "log-on failed\n");
        return 1;
    }
    CKernels kernels;

    // results[row name][round]
    std::map<std::string, std::vector<Sample>> results;
    std::vector<std::string> rowOrder;

    // --only=<text>: runs just the rows whose names contain the text (for profiling one of them).
    const std::string strOnly = options.Text("only", "");
    // The rows of one size, run in an order that rotates from round to round, so that no row
    // always follows the same one (a transfer inherits the heap and caches of the one before).
    struct Item
    {
        std::string strName;
        size_t nBytes;
        size_t nMessages;
        std::function<double()> fn;
    };
    std::vector<Item> items;
    auto add = [&](const std::string& name, size_t nBytes, size_t nMessages, std::function<double()> fn)
    {
        if (!strOnly.empty() && name.find(strOnly) == std::string::npos)
            return true;
        if (results.find(name) == results.end())
        {
            rowOrder.push_back(name);
            results[name];
        }
        items.push_back({name, nBytes, nMessages, std::move(fn)});
        return true;
    };
    // Measures the rows added; false when one failed.
    auto runItems = [&](size_t nRotation)
    {
        bool bOk = true;
        for (size_t k = 0; k < items.size(); ++k)
        {
            const Item& item = items[(k + nRotation) % items.size()];
            const Sample s = Measure(item.nBytes, item.nMessages, foreign, item.fn);
            results[item.strName].push_back(s);
            if (s.dRate <= 0)
            {
                std::fprintf(stderr, "%s failed\n", item.strName.c_str());
                bOk = false;
            }
        }
        items.clear();
        return bOk;
    };

    for (size_t r = 0; r < nRounds; ++r)
    {
        for (size_t nSize : sizes)
        {
            const std::string body = XmlBody(nSize, static_cast<uint32_t>(nSize));
            const std::string tag = nSize >= (1u << 20) ? std::to_string(nSize >> 20) + " MiB"
                                                        : std::to_string(nSize >> 10) + " KiB";
            const size_t nCount = std::max<size_t>(4, nPlainBytes / nSize);
            const size_t nBytes = nCount * nSize;
            const size_t nSecured = std::max<size_t>(4, nSecuredBytes / nSize);
            const size_t nSecuredTotal = nSecured * nSize;
            bool bOk = true;

            // Decoder -> library, plain, and its raw limits with the same bytes.
            const std::string frames = plain.Frames(body, nCount);
            bOk &= add(tag + " decoder->library", nBytes, nCount,
                       [&] { return plain.ToLibrary(frames, nCount, body); });
            if (pBasePlain)
                bOk &= add(tag + " baseline decoder->library", nBytes, nCount,
                           [&] { return pBasePlain->ToLibrary(frames, nCount, body); });
            bOk &= add(tag + " raw, poll+512 reads", nBytes, nCount,
                       [&] { return RawTransfer(frames, 1, ReadPattern::Poll512); });
            bOk &= add(tag + " raw, large reads", nBytes, nCount,
                       [&] { return RawTransfer(frames, 1, ReadPattern::Large); });

            // Library -> decoder, plain, and raw TCP with one send per message.
            const std::string oneMessage = qtest::MessageFrames(1000, qtest::kMsgXml, body);
            bOk &=
                add(tag + " library->decoder", nBytes, nCount, [&] { return plain.ToDecoder(body, nCount); });
            if (pBasePlain)
                bOk &= add(tag + " baseline library->decoder", nBytes, nCount,
                           [&] { return pBasePlain->ToDecoder(body, nCount); });
            bOk &= add(tag + " raw, send per message", nBytes, nCount,
                       [&] { return RawTransfer(oneMessage, nCount, ReadPattern::Large); });

            // Compressed and encrypted, both directions, and the kernels' own speed.
            const std::string& key = secured.Key();
            const std::string securedFrames = secured.Frames(body, nSecured);
            const std::string wire = qtest::EncodeBody(0x30, key, qtest::kMsgXml, body);
            std::string out;
            bOk &= add(tag + " 0x30 decoder->library", nSecuredTotal, nSecured,
                       [&] { return secured.ToLibrary(securedFrames, nSecured, body); });
            // Declared here: the rows run after this block, and take it by reference.
            const std::string baseFrames =
                pBaseSecured ? pBaseSecured->Frames(body, nSecured) : std::string();
            if (pBaseSecured)
                bOk &= add(tag + " baseline 0x30 decoder->library", nSecuredTotal, nSecured,
                           [&] { return pBaseSecured->ToLibrary(baseFrames, nSecured, body); });
            bOk &= add(tag + " kernels: decrypt+decompress", nSecuredTotal, nSecured,
                       [&]
                       {
                           const int64_t t0 = NowNs();
                           for (size_t i = 0; i < nSecured; ++i)
                               if (!kernels.Decode(out, wire, key, qtest::kMsgXml) || out != body)
                                   return -1.0;
                           return static_cast<double>(NowNs() - t0) / 1e9;
                       });
            bOk &= add(tag + " 0x30 library->decoder", nSecuredTotal, nSecured,
                       [&] { return secured.ToDecoder(body, nSecured); });
            if (pBaseSecured)
                bOk &= add(tag + " baseline 0x30 library->decoder", nSecuredTotal, nSecured,
                           [&] { return pBaseSecured->ToDecoder(body, nSecured); });
            bOk &= add(tag + " kernels: compress+encrypt", nSecuredTotal, nSecured,
                       [&]
                       {
                           const int64_t t0 = NowNs();
                           for (size_t i = 0; i < nSecured; ++i)
                               kernels.Encode(out, body, key, qtest::kMsgXml);
                           return static_cast<double>(NowNs() - t0) / 1e9;
                       });
            bOk &= runItems(r);
            if (!bOk)
            {
                std::fprintf(stderr, "round %zu, %s: a transfer failed\n", r, tag.c_str());
                return 1;
            }
        }
    }

    auto median = [&](const std::string& name, double Sample::*field)
    {
        std::vector<double> v;
        for (const Sample& s : results[name])
            v.push_back(s.*field);
        return Median(v);
    };
    auto ratio = [&](const std::string& a, const std::string& b)
    {
        std::vector<double> v;
        if (results[a].size() != nRounds || results[b].size() != nRounds)
            return std::string();
        for (size_t r = 0; r < nRounds; ++r)
            v.push_back(results[a][r].dRate / results[b][r].dRate);
        return Fixed(Median(v), 2);
    };
    // The limit each library row is held to, and the target ratio.
    const std::map<std::string, std::pair<std::string, std::string>> limits = {
        {" decoder->library", {" raw, poll+512 reads", ">= 0.80"}},
        {" library->decoder", {" raw, send per message", ">= 0.35"}},
        {" 0x30 decoder->library", {" kernels: decrypt+decompress", ">= 0.80"}},
        {" 0x30 library->decoder", {" kernels: compress+encrypt", ">= 0.80"}},
        {" raw, poll+512 reads", {" raw, large reads", ""}},
    };

    std::printf("One-way transfers: %zu rounds; %zu MiB per plain run, %zu MiB per 0x30 run\n\n", nRounds,
                nPlainBytes >> 20, nSecuredBytes >> 20);
    CTable table({"transfer", "MB/s", "limit", "ratio", "target", "/ baseline", "CPU us/msg",
                  "lib CPU us/msg", "minflt/msg", "lib minflt/msg", "switches/msg"});
    for (const std::string& name : rowOrder)
    {
        std::string limit;
        std::string target;
        std::string r;
        size_t nMatched = 0;
        for (const auto& [suffix, lim] : limits)
        {
            // The longest suffix decides: " 0x30 decoder->library" before " decoder->library".
            if (suffix.size() > nMatched && name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            {
                nMatched = suffix.size();
                // The size in front ("32 KiB") names the limit's row.
                const std::string limitName = name.substr(0, name.find(' ', name.find(' ') + 1)) + lim.first;
                limit = lim.first.substr(1);
                r = ratio(name, limitName);
                target = lim.second;
            }
        }
        // Against the same row of the baseline build, round by round: "1 KiB baseline decoder->library".
        const size_t nTagEnd = name.find(' ', name.find(' ') + 1);
        const std::string baselineName = name.substr(0, nTagEnd) + " baseline" + name.substr(nTagEnd);
        const std::string vsBaseline =
            results.count(baselineName) != 0 ? ratio(name, baselineName) : std::string();
        table.Row({name, Fixed(median(name, &Sample::dRate), 0), limit, r, target, vsBaseline,
                   Fixed(median(name, &Sample::dCpu), 1), Fixed(median(name, &Sample::dLibraryCpu), 1),
                   Fixed(median(name, &Sample::dFaults), 2), Fixed(median(name, &Sample::dLibraryFaults), 2),
                   Fixed(median(name, &Sample::dSwitches), 2)});
    }
    table.Print();
    return 0;
}
