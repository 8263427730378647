/*
 * Implements CKernels and the Fresh functions on Crypto++. The zlib compressor and decompressor
 * each write into a CTargetSink that is pointed at the caller's output string before every
 * message; the filters are reinitialized per message, not rebuilt. The CAST-128 CBC paths build
 * cipher, mode and filter for each call. Encode and Decode chain the steps through a scratch
 * string in Impl, so one CKernels must not be used by two threads at once.
 */
#include "kernels.h"

#include <crypto++/algparam.h>
#include <crypto++/cast.h>
#include <crypto++/filters.h>
#include <crypto++/modes.h>
#include <crypto++/zlib.h>

namespace qbench
{

namespace
{
constexpr int kDeflateLevel = 6;
constexpr int kLog2WindowSize = 15;

const CryptoPP::byte* Bytes(const std::string& str)
{
    return reinterpret_cast<const CryptoPP::byte*>(str.data());
}

std::string IvFromId(uint32_t nId)
{
    // Makes 16 bytes with the id in the first four, least significant byte first, and zeros after.
    // 0x3000000 gives 00 00 00 03 and then twelve zeros.
    std::string iv(16, '\0');
    for (int i = 0; i < 4; ++i)
        iv[static_cast<size_t>(i)] = static_cast<char>((nId >> (8 * i)) & 0xFF);
    return iv;
}

// Appends to the string it is pointed at; flags bytes after the end of the message.
class CTargetSink : public CryptoPP::Bufferless<CryptoPP::Sink>
{
public:
    void Begin(std::string* pOut)
    {
        m_pOut = pOut;
        m_bEnded = false;
        m_bTrailing = false;
    }
    bool Trailing() const { return m_bTrailing; }

    void IsolatedInitialize(const CryptoPP::NameValuePairs&) override {}
    // Returning 0 tells the caller every byte was taken. Bytes that arrive after a message end, or
    // before Begin has set a target, are not stored but mark Trailing.
    size_t Put2(const CryptoPP::byte* pData, size_t nLength, int nMessageEnd, bool) override
    {
        if (nLength > 0)
        {
            if (m_bEnded || m_pOut == nullptr)
                m_bTrailing = true;
            else
                m_pOut->append(reinterpret_cast<const char*>(pData), nLength);
        }
        if (nMessageEnd != 0)
            m_bEnded = true;
        return 0;
    }

private:
    std::string* m_pOut = nullptr;
    bool m_bEnded = false;
    bool m_bTrailing = false;
};

template <class Cipher, class Mode>
bool Cbc(std::string& out, const std::string& in, const std::string& key, uint32_t nId)
{
    out.clear();
    try
    {
        // Any Crypto++ exception, such as a key length CAST-128 rejects or bad padding on
        // decryption, leaves out empty and returns false.
        const std::string iv = IvFromId(nId);
        Cipher cipher(Bytes(key), key.size());
        Mode mode(cipher, Bytes(iv));
        // The filter owns the StringSink. Padding is added or checked when MessageEnd flushes the
        // last block.
        CryptoPP::StreamTransformationFilter filter(mode, new CryptoPP::StringSink(out));
        filter.Put(Bytes(in), in.size());
        filter.MessageEnd();
        return true;
    }
    catch (...)
    {
        out.clear();
        return false;
    }
}
} // namespace

struct CKernels::Impl
{
    // The sinks are owned by the filters they are attached to; these raw pointers only let Begin
    // retarget them. They are declared before the filters because the filters' initializers use
    // them.
    CTargetSink* pDeflateSink = new CTargetSink;
    CryptoPP::ZlibCompressor compressor{pDeflateSink, kDeflateLevel, kLog2WindowSize, true};
    CTargetSink* pInflateSink = new CTargetSink;
    CryptoPP::ZlibDecompressor decompressor{pInflateSink, false, -1};
    // Not marked as required: an unused parameter set would otherwise throw from its destructor.
    CryptoPP::AlgorithmParameters deflateParameters =
        CryptoPP::MakeParameters("DeflateLevel", kDeflateLevel, false)(
            "Log2WindowSize", kLog2WindowSize, false)("DetectUncompressible", true, false);
    std::string strTemp;
};

CKernels::CKernels() : m_pImpl(new Impl) {}

CKernels::~CKernels() = default;

void CKernels::Compress(std::string& out, const std::string& in)
{
    out.clear();
    m_pImpl->pDeflateSink->Begin(&out);
    // Propagation 0 resets only the compressor, not the attached sink, which Begin has just reset.
    m_pImpl->compressor.Initialize(m_pImpl->deflateParameters, 0);
    m_pImpl->compressor.Put(Bytes(in), in.size());
    m_pImpl->compressor.MessageEnd();
}

bool CKernels::Decompress(std::string& out, const std::string& in)
{
    out.clear();
    try
    {
        m_pImpl->pInflateSink->Begin(&out);
        m_pImpl->decompressor.Initialize(CryptoPP::g_nullNameValuePairs, 0);
        m_pImpl->decompressor.Put(Bytes(in), in.size());
        m_pImpl->decompressor.MessageEnd();
        // Output that reaches the sink after its message end makes the call fail, just as a thrown
        // error does.
        if (!m_pImpl->pInflateSink->Trailing())
            return true;
    }
    catch (...)
    {
    }
    out.clear();
    return false;
}

void CKernels::Encrypt(std::string& out, const std::string& in, const std::string& key, uint32_t nId)
{
    Cbc<CryptoPP::CAST128::Encryption, CryptoPP::CBC_Mode_ExternalCipher::Encryption>(out, in, key, nId);
}

bool CKernels::Decrypt(std::string& out, const std::string& in, const std::string& key, uint32_t nId)
{
    return Cbc<CryptoPP::CAST128::Decryption, CryptoPP::CBC_Mode_ExternalCipher::Decryption>(out, in, key,
                                                                                             nId);
}

void CKernels::Encode(std::string& out, const std::string& body, const std::string& key, uint32_t nId)
{
    // strTemp holds the compressed body between the two steps.
    Compress(m_pImpl->strTemp, body);
    Encrypt(out, m_pImpl->strTemp, key, nId);
}

bool CKernels::Decode(std::string& out, const std::string& wire, const std::string& key, uint32_t nId)
{
    // Decompression runs only when decryption succeeded, so after a decryption failure out is left
    // as it was.
    return Decrypt(m_pImpl->strTemp, wire, key, nId) && Decompress(out, m_pImpl->strTemp);
}

void FreshCompress(std::string& out, const std::string& in)
{
    out.clear();
    // Builds a new compressor and StringSink on every call; the compressor owns the sink and frees
    // it.
    CryptoPP::ZlibCompressor compressor(new CryptoPP::StringSink(out), kDeflateLevel, kLog2WindowSize, true);
    compressor.Put(Bytes(in), in.size());
    compressor.MessageEnd();
}

bool FreshDecompress(std::string& out, const std::string& in)
{
    out.clear();
    try
    {
        CryptoPP::ZlibDecompressor decompressor(new CryptoPP::StringSink(out), false, -1);
        decompressor.Put(Bytes(in), in.size());
        decompressor.MessageEnd();
        return true;
    }
    catch (...)
    {
        out.clear();
        return false;
    }
}

} // namespace qbench
