#pragma once
// The body compressor each encrypting connection holds: one zlib stream per message body.
// No exception leaves it; a failure gives an empty output.
#include "encryptcompress/compressionimpl.h"

#include <atomic>
#include <memory>
#include <string>

class CCompression
{
public:
    // Every index selects the zlib implementation; callers pass 0.
    explicit CCompression(int nImplementation);
    virtual ~CCompression();
    CCompression(const CCompression&) = delete;
    CCompression& operator=(const CCompression&) = delete;

    // out (a different string from in) is replaced by one complete zlib stream of in.
    // @locks s_csZLib
    void Compress(std::string& out, const std::string& in);
    // out (a different string from in) is replaced by the content of the zlib stream in, or
    // emptied when in is not exactly one valid stream.
    // @locks s_csZLib
    void Decompress(std::string& out, const std::string& in);

    // Process-wide start-up and shut-down; safe at any time and more than once.
    static void Initialize();
    static void Uninitialize();
    static bool IsInitialized() { return s_bInitialized.load(); }

    // "ZLIB" for 0, the empty text for any other index.
    static const char* GetImplementationName(int nIndex);
    // The index of the exactly equal name, or the number of implementations (1) when none is.
    static int GetImplementationIndex(const char* szName);

private:
    std::unique_ptr<CCompressionImpl> m_pCompression;
    static std::atomic<bool> s_bInitialized;
};
