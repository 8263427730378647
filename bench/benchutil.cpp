/*
 * Implements the shared benchmark helpers: a steady-clock timestamp, nearest-rank quantiles,
 * process and per-thread counters from getrusage and /proc/self, an aligned text table, option
 * lookup and a deterministic XML-like payload. Per-thread counters are compared by
 * CForeignThreads::Library, which takes one ReadThreadCounters map from each side of a run and
 * credits the deltas to threads that were not marked.
 */
#include "benchutil.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qbench
{

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double Quantile(std::vector<double>& samples, double q)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    // Nearest rank: with 5 samples and q=0.5, ceil(2.5)=3 picks the third smallest. q=0 gives rank
    // 0, clamped to 1 (the minimum), and q=1 gives the maximum.
    size_t nRank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
    nRank = std::clamp<size_t>(nRank, 1, samples.size());
    return samples[nRank - 1];
}

Usage ReadUsage()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    Usage u;
    // Seconds and microseconds are summed separately, so a microsecond total above 1e6 still comes
    // out right after the division.
    u.dCpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    u.nMinorFaults = ru.ru_minflt;
    u.nMajorFaults = ru.ru_majflt;
    u.nVoluntarySwitches = ru.ru_nvcsw;
    u.nInvoluntarySwitches = ru.ru_nivcsw;
    return u;
}

std::map<int, ThreadCounters> ReadThreadCounters()
{
    std::map<int, ThreadCounters> counters;
    for (int nTid : ThreadIds())
    {
        const std::string dir = "/proc/self/task/" + std::to_string(nTid);
        std::ifstream stat(dir + "/stat");
        std::string text;
        std::getline(stat, text);
        // The name in parentheses may hold spaces; the fields after it are plain numbers, and
        // minflt is the 8th of them (field 10 of the line).
        const size_t nClose = text.rfind(')');
        // A thread that exited after ThreadIds was read leaves the line empty, and it is skipped.
        if (nClose == std::string::npos)
            continue;
        std::istringstream fields(text.substr(nClose + 1));
        std::string field;
        ThreadCounters c;
        // A short line stops the loop early and leaves nMinorFaults at 0.
        for (int i = 0; i < 8 && (fields >> field); ++i)
            if (i == 7)
                c.nMinorFaults = std::strtol(field.c_str(), nullptr, 10);
        // The first field of schedstat is the time on a CPU in nanoseconds.
        std::ifstream sched(dir + "/schedstat");
        long long nNs = 0;
        // If schedstat cannot be read, nCpuNs stays 0.
        if (sched >> nNs)
            c.nCpuNs = nNs;
        counters[nTid] = c;
    }
    return counters;
}

std::set<int> ThreadIds()
{
    std::set<int> tids;
    if (DIR* pDir = opendir("/proc/self/task"))
    {
        // Skips . and .., so only thread ids are parsed.
        while (dirent* pEntry = readdir(pDir))
            if (pEntry->d_name[0] != '.')
                tids.insert(static_cast<int>(std::strtol(pEntry->d_name, nullptr, 10)));
        closedir(pDir);
    }
    return tids;
}

void CForeignThreads::MarkAllNow()
{
    // Only adds to the set; threads marked earlier stay marked even after they exit.
    for (int nTid : ThreadIds())
        m_tids.insert(nTid);
}

ThreadCounters CForeignThreads::Library(const std::map<int, ThreadCounters>& before,
                                        const std::map<int, ThreadCounters>& after) const
{
    ThreadCounters sum;
    for (const auto& [nTid, c] : after)
    {
        auto it = before.find(nTid);
        // Only threads present in both readings and not marked count. A thread that starts after
        // the first reading or ends before the second is left out.
        if (it != before.end() && m_tids.count(nTid) == 0)
        {
            sum.nMinorFaults += c.nMinorFaults - it->second.nMinorFaults;
            sum.nCpuNs += c.nCpuNs - it->second.nCpuNs;
        }
    }
    return sum;
}

