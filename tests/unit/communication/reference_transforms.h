#pragma once
// Body transforms and digests written straight on nettle and zlib, so the connection classes are
// checked against code that shares nothing with the product's own cipher and compressor.
#include <nettle/cast128.h>
#include <nettle/cbc.h>
#include <nettle/sha1.h>
#include <zlib.h>

#include <cstdint>
#include <string>

namespace reference
{
inline std::string Sha1(const std::string& in)
{
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, in.size(), reinterpret_cast<const std::uint8_t*>(in.data()));
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&ctx, sizeof(digest), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

// The 40-letter password text: each digest byte as two letters A..P, high half first.
inline std::string LetterDigest(const std::string& text)
{
    std::string out;
    for (unsigned char c : Sha1(text))
    {
        out += static_cast<char>('A' + (c >> 4));
        out += static_cast<char>('A' + (c & 15));
    }
    return out;
}

// The cipher IV for a message id: its four bytes least significant first, then four zero bytes.
inline std::string IdIV(std::uint32_t nId)
{
    std::string iv(8, '\0');
    for (int i = 0; i < 4; ++i)
        iv[i] = static_cast<char>((nId >> (8 * i)) & 0xFF);
    return iv;
}

// CAST-128/CBC with PKCS #7 padding under a 16-byte key and an 8-byte IV.
inline std::string Encrypt(const std::string& plain, const std::string& key, std::uint32_t nId)
{
    cast128_ctx ctx;
    cast128_set_key(&ctx, reinterpret_cast<const std::uint8_t*>(key.data()));
    std::string padded = plain;
    const std::size_t nPad = 8 - plain.size() % 8;
    padded.append(nPad, static_cast<char>(nPad));
    std::string iv = IdIV(nId);
    std::string out(padded.size(), '\0');
    cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(cast128_encrypt), CAST128_BLOCK_SIZE,
                reinterpret_cast<std::uint8_t*>(&iv[0]), padded.size(),
                reinterpret_cast<std::uint8_t*>(&out[0]),
                reinterpret_cast<const std::uint8_t*>(padded.data()));
    return out;
}

// Returns false when the length or the padding is not what the cipher writes.
inline bool Decrypt(std::string& plain, const std::string& cipher, const std::string& key, std::uint32_t nId)
{
    if (cipher.empty() || cipher.size() % 8 != 0)
        return false;
    cast128_ctx ctx;
    cast128_set_key(&ctx, reinterpret_cast<const std::uint8_t*>(key.data()));
    std::string iv = IdIV(nId);
    std::string out(cipher.size(), '\0');
    cbc_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(cast128_decrypt), CAST128_BLOCK_SIZE,
                reinterpret_cast<std::uint8_t*>(&iv[0]), cipher.size(),
                reinterpret_cast<std::uint8_t*>(&out[0]),
                reinterpret_cast<const std::uint8_t*>(cipher.data()));
    const unsigned char nPad = static_cast<unsigned char>(out.back());
    if (nPad < 1 || nPad > 8)
        return false;
    for (std::size_t i = out.size() - nPad; i < out.size(); ++i)
        if (static_cast<unsigned char>(out[i]) != nPad)
            return false;
    plain = out.substr(0, out.size() - nPad);
    return true;
}

inline std::string Compress(const std::string& in)
{
    uLongf nSize = compressBound(static_cast<uLong>(in.size()));
    std::string out(nSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&out[0]), &nSize, reinterpret_cast<const Bytef*>(in.data()),
                  static_cast<uLong>(in.size()), 6) != Z_OK)
        return std::string();
    out.resize(nSize);
    return out;
}

// Returns false unless in is exactly one complete zlib stream.
inline bool Decompress(std::string& out, const std::string& in)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string result;
    char buffer[65536];
    int nRet = Z_OK;
    while (nRet == Z_OK)
    {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof(buffer);
        nRet = inflate(&zs, Z_NO_FLUSH);
        result.append(buffer, sizeof(buffer) - zs.avail_out);
        if (nRet == Z_BUF_ERROR && zs.avail_in == 0)
            break;
    }
    const bool bOK = nRet == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (bOK)
        out = result;
    return bOK;
}
} // namespace reference
