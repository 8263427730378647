/*
 * Checks CCompression against zlib in both directions: zlib's own inflater must read what Compress
 * writes, and Decompress must read what compress2 writes at several levels. Any input that is not
 * exactly one whole valid stream must give empty output and leave the object usable. This includes
 * a body that inflates past the limit set through CZLibCompressionImpl. Further tests pin the
 * implementation name table, construction after Uninitialize, and instances working at once on
 * separate threads.
 */
#include "encryptcompress/compression.h"
#include "encryptcompress/zlibcompressionimpl.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Streams are checked against zlib itself, in both directions.
namespace
{
// Linear congruential generator; each byte is bits 16 to 23 of the state after the step.
std::string Pattern(std::size_t nLength, std::uint32_t nSeed)
{
    std::string str(nLength, '\0');
    for (std::size_t i = 0; i < nLength; ++i)
    {
        nSeed = nSeed * 1103515245u + 12345u;
        str[i] = static_cast<char>(nSeed >> 16);
    }
    return str;
}

// Text that repeats at distances beyond the 32 KiB window as well as within it.
std::string Repetitive(std::size_t nLength)
{
    const std::string strBlock = Pattern(40000, 5);
    std::string str;
    while (str.size() < nLength)
        str += std::string("line of text with \0 zero bytes\n", 31) + strBlock.substr(0, str.size() % 997);
    str.resize(nLength);
    return str;
}

std::string ZlibCompress(const std::string& str, int nLevel)
{
    // compressBound gives the largest output compress2 can need, and compress2 writes the real
    // size back into nSize for the resize.
    uLongf nSize = compressBound(str.size());
    std::string strOut(nSize, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&strOut[0]), &nSize,
                        reinterpret_cast<const Bytef*>(str.data()), str.size(), nLevel),
              Z_OK);
    strOut.resize(nSize);
    return strOut;
}

