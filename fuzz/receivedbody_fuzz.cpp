// Feeds arbitrary bytes through the receive path of an encrypting connection's bodies: decryption
// (first byte odd) and then decompression. Beyond "no crash, no leak", whatever comes out must
// survive the way back: a body that decrypts re-encrypts to the same bytes, and a text that
// decompresses compresses and decompresses to itself.
#include "encryptcompress/compression.h"
#include "encryptcompress/encryption.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
const std::string g_strKey("\x01\x23\x45\x67\x12\x34\x56\x78\x23\x45\x67\x89\x34\x56\x78\x9a", 16);
// The IV string of an XML message: its id, least significant byte first.
const std::string g_strIV("\x00\x00\x00\x03", 4);
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string strBody(reinterpret_cast<const char*>(data) + 1, size - 1);
    CEncryption encryption(0);
    CCompression compression(0);

    std::string strPlain = strBody;
    if (data[0] & 1)
    {
        encryption.Decrypt(strPlain, strBody, g_strKey, g_strIV);
        if (!strPlain.empty())
        {
            // Valid padding is the padding Encrypt writes, so the cipher text must come back.
            std::string strAgain;
            encryption.Encrypt(strAgain, strPlain, g_strKey, g_strIV);
            if (strAgain != strBody)
                std::abort();
        }
    }

    std::string strText;
    compression.Decompress(strText, strPlain);
    if (!strText.empty())
    {
        std::string strCompressed;
        std::string strBack;
        compression.Compress(strCompressed, strText);
        compression.Decompress(strBack, strCompressed);
        if (strBack != strText)
            std::abort();
    }
    return 0;
}
