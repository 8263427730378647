// The body transforms on their own (Google Benchmark), on one thread and on four:
//  - Kernel*: Crypto++ with the library's settings and reused zlib objects, the limit;
//  - Fresh*: new zlib objects for every message, as the library once built them;
//  - Library*: the library's compression and encryption services, with their process-wide locks.
// Each reports minor page faults per message (minflt/msg) and bytes per second of plain body.
//
//   quillon-bench-kernels [Google Benchmark options, e.g. --benchmark_filter=Compress]
#include "benchutil.h"
#include "kernels.h"

#include "encryptcompress/compression.h"
#include "encryptcompress/encryption.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

using namespace qbench;

namespace
{
const std::string kKey = "0123456789abcdef";
constexpr uint32_t kXmlId = 0x3000000;

std::string IvOf(uint32_t nId)
{
    return std::string(reinterpret_cast<const char*>(&nId), 4);
}

long ThreadMinorFaults()
{
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt;
}

// Runs fn once per iteration on a body of state.range(0) bytes and adds the counters.
template <class F> void Run(benchmark::State& state, F fn)
{
    const std::string body = XmlBody(static_cast<size_t>(state.range(0)), 7);
    const long nFaults = ThreadMinorFaults();
    for (auto _ : state)
        fn(body);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.counters["minflt/msg"] = benchmark::Counter(static_cast<double>(ThreadMinorFaults() - nFaults),
                                                      benchmark::Counter::kAvgIterations);
}

void KernelCompress(benchmark::State& state)
{
    CKernels kernels;
    std::string out;
    Run(state, [&](const std::string& body) { kernels.Compress(out, body); });
}

void FreshCompressBench(benchmark::State& state)
{
    std::string out;
    Run(state, [&](const std::string& body) { FreshCompress(out, body); });
}

void LibraryCompress(benchmark::State& state)
{
    CCompression compression(0);
    std::string out;
    Run(state, [&](const std::string& body) { compression.Compress(out, body); });
}

void KernelDecompress(benchmark::State& state)
{
    CKernels kernels;
    std::string out;
    std::string stream;
    kernels.Compress(stream, XmlBody(static_cast<size_t>(state.range(0)), 7));
    Run(state, [&](const std::string&) { benchmark::DoNotOptimize(kernels.Decompress(out, stream)); });
}

void FreshDecompressBench(benchmark::State& state)
{
    std::string out;
    std::string stream;
    FreshCompress(stream, XmlBody(static_cast<size_t>(state.range(0)), 7));
    Run(state, [&](const std::string&) { benchmark::DoNotOptimize(FreshDecompress(out, stream)); });
}

void LibraryDecompress(benchmark::State& state)
{
    CCompression compression(0);
    std::string out;
    std::string stream;
    compression.Compress(stream, XmlBody(static_cast<size_t>(state.range(0)), 7));
    Run(state, [&](const std::string&) { compression.Decompress(out, stream); });
}

// Compress + encrypt, then decrypt + decompress: one message each way with 0x30.
void KernelBothWays(benchmark::State& state)
{
    CKernels kernels;
    std::string wire;
    std::string back;
    Run(state,
        [&](const std::string& body)
        {
            kernels.Encode(wire, body, kKey, kXmlId);
            benchmark::DoNotOptimize(kernels.Decode(back, wire, kKey, kXmlId));
        });
}

void LibraryBothWays(benchmark::State& state)
{
    CCompression compression(0);
    CEncryption encryption(0);
    std::string temp;
    std::string wire;
    std::string back;
    const std::string iv = IvOf(kXmlId);
    Run(state,
        [&](const std::string& body)
        {
            compression.Compress(temp, body);
            encryption.Encrypt(wire, temp, kKey, iv);
            encryption.Decrypt(temp, wire, kKey, iv);
            compression.Decompress(back, temp);
        });
}

void Sizes(benchmark::internal::Benchmark* b)
{
    for (int64_t n : {200, 1024, 32 * 1024, 1024 * 1024})
        b->Arg(n);
    b->Threads(1)->Threads(4)->UseRealTime();
}
} // namespace

BENCHMARK(KernelCompress)->Apply(Sizes);
BENCHMARK(FreshCompressBench)->Apply(Sizes);
BENCHMARK(LibraryCompress)->Apply(Sizes);
BENCHMARK(KernelDecompress)->Apply(Sizes);
BENCHMARK(FreshDecompressBench)->Apply(Sizes);
BENCHMARK(LibraryDecompress)->Apply(Sizes);
BENCHMARK(KernelBothWays)->Apply(Sizes);
BENCHMARK(LibraryBothWays)->Apply(Sizes);

BENCHMARK_MAIN();
