// A proxy's replies against the SOCKS reply readers, read in the order and in the sizes the
// client's negotiation reads them from its socket. The first input byte picks SOCKS4, SOCKS4a or
// SOCKS5; the rest is what the proxy sends, and the proxy closes after its last byte.
//
// Beyond "no crash, no read past a reply buffer", the verdict must match a plain reading of the
// bytes written apart from the readers, and a granted negotiation must have consumed exactly the
// proxy's reply: the next byte belongs to the decoder and must not be lost or taken for a reply.
#include "communication/socks.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{
// The proxy's side of the socket: reads of exact sizes, failing as a closed socket would.
class CReplyStream
{
public:
    CReplyStream(const std::uint8_t* pData, std::size_t nSize) : m_pData(pData), m_nSize(nSize) {}

    bool Read(unsigned char* pOut, std::size_t nLength)
    {
        if (nLength > m_nSize - m_nPos)
            return false;
        std::memcpy(pOut, m_pData + m_nPos, nLength);
        m_nPos += nLength;
        return true;
    }
    std::size_t Position() const { return m_nPos; }

private:
    const std::uint8_t* m_pData;
    std::size_t m_nSize;
    std::size_t m_nPos = 0;
};

bool ReadSocks4(CReplyStream& stream)
{
    unsigned char reply[8];
    return stream.Read(reply, sizeof reply) && quillon_socks::Socks4Granted(reply);
}

bool ReadSocks5(CReplyStream& stream)
{
    unsigned char reply[4];
    if (!stream.Read(reply, 2))
        return false;
    switch (quillon_socks::Socks5MethodChosen(reply))
    {
    case quillon_socks::SOCKS5_METHOD_NONE:
        break;
    case quillon_socks::SOCKS5_METHOD_PASSWORD:
        if (!stream.Read(reply, 2) || !quillon_socks::Socks5AuthAccepted(reply))
            return false;
        break;
    default:
        return false;
    }
    if (!stream.Read(reply, 4))
        return false;
    unsigned char nNameLength = 0;
    if (reply[3] == 3 && !stream.Read(&nNameLength, 1))
        return false;
    int nAddress = quillon_socks::Socks5AddressLength(reply, nNameLength);
    if (nAddress < 0)
        return false;
    unsigned char rest[255 + 2];
    if (!stream.Read(rest, static_cast<std::size_t>(nAddress) + 2))
        return false;
    return quillon_socks::Socks5Succeeded(reply);
}

// The expected outcome from the bytes alone: the length of a granting reply, or 0 for a refusal
// (no granting reply is empty).
std::size_t GrantedLength(bool bSocks5, const std::uint8_t* p, std::size_t n)
{
    if (!bSocks5)
        return n >= 8 && p[0] == 0x00 && p[1] == 0x5A ? 8 : 0;
    // Version 5 choosing "no authentication" (0) or "user and password" (2, answered by a
    // sub-negotiation reply 01 00).
    if (n < 2 || p[0] != 5 || (p[1] != 0 && p[1] != 2))
        return 0;
    std::size_t nAt = 2;
    if (p[1] == 2)
    {
        if (n < 4 || p[2] != 1 || p[3] != 0)
            return 0;
        nAt = 4;
    }
    // VER 5, REP 0 (succeeded), RSV, ATYP, BND.ADDR, BND.PORT.
    if (n < nAt + 4 || p[nAt] != 5 || p[nAt + 1] != 0)
        return 0;
    std::size_t nAddress = 0;
    switch (p[nAt + 3])
    {
    case 1:
        nAddress = 4;
        break;
    case 4:
        nAddress = 16;
        break;
    case 3:
        if (n < nAt + 5)
            return 0;
        nAddress = 1 + p[nAt + 4];
        break;
    default:
        return 0;
    }
    const std::size_t nTotal = nAt + 4 + nAddress + 2;
    return n >= nTotal ? nTotal : 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    if (nSize == 0)
        return 0;
    // 0: SOCKS4, 1: SOCKS4a (the same reply), 2: SOCKS5.
    const bool bSocks5 = pData[0] % 3 == 2;
    ++pData;
    --nSize;

    CReplyStream stream(pData, nSize);
    const bool bGranted = bSocks5 ? ReadSocks5(stream) : ReadSocks4(stream);
    const std::size_t nExpected = GrantedLength(bSocks5, pData, nSize);
    if (bGranted != (nExpected != 0))
        std::abort();
    if (bGranted && stream.Position() != nExpected)
        std::abort();
    return 0;
}
