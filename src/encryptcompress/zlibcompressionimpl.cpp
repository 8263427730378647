#include "encryptcompress/zlibcompressionimpl.h"

#include <crypto++/filters.h>
#include <crypto++/zlib.h>

#include <atomic>
#include <mutex>

namespace
{
constexpr unsigned int DEFLATE_LEVEL = 6;
constexpr unsigned int LOG2_WINDOW_SIZE = 15;

const CryptoPP::byte* Bytes(const std::string& str)
{
    return reinterpret_cast<const CryptoPP::byte*>(str.data());
}

std::atomic<std::size_t> g_nMaxDecompressed{CZLibCompressionImpl::DEFAULT_MAX_DECOMPRESSED};

// Raised when a body inflates past the limit; the catch-all of Decompress turns it into an empty
// output like any other damaged stream.
struct CTooLarge
{
};

// Collects the inflater's output and notices bytes that arrive after the stream's end signal.
// The inflater passes input that follows the end of the zlib stream straight through to its
// attachment, so without this a damaged body with a tail would come out as text plus garbage.
// It also stops a small hostile body from inflating without end.
class CStreamSink : public CryptoPP::Bufferless<CryptoPP::Sink>
{
public:
    CStreamSink(std::string& strOut, bool& bTrailing) : m_strOut(strOut), m_bTrailing(bTrailing) {}

    size_t Put2(const CryptoPP::byte* inString, size_t length, int messageEnd, bool blocking) override
    {
        (void)blocking;
        if (length > 0)
        {
            if (m_bEnded)
                m_bTrailing = true;
            else if (length > g_nMaxDecompressed.load() - m_strOut.size())
                throw CTooLarge();
            else
                m_strOut.append(reinterpret_cast<const char*>(inString), length);
        }
        if (messageEnd != 0)
            m_bEnded = true;
        return 0;
    }

private:
    std::string& m_strOut;
    bool& m_bTrailing;
    bool m_bEnded = false;
};
} // namespace

void CZLibCompressionImpl::SetMaxDecompressedSize(std::size_t nBytes)
{
    g_nMaxDecompressed.store(nBytes);
}

CCriticalSection& CZLibCompressionImpl::ZLibLock()
{
    // Built on first use, so it exists before any static of another file can reach it.
    static CCriticalSection s_csZLib;
    return s_csZLib;
}

CZLibCompressionImpl::~CZLibCompressionImpl() = default;

void CZLibCompressionImpl::Initialize() {}

void CZLibCompressionImpl::Uninitialize() {}

// @locks s_csZLib
void CZLibCompressionImpl::Compress(std::string& out, const std::string& in)
{
    std::lock_guard<CCriticalSection> lock(ZLibLock());
    std::string strOut;
    try
    {
        CryptoPP::ZlibCompressor compressor(new CryptoPP::StringSink(strOut), DEFLATE_LEVEL, LOG2_WINDOW_SIZE,
                                            true);
        compressor.Put(Bytes(in), in.size());
        compressor.MessageEnd();
    }
    catch (...)
    {
        strOut.clear();
    }
    out.swap(strOut);
}

// @locks s_csZLib
void CZLibCompressionImpl::Decompress(std::string& out, const std::string& in)
{
    std::lock_guard<CCriticalSection> lock(ZLibLock());
    std::string strOut;
    bool bTrailing = false;
    try
    {
        CryptoPP::ZlibDecompressor decompressor(new CStreamSink(strOut, bTrailing), false, -1);
        decompressor.Put(Bytes(in), in.size());
        decompressor.MessageEnd();
    }
    catch (...)
    {
        // A wrong Adler-32 is found only after the text has been written, so drop what came out.
        strOut.clear();
    }
    if (bTrailing)
        strOut.clear();
    out.swap(strOut);
}