// Inflates exactly one zlib stream that must fill all of strIn; false otherwise.
bool ZlibInflate(const std::string& strIn, std::string& strOut)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(strIn.data()));
    stream.avail_in = static_cast<uInt>(strIn.size());
    strOut.clear();
    int nResult = Z_OK;
    char buffer[16384];
    while (nResult == Z_OK)
    {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        nResult = inflate(&stream, Z_NO_FLUSH);
        strOut.append(buffer, sizeof(buffer) - stream.avail_out);
        // Input ran out before the stream ended, so the body is truncated.
        if (nResult == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    // Needs both the end marker and fully used input, so a trailing byte or a second stream after
    // a valid one makes this false.
    const bool bWhole = nResult == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return bWhole;
}

std::string Hex2(const std::string& str)
{
    char sz[8];
    std::snprintf(sz, sizeof(sz), "%02x%02x", static_cast<unsigned char>(str[0]),
                  static_cast<unsigned char>(str[1]));
    return sz;
}

struct Body
{
    const char* szName;
    std::string str;
};

std::vector<Body> Bodies()
{
    return {
        {"empty", ""},
        {"one byte", "x"},
        {"zero bytes", std::string(1000, '\0')},
        {"text", "<Message><Command>Get</Command></Message>"},
        {"uncompressible 100000", Pattern(100000, 11)},
        {"repetitive 200000", Repetitive(200000)},
    };
}

TEST(CompressionTest, ZlibReadsWhatCompressWrites)
{
    CCompression compression(0);
    for (const Body& body : Bodies())
    {
        std::string strCompressed = "stale";
        compression.Compress(strCompressed, body.str);
        // Two header bytes plus the four-byte Adler-32 trailer; this also lets Hex2 read its two
        // bytes.
        ASSERT_GE(strCompressed.size(), 6u) << body.szName;
        // 789c is the header zlib writes for a 32 KiB window at the default level.
        EXPECT_EQ(Hex2(strCompressed), "789c") << body.szName;
        std::string strInflated;
        EXPECT_TRUE(ZlibInflate(strCompressed, strInflated)) << body.szName;
        EXPECT_EQ(strInflated, body.str) << body.szName;

        std::string strBack = "stale";
        compression.Decompress(strBack, strCompressed);
        EXPECT_EQ(strBack, body.str) << body.szName;
    }
}

TEST(CompressionTest, DecompressReadsWhatZlibWrites)
{
    CCompression compression(0);
    for (const Body& body : Bodies())
        for (int nLevel : {0, 1, 6, 9})
        {
            std::string strOut = "stale";
            // Levels 0, 1, 6 and 9 cover stored blocks and the fastest, default and strongest
            // settings.
            compression.Decompress(strOut, ZlibCompress(body.str, nLevel));
            EXPECT_EQ(strOut, body.str) << body.szName << " at level " << nLevel;
        }
}

TEST(CompressionTest, AnythingButOneWholeStreamGivesEmptyOutput)
{
    const std::string strText = Repetitive(5000);
    const std::string strStream = ZlibCompress(strText, 6);
    std::string strBadAdler = strStream;
    // Flipping the low bit of the last byte spoils only the Adler-32 trailer, while the deflate
    // data still decodes.
    strBadAdler.back() ^= 0x01;
    std::string strBadHeader = strStream;
    strBadHeader[0] = 0x79; // not deflate
    std::string strBadCheckBits = strStream;
    strBadCheckBits[1] ^= 0x01; // header no longer a multiple of 31
    std::string strPresetDictionary = strStream;
    // 0x7820 equals 31 × 992, and 0x20 is the dictionary flag.
    strPresetDictionary[1] = 0x20; // 0x7820 passes the header check with the dictionary flag set
    std::string strBadBlock = strStream;
    // 0x07 is binary 111: the lowest bit marks the final block and the next two bits give type 3.
    strBadBlock[2] = static_cast<char>(0x07); // final block of the reserved type 3

    const Body rows[] = {
        {"empty input", ""},
        {"header only", strStream.substr(0, 2)},
        {"cut in the blocks", strStream.substr(0, strStream.size() / 2)},
        {"cut in the checksum", strStream.substr(0, strStream.size() - 2)},
        {"wrong Adler-32", strBadAdler},
        {"wrong method", strBadHeader},
        {"wrong header check", strBadCheckBits},
        {"preset dictionary", strPresetDictionary},
        {"reserved block type", strBadBlock},
        {"trailing byte", strStream + "x"},
        {"two streams", strStream + strStream},
        {"empty stream with a tail", ZlibCompress("", 6) + std::string(3, '\0')},
        {"garbage", Pattern(3000, 2)},
    };
    // One instance takes every bad row in turn, so state left behind by a failure would spoil the
    // later rows and the closing good stream.
    CCompression compression(0);
    for (const Body& row : rows)
    {
        std::string strOut = "stale";
        compression.Decompress(strOut, row.str);
        // Only the size is checked, so the "stale" contents must be cleared on failure, not kept.
        EXPECT_EQ(strOut.size(), 0u) << row.szName;
    }
    // The object stays usable after failures.
    std::string strOut;
    compression.Decompress(strOut, strStream);
    EXPECT_EQ(strOut, strText);
}

TEST(CompressionTest, ImplementationNameTable)
{
    EXPECT_STREQ(CCompression::GetImplementationName(0), "ZLIB");
    // Only index 0 has a name; any other index, including a negative one, gives an empty string.
    EXPECT_STREQ(CCompression::GetImplementationName(1), "");
    EXPECT_STREQ(CCompression::GetImplementationName(-1), "");
    EXPECT_EQ(CCompression::GetImplementationIndex("ZLIB"), 0);
    // Lookup is case sensitive. Any name without an exact match, including an empty name or null,
    // gives 1.
    EXPECT_EQ(CCompression::GetImplementationIndex("zlib"), 1);
    EXPECT_EQ(CCompression::GetImplementationIndex(""), 1);
    EXPECT_EQ(CCompression::GetImplementationIndex(nullptr), 1);
}

TEST(CompressionTest, AnyIndexWorksWithoutStartUp)
{
    // Uninitialize runs first, so the constructor itself must set the class up. The index -5 shows
    // that an out-of-range index still gives a working zlib compressor.
    CCompression::Uninitialize();
    CCompression compression(-5);
    EXPECT_TRUE(CCompression::IsInitialized());
    std::string strOut;
    compression.Compress(strOut, "abc");
    std::string strInflated;
    EXPECT_TRUE(ZlibInflate(strOut, strInflated));
    EXPECT_EQ(strInflated, "abc");
}

// Instances on several threads share the one process-wide lock; each still gets its own stream.
TEST(CompressionThreadsTest, ConcurrentInstancesGetCorrectStreams)
{
    constexpr int nThreads = 4;
    constexpr int nRounds = 20;
    std::atomic<int> nFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t)
        threads.emplace_back(
            [t, &nFailures]
            {
                CCompression compression(0);
                // Each thread uses a different length, from 20000 to 23000 bytes, so one thread's
                // output cannot pass for another's.
                const std::string strBody = Repetitive(20000 + 1000 * t);
                for (int i = 0; i < nRounds; ++i)
                {
                    std::string strCompressed;
                    std::string strBack;
                    compression.Compress(strCompressed, strBody);
                    compression.Decompress(strBack, ZlibCompress(strBody, 6));
                    std::string strInflated;
                    // Failures go into an atomic counter that the main thread checks once, after
                    // every thread has joined.
                    if (!ZlibInflate(strCompressed, strInflated) || strInflated != strBody ||
                        strBack != strBody)
                        nFailures++;
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nFailures.load(), 0);
}
} // namespace

namespace
{
// A small body that inflates to a lot: the limit turns it into an empty output, as for any damaged
// stream, and a body within the limit still comes out whole.
TEST(CompressionTest, BodyInflatingPastTheLimitGivesEmptyOutput)
{
    const std::string strBig(4u << 20, 'a');
    const std::string strBomb = ZlibCompress(strBig, 9);
    ASSERT_LT(strBomb.size(), 16384u);
    CCompression compression(0);
    std::string strOut = "old";
    // The limit is set through a static call, so it also applies to the instance made before it.
    CZLibCompressionImpl::SetMaxDecompressedSize(1u << 20);
    compression.Decompress(strOut, strBomb);
    EXPECT_TRUE(strOut.empty());
    // A limit equal to the output size of exactly 4 MiB still lets the body through. Reaching the
    // limit is allowed, and only going past it fails.
    CZLibCompressionImpl::SetMaxDecompressedSize(strBig.size());
    compression.Decompress(strOut, strBomb);
    EXPECT_EQ(strOut, strBig);
    // Puts the default back so later tests decompress under the normal limit.
    CZLibCompressionImpl::SetMaxDecompressedSize(CZLibCompressionImpl::DEFAULT_MAX_DECOMPRESSED);
}
} // namespace
