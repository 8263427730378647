// One deflater and one inflater serve every message of the process. What must hold: each stream
// is byte for byte what a new Crypto++ deflater with the same settings writes, whatever came
// before it (data that does not compress, a failed decompression, a shut-down), and a failure on
// one body never spoils the next.
#include "encryptcompress/compression.h"
#include "encryptcompress/zlibcompressionimpl.h"

#include <crypto++/filters.h>
#include <crypto++/zlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
// What the library wrote when it built a new deflater for every body: the reference.
std::string NewDeflaterStream(const std::string& str)
{
    std::string strOut;
    CryptoPP::ZlibCompressor compressor(new CryptoPP::StringSink(strOut), 6, 15, true);
    compressor.Put(reinterpret_cast<const CryptoPP::byte*>(str.data()), str.size());
    compressor.MessageEnd();
    return strOut;
}

std::string ZlibStream(const std::string& str)
{
    uLongf nSize = compressBound(str.size());
    std::string strOut(nSize, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&strOut[0]), &nSize,
                        reinterpret_cast<const Bytef*>(str.data()), str.size(), 6),
              Z_OK);
    strOut.resize(nSize);
    return strOut;
}

std::string Noise(std::size_t nLength, std::uint32_t nSeed)
{
    std::string str(nLength, '\0');
    for (char& c : str)
    {
        nSeed = nSeed * 1664525u + 1013904223u;
        c = static_cast<char>(nSeed >> 24);
    }
    return str;
}

std::string Text(std::size_t nLength)
{
    std::string str;
    for (int i = 0; str.size() < nLength; ++i)
        str +=
            "<Bin index=\"" + std::to_string(i % 4096) + "\" level=\"-" + std::to_string(i % 97) + "\"/>\n";
    str.resize(nLength);
    return str;
}

// Bodies in an order that would carry state over if anything were kept: data that does not
// compress (the deflater drops to storing blocks for the rest of such a message) right before
// text, bodies past the 32 KiB window, the empty body, zero bytes.
std::vector<std::string> Bodies()
{
    return {Noise(100000, 1), Text(600),   Noise(3000, 2),          std::string(), Text(200000), Text(1),
            Noise(40000, 3),  Text(40000), std::string(5000, '\0'), Noise(17, 4),  Text(33000)};
}

TEST(ZLibReuseTest, EveryStreamIsThatOfANewDeflater)
{
    CCompression compression(0);
    for (int nPass = 0; nPass < 2; ++nPass)
    {
        std::size_t i = 0;
        for (const std::string& body : Bodies())
        {
            std::string strOut;
            compression.Compress(strOut, body);
            EXPECT_EQ(strOut, NewDeflaterStream(body)) << "pass " << nPass << ", body " << i;
            ++i;
        }
    }
}

TEST(ZLibReuseTest, FailedDecompressionsDoNotSpoilTheNextBody)
{
    CCompression compression(0);
    const std::string strBody = Text(70000);
    const std::string strStream = ZlibStream(strBody);
    std::string strBadChecksum = strStream;
    strBadChecksum.back() ^= 0x01;
    std::string strDamagedBlock = strStream;
    strDamagedBlock[strDamagedBlock.size() / 2] ^= 0x5A;
    const std::vector<std::string> bad = {
        strStream.substr(0, strStream.size() / 3), // cut short
        strBadChecksum,
        strDamagedBlock,
        strStream + "tail",    // bytes after the stream
        strStream + strStream, // a second stream
        Noise(500, 7),         // not a stream at all
        std::string(),         // nothing
    };
    for (std::size_t i = 0; i < bad.size(); ++i)
    {
        std::string strOut = "old";
        compression.Decompress(strOut, bad[i]);
        EXPECT_TRUE(strOut.empty()) << "bad input " << i;
        compression.Decompress(strOut, strStream);
        EXPECT_EQ(strOut, strBody) << "after bad input " << i;
        // The deflater is untouched by the inflater's failures.
        compression.Compress(strOut, strBody);
        EXPECT_EQ(strOut, NewDeflaterStream(strBody)) << "after bad input " << i;
    }
}

TEST(ZLibReuseTest, TooLargeBodyDoesNotSpoilTheNextOne)
{
    CCompression compression(0);
    const std::string strBig(3u << 20, 'a');
    const std::string strSmall = Text(5000);
    CZLibCompressionImpl::SetMaxDecompressedSize(1u << 20);
    std::string strOut;
    compression.Decompress(strOut, ZlibStream(strBig));
    EXPECT_TRUE(strOut.empty());
    compression.Decompress(strOut, ZlibStream(strSmall));
    EXPECT_EQ(strOut, strSmall);
    CZLibCompressionImpl::SetMaxDecompressedSize(CZLibCompressionImpl::DEFAULT_MAX_DECOMPRESSED);
}

// The global shut-down frees the kept objects; the next body after a new start-up makes them anew.
TEST(ZLibReuseTest, WorksAcrossShutDownAndStartUp)
{
    for (int i = 0; i < 3; ++i)
    {
        CCompression compression(0);
        const std::string strBody = i == 1 ? Noise(20000, 9) : Text(20000);
        std::string strOut;
        compression.Compress(strOut, strBody);
        EXPECT_EQ(strOut, NewDeflaterStream(strBody));
        std::string strBack;
        compression.Decompress(strBack, strOut);
        EXPECT_EQ(strBack, strBody);
        CCompression::Uninitialize();
        CCompression::Initialize();
    }
}
} // namespace
