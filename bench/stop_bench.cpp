// How long the host waits when it ends a connection, and how long the library waits before it
// connects again when the decoder ends one, through the C interface against test decoders on
// loopback:
//  - `Stop` of a connected instance;
//  - `Disconnect` then `Connect`: how long `Connect` holds the host's thread, and the time until
//    the new link has logged on;
//  - 20 connected instances stopped one after another;
//  - the decoder ends the link (close frame, close, reset): the time until the library is logged
//    on again, which is also its only pause before it connects again;
//  - a decoder that rejects every log-on: the time between one link's end and the next's;
//  - `Stop`, and `Disconnect` until the disconnected notification, while the library's write waits
//    for room: the decoder stops reading after the log-on, the host has queued 2 MiB more than the
//    library's send buffer can ever grow to (net.ipv4.tcp_wmem), and the decoder's unread bytes
//    have stood still for a second, so the library's socket is full and its write waits.
// Each row gives the median, mean and range of its samples (one a round, three a round for the
// decoder's three ways, two a round for the rejections). With --baseline=<another
// libquillon.so.1> that build runs beside the linked one in the same rounds, as "baseline".
//
//   quillon-bench-stop [--rounds=5] [--instances=20] [--baseline=<path>]
#include "benchclient.h"
#include "benchutil.h"

#include "netutil.h"
#include "testdecoder.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace qbench;

namespace
{
double Ms(int64_t nNs)
{
    return static_cast<double>(nNs) / 1e6;
}

qtest::DecoderOptions Plain()
{
    qtest::DecoderOptions options;
    options.bScriptXml = false;
    return options;
}

qtest::DecoderOptions NotReading()
{
    qtest::DecoderOptions options = Plain();
    options.bStopReadingAfterLogOn = true;
    return options;
}

qtest::DecoderOptions Rejecting()
{
    qtest::DecoderOptions options = Plain();
    options.interruptAt = qtest::Stage::AfterConnectRequest;
    options.interruptAction = qtest::Action::Reject;
    return options;
}

// Milliseconds by row, the rows in the order they were first given.
class CSamples
{
public:
    std::vector<double>& operator[](const std::string& strRow)
    {
        if (m_samples.count(strRow) == 0)
            m_rows.push_back(strRow);
        return m_samples[strRow];
    }
    const std::vector<std::string>& Rows() const { return m_rows; }

private:
    std::vector<std::string> m_rows;
    std::map<std::string, std::vector<double>> m_samples;
};

// One library copy's rows.
class CStopRows
{
public:
    CStopRows(int nApi, size_t nInstances)
        : m_nApi(nApi), m_rejecting(Rejecting()), m_notReading(NotReading())
    {
        for (size_t i = 0; i < nInstances; ++i)
            m_decoders.push_back(std::make_unique<qtest::CTestDecoder>(Plain()));
    }

    // One round of every row; false when something did not happen within its bound.
    bool Round(CSamples& samples)
    {
        return StopConnected(samples) && DisconnectConnect(samples) && StopMany(samples) &&
               DecoderEnds(samples) && Rejected(samples) && StalledWrite(samples, false) &&
               StalledWrite(samples, true);
    }

private:
    std::unique_ptr<CBenchClient> Connected(qtest::CTestDecoder& decoder)
    {
        auto p = std::make_unique<CBenchClient>(m_nApi);
        p->Connect(decoder.Port());
        if (!p->WaitConnected())
            return nullptr;
        return p;
    }

    bool StopConnected(CSamples& samples)
    {
        auto p = Connected(*m_decoders[0]);
        if (!p)
            return false;
        const int64_t t0 = NowNs();
        p.reset();
        samples["Stop of a connected instance"].push_back(Ms(NowNs() - t0));
        return true;
    }

    bool DisconnectConnect(CSamples& samples)
    {
        auto p = Connected(*m_decoders[0]);
        if (!p)
            return false;
        const int64_t t0 = NowNs();
        p->Disconnect();
        p->Connect(m_decoders[0]->Port());
        const int64_t t1 = NowNs();
        if (!p->WaitConnects(2))
            return false;
        samples["Disconnect + Connect: Connect returns"].push_back(Ms(t1 - t0));
        samples["Disconnect + Connect: connected again"].push_back(Ms(p->ConnectedTimes()[1] - t0));
        return true;
    }

    bool StopMany(CSamples& samples)
    {
        std::vector<std::unique_ptr<CBenchClient>> clients;
        for (auto& pDecoder : m_decoders)
        {
            clients.push_back(std::make_unique<CBenchClient>(m_nApi));
            clients.back()->Connect(pDecoder->Port());
        }
        for (auto& p : clients)
            if (!p->WaitConnected())
                return false;
        const int64_t t0 = NowNs();
        for (auto& p : clients)
            p.reset();
        samples["Stop of " + std::to_string(m_decoders.size()) + " connected instances, one after another"]
            .push_back(Ms(NowNs() - t0));
        return true;
    }

    // The decoder ends the link three ways; the library logs on again by itself.
    bool DecoderEnds(CSamples& samples)
    {
        qtest::CTestDecoder& decoder = *m_decoders[0];
        auto p = Connected(decoder);
        if (!p)
            return false;
        struct Way
        {
            const char* szName;
            bool (*end)(qtest::CTestDecoder&);
        };
        const Way ways[] = {
            {"decoder's close frame -> connected again",
             [](qtest::CTestDecoder& d) { return d.SendClose(); }},
            {"decoder closes -> connected again",
             [](qtest::CTestDecoder& d) { return d.Drop(qtest::DropKind::Close); }},
            {"decoder resets -> connected again",
             [](qtest::CTestDecoder& d) { return d.Drop(qtest::DropKind::Reset); }},
        };
        // Each way three times: where the link's polls stand when the decoder acts decides
        // whether the end takes one poll or two, so one sample says little.
        size_t nConnects = 1;
        for (int nRepeat = 0; nRepeat < 3; ++nRepeat)
            for (const Way& way : ways)
            {
                const int64_t t0 = NowNs();
                if (!way.end(decoder) || !p->WaitConnects(++nConnects))
                    return false;
                samples[way.szName].push_back(Ms(p->ConnectedTimes()[nConnects - 1] - t0));
            }
        return true;
    }