long StatusField(const char* szName)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t nName = std::strlen(szName);
    while (std::getline(in, line))
    {
        // The name must be followed at once by ':', so Vm does not match VmRSS. strtol skips the
        // whitespace and stops at the kB unit.
        if (line.compare(0, nName, szName) == 0 && line.size() > nName && line[nName] == ':')
            return std::strtol(line.c_str() + nName + 1, nullptr, 10);
    }
    return -1;
}

COptions::COptions(int argc, char** argv) : m_args(argv + 1, argv + argc) {}

long COptions::Int(const char* szName, long nDefault) const
{
    // The first matching argument wins; a value that is not numeric yields 0.
    const std::string prefix = std::string("--") + szName + "=";
    for (const std::string& arg : m_args)
        if (arg.compare(0, prefix.size(), prefix) == 0)
            return std::strtol(arg.c_str() + prefix.size(), nullptr, 10);
    return nDefault;
}

std::string COptions::Text(const char* szName, const std::string& strDefault) const
{
    const std::string prefix = std::string("--") + szName + "=";
    for (const std::string& arg : m_args)
        if (arg.compare(0, prefix.size(), prefix) == 0)
            return arg.substr(prefix.size());
    return strDefault;
}

bool COptions::Flag(const char* szName) const
{
    const std::string flag = std::string("--") + szName;
    // Needs the exact text --name, so --name=1 does not count as the flag.
    return std::find(m_args.begin(), m_args.end(), flag) != m_args.end();
}

CTable::CTable(std::vector<std::string> header)
{
    m_rows.push_back(std::move(header));
}

void CTable::Row(std::vector<std::string> cells)
{
    m_rows.push_back(std::move(cells));
}

void CTable::Print() const
{
    std::vector<size_t> widths;
    for (const auto& row : m_rows)
    {
        // Rows may differ in length. widths covers the longest row, and each column is as wide as
        // its widest cell.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    for (size_t r = 0; r < m_rows.size(); ++r)
    {
        std::string line;
        for (size_t i = 0; i < m_rows[r].size(); ++i)
        {
            const std::string& cell = m_rows[r][i];
            // The first column reads left-aligned, numbers right-aligned.
            if (i == 0)
                line += cell + std::string(widths[i] - cell.size(), ' ');
            else
                line += "  " + std::string(widths[i] - cell.size(), ' ') + cell;
        }
        std::printf("%s\n", line.c_str());
        if (r == 0)
        {
            // Each column after the first adds a two-space gap, so the rule is the sum of widths
            // plus 2 each, less the 2 the first column lacks. Widths 5 and 3 give a 10-character
            // line and a 10-dash rule.
            size_t nTotal = 0;
            for (size_t w : widths)
                nTotal += w + 2;
            std::printf("%s\n", std::string(nTotal - 2, '-').c_str());
        }
    }
    std::fflush(stdout);
}

std::string Fixed(double d, int nDecimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", nDecimals, d);
    return text;
}

std::string XmlBody(size_t nSize, uint32_t nSeed)
{
    // A small linear congruential generator: the same text on every run and every machine.
    uint32_t nState = nSeed * 2654435761u + 1;
    auto next = [&]
    {
        nState = nState * 1664525u + 1013904223u;
        // Drops the low 8 bits, which in a power-of-two-modulus generator repeat with short
        // periods.
        return nState >> 8;
    };
    std::string text = "<Message version=\"1.0\">\n<Data type=\"FFT\" input=\"1\" rate=\"8000\">\n";
    char item[96];
    // Whole items are added until the text reaches nSize, so it usually runs past it and is cut
    // below.
    while (text.size() < nSize)
    {
        std::snprintf(item, sizeof item, "<Bin index=\"%u\" level=\"-%u.%02u\" peak=\"%u\"/>\n",
                      next() % 4096, next() % 120, next() % 100, next() % 2);
        text += item;
    }
    // The tail closes the message when there is room for it.
    const std::string tail = "</Data>\n</Message>\n";
    // The opening tags take 64 bytes and the tail 19, so from 83 bytes up the tail replaces the
    // last 19 bytes. For 200 it starts at 181 and the length stays 200; shorter texts are only
    // truncated.
    if (nSize >= tail.size() + 64)
        text.replace(nSize - tail.size(), std::string::npos, tail);
    text.resize(nSize);
    return text;
}

} // namespace qbench
