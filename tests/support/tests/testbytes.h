// Byte strings written as hexadecimal text in the support code's tests.
#pragma once

#include <cstdint>
#include <string>

namespace qtest
{

// "34 27 83 27" (blanks anywhere) to the bytes it names.
inline std::string Unhex(const std::string& text)
{
    std::string out;
    int nHigh = -1;
    for (char c : text)
    {
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0)
            continue;
        if (nHigh < 0)
            nHigh = v;
        else
        {
            out.push_back(static_cast<char>(nHigh * 16 + v));
            nHigh = -1;
        }
    }
    return out;
}

inline std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes)
    {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// Little-endian 32-bit value, written out by hand rather than with the support code's helpers.
inline std::string Le32(uint32_t n)
{
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

// One frame from its four header fields and payload.
inline std::string HandFrame(uint32_t nId, uint32_t nCount, const std::string& payload)
{
    return Unhex("34 27 83 27") + Le32(nId) + Le32(static_cast<uint32_t>(payload.size())) + Le32(nCount) +
           payload;
}

// A one-frame message: transfer id, message id, body.
inline std::string HandMessage(uint32_t nTransferId, uint32_t nMsgId, const std::string& body)
{
    return HandFrame(nTransferId, 1, Le32(nMsgId) + body);
}

} // namespace qtest