    // Three links to a decoder that rejects every log-on: two gaps between their ends.
    bool Rejected(CSamples& samples)
    {
        auto p = std::make_unique<CBenchClient>(m_nApi);
        p->Connect(m_rejecting.Port());
        if (!p->WaitDisconnects(3))
            return false;
        const std::vector<int64_t> ends = p->DisconnectedTimes();
        for (size_t i = 1; i < 3; ++i)
            samples["decoder rejects every log-on: one link's end to the next's"].push_back(
                Ms(ends[i] - ends[i - 1]));
        return true;
    }

    // Logged on to the decoder that stops reading, with the queue beyond what the sockets can ever
    // hold; returns once the library's write waits for room.
    std::unique_ptr<CBenchClient> Stalled()
    {
        auto p = Connected(m_notReading);
        if (!p)
            return nullptr;
        static const std::string s_strBody = []
        {
            std::string strXml = "<Message version=\"1.0\">\n<Data>";
            strXml.resize(kStallMessage - 20, 'x');
            return strXml + "</Data></Message>\n";
        }();
        // The library sets no size on its socket: its send buffer grows at most to the system's
        // limit, and the decoder's receive buffer is small and fixed.
        const size_t nMessages = (qtest::LargestSendBuffer() + kBeyondSendBuffer) / kStallMessage + 1;
        for (size_t i = 0; i < nMessages; ++i)
            p->Send(s_strBody.data(), s_strBody.size());
        // Unread bytes that stand still: nothing flows any more, the library's socket is full and
        // its write waits.
        if (!m_notReading.WaitForUnreadToSettle(m_notReading.ConnectionCount(), 16 * 1024,
                                                std::chrono::milliseconds(1000)))
            return nullptr;
        return p;
    }

    bool StalledWrite(CSamples& samples, bool bDisconnect)
    {
        auto p = Stalled();
        if (!p)
            return false;
        const int64_t t0 = NowNs();
        if (!bDisconnect)
        {
            p.reset();
            samples["Stop while the write waits for room"].push_back(Ms(NowNs() - t0));
        }
        else
        {
            p->Disconnect();
            if (!p->WaitDisconnects(1))
                return false;
            samples["Disconnect while the write waits for room: disconnected notification"].push_back(
                Ms(p->DisconnectedTimes()[0] - t0));
        }
        // The library's close waits behind the unread bytes; the decoder lets go itself, so that it
        // serves the next connection.
        m_notReading.Drop();
        return true;
    }

    static constexpr size_t kStallMessage = 256 * 1024;
    static constexpr size_t kBeyondSendBuffer = 2u << 20;

    int m_nApi;
    std::vector<std::unique_ptr<qtest::CTestDecoder>> m_decoders;
    qtest::CTestDecoder m_rejecting;
    qtest::CTestDecoder m_notReading;
};
} // namespace

int main(int argc, char** argv)
{
    COptions options(argc, argv);
    const size_t nRounds = static_cast<size_t>(options.Int("rounds", 5));
    const size_t nInstances = static_cast<size_t>(options.Int("instances", 20));
    const std::string strBaseline = options.Text("baseline", "");
    if (!strBaseline.empty() && !LoadBaselineApi(strBaseline.c_str()))
    {
        std::fprintf(stderr, "cannot load %s\n", strBaseline.c_str());
        return 1;
    }

    std::vector<std::pair<std::string, std::unique_ptr<CStopRows>>> apis;
    apis.emplace_back("library", std::make_unique<CStopRows>(kLinkedApi, nInstances));
    if (HasBaselineApi())
        apis.emplace_back("baseline", std::make_unique<CStopRows>(kBaselineApi, nInstances));

    std::vector<CSamples> samples(apis.size());
    for (size_t r = 0; r < nRounds; ++r)
        for (size_t k = 0; k < apis.size(); ++k)
        {
            // The copies take turns going first, so they share the machine's noise.
            const size_t n = (k + r) % apis.size();
            if (!apis[n].second->Round(samples[n]))
            {
                std::fprintf(stderr, "%s: round %zu failed\n", apis[n].first.c_str(), r);
                return 1;
            }
        }

    std::vector<std::string> header = {"row (ms over " + std::to_string(nRounds) + " rounds)"};
    for (auto& api : apis)
    {
        header.push_back(api.first + " median");
        header.push_back("mean");
        header.push_back("min-max");
    }
    CTable table(header);
    for (const std::string& strRow : samples[0].Rows())
    {
        std::vector<std::string> cells = {strRow};
        for (CSamples& apiSamples : samples)
        {
            std::vector<double>& values = apiSamples[strRow];
            double dSum = 0;
            for (double d : values)
                dSum += d;
            cells.push_back(Fixed(Median(values), 1));
            cells.push_back(Fixed(dSum / static_cast<double>(values.size()), 1));
            cells.push_back(Fixed(Quantile(values, 0.0), 1) + "-" + Fixed(Quantile(values, 1.0), 1));
        }
        table.Row(cells);
    }
    table.Print();
    return 0;
}
