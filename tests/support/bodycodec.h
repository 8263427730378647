// The decoder's body transforms and key texts, built on nettle (CAST-128, SHA-1) and zlib:
// password digest text, key derivation, key proof, CAST-128/CBC with PKCS #7 and zlib streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#ifndef QTEST_EMPTY_KEY_TEXT
#define QTEST_EMPTY_KEY_TEXT "IfNothingGiven"
#endif
#ifndef QTEST_DEFAULT_KEY_TEXT
#define QTEST_DEFAULT_KEY_TEXT "tovemquripazelnowcbgi"
#endif

namespace qtest
{

// Server flag bits that switch the body transforms on.
constexpr uint32_t kFlagEncrypt = 0x10;
constexpr uint32_t kFlagCompress = 0x20;

// The label in front of the connection key in the key proof.
constexpr std::string_view kProofLabel = "QLNPRF";

// Largest body the decoder will inflate, so a hostile stream cannot exhaust memory.
constexpr size_t kMaxInflated = 64u << 20;

// The two key texts the client and the decoder must share.
struct KeyTexts
{
    std::string strEmpty = QTEST_EMPTY_KEY_TEXT;     // stands in for an empty key text
    std::string strDefault = QTEST_DEFAULT_KEY_TEXT; // stands in for one of 1 to 9 characters
};

std::string Sha1(std::string_view data);
// SHA-1 of the text as 40 letters A..P, high nibble first.
std::string HashKeyText(std::string_view text);
// The 16-byte cipher key for a key text.
std::string DeriveKey(std::string_view keyText, const KeyTexts& texts = KeyTexts());
// The password text a client holds and sends: the digest text when it was given both a user and
// a password, otherwise the password as given.
std::string ClientKeyText(std::string_view user, std::string_view password);
// SHA-1 over the label followed by the connection key: 20 raw bytes.
std::string KeyProof(std::string_view key);
// The cipher IV input for a message: its id, least significant byte first.
std::string IvFromId(uint32_t nId);

// CAST-128/CBC with PKCS #7 padding. The IV is brought to 16 bytes and its first 8 are used.
// Encryption needs a 16-byte key; it gives an empty string otherwise.
std::string CastEncrypt(std::string_view plain, std::string_view key, std::string_view iv);
// Nothing when the length or the padding is wrong, or the key is not 16 bytes.
std::optional<std::string> CastDecrypt(std::string_view cipher, std::string_view key, std::string_view iv);

// One complete zlib stream at level 6 with a 32 KiB window.
std::string ZlibCompress(std::string_view data);
// Exactly one complete stream with a good checksum and nothing after it, or nothing.
std::optional<std::string> ZlibDecompress(std::string_view data, size_t nMaxOut = kMaxInflated);

// The body as it goes on the wire under the negotiated flags: with encryption it is compressed,
// then encrypted; with compression alone only compressed.
std::string EncodeBody(uint32_t nFlags, std::string_view key, uint32_t nMsgId, std::string_view body);
// The inverse; nothing when a transform fails.
std::optional<std::string> DecodeBody(uint32_t nFlags, std::string_view key, uint32_t nMsgId,
                                      std::string_view wire);

} // namespace qtest
