// The body transforms on their own: Crypto++'s zlib deflater/inflater (level 6, 32 KiB window,
// uncompressible data detected) and CAST-128/CBC with PKCS #7, with the library's settings but
// without its facades, locks or threads. They are the limit the library's transforms are held to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qbench
{

// One thread's kernels. The zlib objects are built once and brought back to the state of new
// objects before every message (their output is the same as that of new objects); the cipher
// objects are small and built per message from the key.
class CKernels
{
public:
    CKernels();
    ~CKernels();
    CKernels(const CKernels&) = delete;
    CKernels& operator=(const CKernels&) = delete;

    void Compress(std::string& out, const std::string& in);
    // False when in is not exactly one valid stream.
    bool Decompress(std::string& out, const std::string& in);
    void Encrypt(std::string& out, const std::string& in, const std::string& key, uint32_t nId);
    bool Decrypt(std::string& out, const std::string& in, const std::string& key, uint32_t nId);

    // Compress, then encrypt; and the inverse.
    void Encode(std::string& out, const std::string& body, const std::string& key, uint32_t nId);
    bool Decode(std::string& out, const std::string& wire, const std::string& key, uint32_t nId);

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

// The same zlib transforms with new Crypto++ objects for every call: the per-message objects'
// model, with their allocations.
void FreshCompress(std::string& out, const std::string& in);
bool FreshDecompress(std::string& out, const std::string& in);

} // namespace qbench
