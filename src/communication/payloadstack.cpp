/*
 * Encodes and decodes the fields of log-on message bodies: integers as four
 * least-significant-first bytes, booleans and bytes as one byte, strings as a 32-bit count then
 * their bytes, and records as their fields in order. Every reader goes through CInStack::Read, or
 * through the string reader's own count check, which sets the same error flag. So once one read in
 * a chain fails, every later one does nothing, and IsOK at the end reports the failure.
 */
#include "communication/payloadstack.h"

#include <cstring>

namespace
{
// Integers travel least significant byte first whatever the host's byte order.
void PutU32(COutStack& out, std::uint32_t nValue)
{
    // Built by shifting, so 0x01020304 goes out as 04 03 02 01 on any host.
    const BYTE bytes[4] = {static_cast<BYTE>(nValue), static_cast<BYTE>(nValue >> 8),
                           static_cast<BYTE>(nValue >> 16), static_cast<BYTE>(nValue >> 24)};
    out.Write(bytes, 4);
}

// Leaves nValue alone when the read fails.
void GetU32(CInStack& in, std::uint32_t& nValue)
{
    BYTE bytes[4];
    in.Read(bytes, 4);
    if (in.IsOK())
        nValue = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                 static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}
} // namespace

void CInStack::Read(void* dst, DWORD n)
{
    // Compare with what remains rather than adding to the position, so no n can overflow the test.
    if (m_bError || n > Remaining())
    {
        m_bError = true;
        return;
    }
    if (n > 0)
        std::memcpy(dst, m_pData->data() + m_nPos, n);
    m_nPos += n;
}

void COutStack::Write(const void* src, DWORD n)
{
    m_pData->append(static_cast<const char*>(src), n);
}

COutStack& operator<<(COutStack& out, bool bValue)
{
    // Any true value goes out as 1, false as 0.
    const BYTE nByte = bValue ? 1 : 0;
    out.Write(&nByte, 1);
    return out;
}

COutStack& operator<<(COutStack& out, BYTE nValue)
{
    out.Write(&nValue, 1);
    return out;
}

COutStack& operator<<(COutStack& out, std::int32_t nValue)
{
    PutU32(out, static_cast<std::uint32_t>(nValue));
    return out;
}

COutStack& operator<<(COutStack& out, std::uint32_t nValue)
{
    PutU32(out, nValue);
    return out;
}

COutStack& operator<<(COutStack& out, const std::string& str)
{
    PutU32(out, static_cast<std::uint32_t>(str.size()));
    out.Write(str.data(), static_cast<DWORD>(str.size()));
    return out;
}

COutStack& operator<<(COutStack& out, const QuillonFormat& format)
{
    return out << format.bOption1 << format.bOption2 << format.nTextFormat << format.nOption4;
}

CInStack& operator>>(CInStack& in, BYTE& nValue)
{
    in.Read(&nValue, 1);
    return in;
}

CInStack& operator>>(CInStack& in, std::int32_t& nValue)
{
    // Starts from the current value, so a failed read writes the old value back unchanged.
    std::uint32_t nRaw = static_cast<std::uint32_t>(nValue);
    GetU32(in, nRaw);
    nValue = static_cast<std::int32_t>(nRaw);
    return in;
}

CInStack& operator>>(CInStack& in, std::uint32_t& nValue)
{
    GetU32(in, nValue);
    return in;
}

CInStack& operator>>(CInStack& in, std::string& str)
{
    std::uint32_t nCount = 0;
    GetU32(in, nCount);
    if (!in.IsOK())
        return in;
    // The count comes from the peer: check it against the payload before any storage is sized by it.
    if (nCount > in.Remaining())
    {
        in.m_bError = true;
        return in;
    }
    // Copies straight from the payload; a count of 0 yields an empty string and leaves the
    // position alone.
    str.assign(in.m_pData->data() + in.m_nPos, nCount);
    in.m_nPos += nCount;
    return in;
}

CInStack& operator>>(CInStack& in, ServerInfo& info)
{
    // The fields are read in the order they appear on the wire.
    return in >> info.nInfo1 >> info.nInfo2 >> info.nInfo3 >> info.nInfo4 >> info.nInfo5 >> info.strInfo1 >>
           info.strInfo2 >> info.strInfo3 >> info.strInfo4;
}

CInStack& operator>>(CInStack& in, ServerInfoMsg& msg)
{
    return in >> msg.nFlags >> msg.info;
}

CInStack& operator>>(CInStack& in, BYTE (&record)[REJECTION_RECORD_SIZE])
{
    in.Read(record, static_cast<DWORD>(REJECTION_RECORD_SIZE));
    return in;
}
