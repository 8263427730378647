#pragma once
// Message bodies as zlib streams (RFC 1950), on Crypto++'s deflater and inflater. Each call is one
// complete, independent stream; nothing carries over between messages. One deflater and one
// inflater serve the whole process under s_csZLib, each reset before every message.
#include "encryptcompress/compressionimpl.h"

#include <cstddef>

#include "platform/critsec.h"

class CZLibCompressionImpl : public CCompressionImpl
{
public:
    CZLibCompressionImpl() = default;
    ~CZLibCompressionImpl() override;
    CZLibCompressionImpl(const CZLibCompressionImpl&) = delete;
    CZLibCompressionImpl& operator=(const CZLibCompressionImpl&) = delete;

    // out receives one zlib stream of in: deflate level 6, 32 KiB window, uncompressible data
    // detected. Empty on failure.
    // @locks s_csZLib
    void Compress(std::string& out, const std::string& in) override;
    // out receives the content of the one zlib stream that in holds. Empty when in is not exactly
    // one valid stream: a bad header or block, a stream cut short, a wrong Adler-32, or bytes
    // after the stream's end; empty too when the content would pass the decompressed-size limit.
    // @locks s_csZLib
    void Decompress(std::string& out, const std::string& in) override;

    // Process-wide set-up and clean-up: Crypto++ needs no set-up; the clean-up frees the kept
    // deflater and inflater. @locks s_csZLib (Uninitialize)
    static void Initialize();
    static void Uninitialize();

    // The one lock around every compression and decompression of the process.
    static CCriticalSection& ZLibLock();

    // A received body never inflates past this many bytes: far above any real message, it keeps
    // a small hostile body from taking the host's memory. Settable for tests.
    static constexpr std::size_t DEFAULT_MAX_DECOMPRESSED = std::size_t(256) << 20;
    static void SetMaxDecompressedSize(std::size_t nBytes);
};
