/*
 * Provides the body transforms used on the test wire: a SHA-1 digest, a letter-encoded digest
 * text, key derivation from that text, a key proof, CAST-128 in CBC mode with PKCS #7 padding, and
 * single-stream zlib. EncodeBody and DecodeBody combine these under the server flag bits. With the
 * encrypt bit set, the body is first compressed and then encrypted with an IV taken from the
 * message id; DecodeBody undoes the same steps in reverse order. Every function is stateless, and
 * each call builds its own nettle or zlib context.
 */
#include "bodycodec.h"

#include "wire.h"

#include <nettle/cast128.h>
#include <nettle/cbc.h>
#include <nettle/sha1.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

namespace qtest
{

namespace
{
const uint8_t* Bytes(std::string_view s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Only the first cipher block of the 16-byte IV string is the IV.
std::vector<uint8_t> IvBlock(std::string_view iv)
{
    // The buffer is one cipher block long. A shorter IV is filled out with zeros and a longer one
    // is cut off, so the 4 id bytes from IvFromId become a full block.
    std::vector<uint8_t> block(CAST128_BLOCK_SIZE, 0);
    std::copy_n(iv.begin(), std::min(iv.size(), block.size()), block.begin());
    return block;
}

// nettle's mode functions take the cipher through its generic signature.
void CastEncryptBlocks(const void* ctx, size_t nLength, uint8_t* dst, const uint8_t* src)
{
    cast128_encrypt(static_cast<const cast128_ctx*>(ctx), nLength, dst, src);
}

void CastDecryptBlocks(const void* ctx, size_t nLength, uint8_t* dst, const uint8_t* src)
{
    cast128_decrypt(static_cast<const cast128_ctx*>(ctx), nLength, dst, src);
}
} // namespace

// Returns the raw 20-byte digest, not hex text.
std::string Sha1(std::string_view data)
{
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data.size(), Bytes(data));
    std::string out(SHA1_DIGEST_SIZE, '\0');
    sha1_digest(&ctx, out.size(), reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

// Each byte becomes two letters offset from 'A'. For example, 0x3C becomes 'D' (3) followed by 'M'
// (12).
std::string HashKeyText(std::string_view text)
{
    std::string out;
    for (unsigned char b : Sha1(text))
    {
        out.push_back(static_cast<char>('A' + (b >> 4)));
        out.push_back(static_cast<char>('A' + (b & 0x0F)));
    }
    return out;
}

// A key text shorter than 10 characters is never used directly; it is replaced by the digest text
// of one of the shared KeyTexts. Pairs of letters are then read back as nibbles relative to 'A'.
// For example, "AB" gives 16*0+1 = 1 and "PP" gives 255. A 40-letter digest text yields 20 bytes,
// which are cut to the 16-byte key. A shorter result is zero-filled, and an odd trailing character
// is ignored.
std::string DeriveKey(std::string_view keyText, const KeyTexts& texts)
{
    std::string strPW;
    if (keyText.empty())
        strPW = HashKeyText(texts.strEmpty);
    else if (keyText.size() < 10)
        strPW = HashKeyText(texts.strDefault);
    else
        strPW = std::string(keyText);
    std::string key;
    for (size_t i = 0; i + 1 < strPW.size(); i += 2)
    {
        auto c1 = static_cast<unsigned char>(strPW[i]);
        auto c2 = static_cast<unsigned char>(strPW[i + 1]);
        key.push_back(static_cast<char>((16 * (c1 - 65) + (c2 - 65)) & 0xFF));
    }
    key.resize(CAST128_KEY_SIZE, '\0');
    return key;
}

std::string ClientKeyText(std::string_view user, std::string_view password)
{
    // Hashing happens only when both the user and the password are non-empty. In every other case
    // the password text is returned unchanged.
    return !user.empty() && !password.empty() ? HashKeyText(password) : std::string(password);
}

std::string KeyProof(std::string_view key)
{
    std::string input(kProofLabel);
    input.append(key);
    return Sha1(input);
}

std::string IvFromId(uint32_t nId)
{
    return U32Bytes(nId);
}

std::string CastEncrypt(std::string_view plain, std::string_view key, std::string_view iv)
{
    if (key.size() != CAST128_KEY_SIZE)
        return {};
    cast128_ctx ctx;
    cast128_set_key(&ctx, Bytes(key));
    // Padding is always added, between 1 and a full block of bytes. For example, 13 bytes get 3
    // bytes of value 3, and 16 bytes get a whole extra block of 8s.
    size_t nPad = CAST128_BLOCK_SIZE - plain.size() % CAST128_BLOCK_SIZE;
    std::string buf(plain);
    buf.append(nPad, static_cast<char>(nPad));
    std::vector<uint8_t> ivBlock = IvBlock(iv);
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    // Encrypts in place. The IV block is a local copy, so nettle's update of it does not affect
    // the caller's iv.
    cbc_encrypt(&ctx, CastEncryptBlocks, CAST128_BLOCK_SIZE, ivBlock.data(), buf.size(), p, p);
    return buf;
}

std::optional<std::string> CastDecrypt(std::string_view cipher, std::string_view key, std::string_view iv)
{
    if (key.size() != CAST128_KEY_SIZE || cipher.empty() || cipher.size() % CAST128_BLOCK_SIZE != 0)
        return std::nullopt;
    cast128_ctx ctx;
    cast128_set_key(&ctx, Bytes(key));
    std::string buf(cipher);
    std::vector<uint8_t> ivBlock = IvBlock(iv);
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    cbc_decrypt(&ctx, CastDecryptBlocks, CAST128_BLOCK_SIZE, ivBlock.data(), buf.size(), p, p);
    // The final byte gives the pad length, and every one of the last nPad bytes must equal it.
    // This rejects a wrong key or IV in most cases instead of returning garbage.
    auto nPad = static_cast<unsigned char>(buf.back());
    if (nPad < 1 || nPad > CAST128_BLOCK_SIZE)
        return std::nullopt;
    for (size_t i = buf.size() - nPad; i < buf.size(); ++i)
        if (static_cast<unsigned char>(buf[i]) != nPad)
            return std::nullopt;
    buf.resize(buf.size() - nPad);
    return buf;
}

std::string ZlibCompress(std::string_view data)
{
    z_stream zs{};
    // Window bits 15 produce a zlib-wrapped stream with a 32 KiB window, using memory level 8.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound sizes the buffer so that one Z_FINISH call can finish the stream. Any other
    // result returns an empty string.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = const_cast<Bytef*>(Bytes(data));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int nResult = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return nResult == Z_STREAM_END ? out : std::string();
}

std::optional<std::string> ZlibDecompress(std::string_view data, size_t nMaxOut)
{
    z_stream zs{};
    if (inflateInit2(&zs, 15) != Z_OK)
        return std::nullopt;
    zs.next_in = const_cast<Bytef*>(Bytes(data));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[16384];
    int nResult = Z_OK;
    // Output is inflated in 16 KiB pieces. The loop stops at the stream end, at any zlib error, or
    // when the total would pass nMaxOut, which is reported as Z_MEM_ERROR.
    while (nResult == Z_OK)
    {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof(chunk);
        nResult = inflate(&zs, Z_NO_FLUSH);
        size_t nGot = sizeof(chunk) - zs.avail_out;
        if (out.size() + nGot > nMaxOut)
        {
            nResult = Z_MEM_ERROR;
            break;
        }
        out.append(chunk, nGot);
        // Input used up before the end of the stream: it was cut short.
        if (nResult == Z_OK && zs.avail_in == 0 && nGot == 0)
            nResult = Z_BUF_ERROR;
    }
    // Success also requires that all input was consumed, so trailing bytes after the stream cause
    // a failure. Empty input never reaches Z_STREAM_END and also fails.
    bool bOk = nResult == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!bOk)
        return std::nullopt;
    return out;
}

std::string EncodeBody(uint32_t nFlags, std::string_view key, uint32_t nMsgId, std::string_view body)
{
    // The encrypt bit implies compression whether or not the compress bit is set.
    if (nFlags & kFlagEncrypt)
        return CastEncrypt(ZlibCompress(body), key, IvFromId(nMsgId));
    if (nFlags & kFlagCompress)
        return ZlibCompress(body);
    return std::string(body);
}

std::optional<std::string> DecodeBody(uint32_t nFlags, std::string_view key, uint32_t nMsgId,
                                      std::string_view wire)
{
    if (nFlags & kFlagEncrypt)
    {
        std::optional<std::string> plain = CastDecrypt(wire, key, IvFromId(nMsgId));
        if (!plain)
            return std::nullopt;
        return ZlibDecompress(*plain);
    }
    if (nFlags & kFlagCompress)
        return ZlibDecompress(wire);
    return std::string(wire);
}

} // namespace qtest
