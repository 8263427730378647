#include "encryptcompress/zlibcompressionimpl.h"

#include "platform/nodestructor.h"
#include "platform/processlocks.h"

#include <crypto++/algparam.h>
#include <crypto++/filters.h>
#include <crypto++/zlib.h>

#include <atomic>
#include <memory>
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
// It also stops a small hostile body from inflating without end. Begin points it at the output
// of the next message.
class CStreamSink : public CryptoPP::Bufferless<CryptoPP::Sink>
{
public:
    void Begin(std::string* pOut, bool bLimited)
    {
        m_pOut = pOut;
        m_bLimited = bLimited;
        m_bEnded = false;
        m_bTrailing = false;
    }
    bool Trailing() const { return m_bTrailing; }

    // Re-initialising the filter in front of it leaves it alone; Begin does its part.
    void IsolatedInitialize(const CryptoPP::NameValuePairs&) override {}

    size_t Put2(const CryptoPP::byte* inString, size_t length, int messageEnd, bool blocking) override
    {
        (void)blocking;
        if (length > 0)
        {
            if (m_bEnded || m_pOut == nullptr)
                m_bTrailing = true;
            else if (m_bLimited && length > g_nMaxDecompressed.load() - m_pOut->size())
                throw CTooLarge();
            else
                m_pOut->append(reinterpret_cast<const char*>(inString), length);
        }
        if (messageEnd != 0)
            m_bEnded = true;
        return 0;
    }

private:
    std::string* m_pOut = nullptr;
    bool m_bLimited = false;
    bool m_bEnded = false;
    bool m_bTrailing = false;
};

// One deflater and one inflater for the whole process. Their own buffers are large (the deflater's
// window, hash chains and match buffer come to 256 KiB, the inflater's window to 32 KiB) and
// Crypto++ wipes each buffer when it frees it: built afresh for every message they cost more than
// a small body's compression, and with several threads glibc may hand the memory back to the
// system and fault it in again on every message. Every compression and decompression already runs
// under s_csZLib, so the two objects are kept under that lock and serve all of them. Before each
// message they are brought back to the state of new objects, so every stream is the same, byte
// for byte, as new objects would write or read it; after a failure they are dropped and made anew.
class CZLibWorkers
{
public:
    CryptoPP::ZlibCompressor& Compressor(std::string& strOut)
    {
        if (!m_pCompressor)
        {
            std::unique_ptr<CStreamSink> pSink(new CStreamSink);
            CStreamSink* pKept = pSink.get();
            // The filter takes the sink only once its own memory is there (the arguments are
            // evaluated after the allocation), so a failed allocation frees the sink here.
            m_pCompressor.reset(
                new CryptoPP::ZlibCompressor(pSink.release(), DEFLATE_LEVEL, LOG2_WINDOW_SIZE, true));
            m_pDeflateSink = pKept;
        }
        m_pDeflateSink->Begin(&strOut, false);
        // The deflater lowers its level for the rest of a message once it meets data that does
        // not compress; this puts back the settings it was made with, as well as its state.
        m_pCompressor->Initialize(CryptoPP::MakeParameters("DeflateLevel", static_cast<int>(DEFLATE_LEVEL),
                                                           false)("Log2WindowSize",
                                                                  static_cast<int>(LOG2_WINDOW_SIZE),
                                                                  false)("DetectUncompressible", true, false),
                                  0);
        return *m_pCompressor;
    }

    CryptoPP::ZlibDecompressor& Decompressor(std::string& strOut)
    {
        if (!m_pDecompressor)
        {
            std::unique_ptr<CStreamSink> pSink(new CStreamSink);
            CStreamSink* pKept = pSink.get();
            // As for the compressor: a failed allocation of the filter frees the sink here.
            m_pDecompressor.reset(new CryptoPP::ZlibDecompressor(pSink.release(), false, -1));
            m_pInflateSink = pKept;
        }
        m_pInflateSink->Begin(&strOut, true);
        m_pDecompressor->Initialize(CryptoPP::g_nullNameValuePairs, 0);
        return *m_pDecompressor;
    }

    bool Trailing() const { return m_pInflateSink != nullptr && m_pInflateSink->Trailing(); }

    // After the message, so that neither sink keeps pointing at its output.
    void Done()
    {
        if (m_pDeflateSink != nullptr)
            m_pDeflateSink->Begin(nullptr, false);
        if (m_pInflateSink != nullptr)
            m_pInflateSink->Begin(nullptr, true);
    }

    void DropCompressor()
    {
        m_pCompressor.reset();
        m_pDeflateSink = nullptr;
    }
    void DropDecompressor()
    {
        m_pDecompressor.reset();
        m_pInflateSink = nullptr;
    }

private:
    // Each sink is owned by the filter it is attached to.
    CStreamSink* m_pDeflateSink = nullptr;
    std::unique_ptr<CryptoPP::ZlibCompressor> m_pCompressor;
    CStreamSink* m_pInflateSink = nullptr;
    std::unique_ptr<CryptoPP::ZlibDecompressor> m_pDecompressor;
};

// The process's exit never destroys the kept pair: a link or host thread may still be compressing
// then. Only the global shut-down (the last Stop) hands them back. The holder is built while the
// library is loaded, so no thread meets it half-built.
QUILLON_BUILT_AT_LOAD quillon_platform::CNoDestructor<std::unique_ptr<CZLibWorkers>> g_pWorkers;

// @locks the caller holds s_csZLib.
std::unique_ptr<CZLibWorkers>& Workers()
{
    if (!*g_pWorkers)
        *g_pWorkers = std::make_unique<CZLibWorkers>();
    return *g_pWorkers;
}
} // namespace

void CZLibCompressionImpl::SetMaxDecompressedSize(std::size_t nBytes)
{
    g_nMaxDecompressed.store(nBytes);
}

CCriticalSection& CZLibCompressionImpl::ZLibLock()
{
    // Built while the library is loaded and never destroyed, so a thread still compressing at the
    // process's exit finds it intact.
    return quillon_platform::GetProcessLock(quillon_platform::PROCESS_LOCK_ZLIB);
}

CZLibCompressionImpl::~CZLibCompressionImpl() = default;

void CZLibCompressionImpl::Initialize() {}

// The global shut-down hands the kept deflater and inflater back; the next compression after a
// new start-up makes them again.
// @locks s_csZLib
void CZLibCompressionImpl::Uninitialize()
{
    std::lock_guard<CCriticalSection> lock(ZLibLock());
    Workers().reset();
}

// @locks s_csZLib
void CZLibCompressionImpl::Compress(std::string& out, const std::string& in)
{
    std::lock_guard<CCriticalSection> lock(ZLibLock());
    std::string strOut;
    try
    {
        CZLibWorkers& workers = *Workers();
        try
        {
            CryptoPP::ZlibCompressor& compressor = workers.Compressor(strOut);
            compressor.Put(Bytes(in), in.size());
            compressor.MessageEnd();
        }
        catch (...)
        {
            workers.DropCompressor();
            throw;
        }
        workers.Done();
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
        CZLibWorkers& workers = *Workers();
        try
        {
            CryptoPP::ZlibDecompressor& decompressor = workers.Decompressor(strOut);
            decompressor.Put(Bytes(in), in.size());
            decompressor.MessageEnd();
        }
        catch (...)
        {
            // Dropped mid-stream: the next body starts on a new inflater.
            workers.DropDecompressor();
            throw;
        }
        bTrailing = workers.Trailing();
        workers.Done();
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
