// Small helpers the benchmark programs share: a monotonic clock, order statistics, process
// readings from /proc and getrusage, command-line options and a plain text table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qbench
{

// Nanoseconds of the monotonic clock.
int64_t NowNs();

// The value at quantile q (0..1) of the samples, nearest rank; the vector is sorted in place.
// 0 for no samples.
double Quantile(std::vector<double>& samples, double q);
inline double Median(std::vector<double> samples)
{
    return Quantile(samples, 0.5);
}

// Process-wide counters at one moment.
struct Usage
{
    double dCpuSeconds = 0; // user + system time of every thread of the process
    long nMinorFaults = 0;
    long nMajorFaults = 0;
    long nVoluntarySwitches = 0;
    long nInvoluntarySwitches = 0;
};
Usage ReadUsage();

// Per-thread counters from /proc/self/task/<id>/stat and schedstat.
struct ThreadCounters
{
    long nMinorFaults = 0;
    int64_t nCpuNs = 0; // time on a CPU
};
// Every thread of this process, by thread id.
std::map<int, ThreadCounters> ReadThreadCounters();
// The ids of this process's threads now.
std::set<int> ThreadIds();

// Threads that are not the library's: the benchmark's own and its peers'. Library threads are
// counted apart, as every thread that is not marked here.
class CForeignThreads
{
public:
    // Marks this thread and every thread that exists now.
    void MarkAllNow();
    // Marks the threads that fn starts.
    template <class F> void MarkStartedBy(F fn)
    {
        const std::set<int> before = ThreadIds();
        fn();
        for (int nTid : ThreadIds())
            if (before.count(nTid) == 0)
                m_tids.insert(nTid);
    }
    // What the other threads spent between two readings, over the threads alive at both.
    ThreadCounters Library(const std::map<int, ThreadCounters>& before,
                           const std::map<int, ThreadCounters>& after) const;

private:
    std::set<int> m_tids;
};

// Fields of /proc/self/status, in kB (Threads: a count); -1 when the field is missing.
long StatusField(const char* szName);

// Options of the form --name=value; the default when absent.
class COptions
{
public:
    COptions(int argc, char** argv);
    long Int(const char* szName, long nDefault) const;
    bool Flag(const char* szName) const;
    std::string Text(const char* szName, const std::string& strDefault) const;

private:
    std::vector<std::string> m_args;
};

// A text table printed with aligned columns; the first row is the header.
class CTable
{
public:
    explicit CTable(std::vector<std::string> header);
    void Row(std::vector<std::string> cells);
    void Print() const;

private:
    std::vector<std::vector<std::string>> m_rows;
};

// Fixed-point text of a number.
std::string Fixed(double d, int nDecimals);

// Deterministic XML-like text of exactly nSize bytes, shaped like the decoder's spectrum and
// metadata messages (tags, attributes, numbers), so that compression sees realistic input.
std::string XmlBody(size_t nSize, uint32_t nSeed = 1);

} // namespace qbench
