/*
 * Builds SOCKS4, SOCKS4a and SOCKS5 request bytes into a caller's string and judges reply bytes,
 * touching no socket. A SOCKS5 exchange uses them in protocol order: greeting, method reply,
 * optional user-and-password request and reply, CONNECT request, then the reply head. Each judge
 * reads only the bytes it indexes, which the caller must already hold.
 */
#include "communication/socks.h"

#include "platform/socket.h"

namespace quillon_socks
{
namespace
{
// Network order, high byte first: port 1080 (0x0438) gives 04 38.
void AppendPort(std::string& str, std::uint16_t nPort)
{
    str.push_back(static_cast<char>(nPort >> 8));
    str.push_back(static_cast<char>(nPort & 0xFF));
}

bool FitsOctet(const std::string& str)
{
    return str.size() <= 255;
}
} // namespace

bool BuildSocks4Request(bool bSocks4a, std::uint16_t nPort, DWORD nIP, const std::string& strUser,
                        const std::string& strHost, std::string& strRequest)
{
    // A zero byte inside a text would end it early on the wire and shift what follows.
    if (strUser.find('\0') != std::string::npos || (bSocks4a && strHost.find('\0') != std::string::npos))
        return false;
    // Each text is limited to 255 bytes, and SOCKS4a needs a non-empty host name.
    if (!FitsOctet(strUser) || (bSocks4a && (strHost.empty() || !FitsOctet(strHost))))
        return false;
    // Version 4, command 1 (CONNECT).
    strRequest.assign("\x04\x01", 2);
    AppendPort(strRequest, nPort);
    if (bSocks4a)
        strRequest.append("\x00\x00\x00\x01", 4);
    else
        strRequest.append(reinterpret_cast<const char*>(&nIP), 4);
    strRequest += strUser;
    // The user text ends with a zero byte even when it is empty.
    strRequest.push_back('\0');
    if (bSocks4a)
    {
        strRequest += strHost;
        strRequest.push_back('\0');
    }
    return true;
}

bool Socks4Granted(const unsigned char* pReply)
{
    // A first byte of 0 and a status of 0x5A mean granted.
    return pReply[0] == 0 && pReply[1] == 0x5A;
}

std::string Socks5Greeting()
{
    return std::string("\x05\x02\x02\x00", 4);
}

Socks5Method Socks5MethodChosen(const unsigned char* pReply)
{
    // The version must be 5; any method other than 0 or 2, 0xFF included, counts as refused.
    if (pReply[0] != 5)
        return SOCKS5_METHOD_REFUSED;
    if (pReply[1] == 0)
        return SOCKS5_METHOD_NONE;
    if (pReply[1] == 2)
        return SOCKS5_METHOD_PASSWORD;
    return SOCKS5_METHOD_REFUSED;
}

bool BuildSocks5Auth(const std::string& strUser, const std::string& strPassword, std::string& strRequest)
{
    if (!FitsOctet(strUser) || !FitsOctet(strPassword))
        return false;
    // Sub-negotiation version 1; each text carries a length octet, so zero bytes inside it need no
    // check.
    strRequest.assign(1, '\x01');
    strRequest.push_back(static_cast<char>(strUser.size()));
    strRequest += strUser;
    strRequest.push_back(static_cast<char>(strPassword.size()));
    strRequest += strPassword;
    return true;
}

bool Socks5AuthAccepted(const unsigned char* pReply)
{
    return pReply[0] == 1 && pReply[1] == 0;
}

bool BuildSocks5Connect(const std::string& strHost, std::uint16_t nPort, std::string& strRequest)
{
    // Version 5, command CONNECT, reserved byte 0.
    strRequest.assign("\x05\x01\x00", 3);
    DWORD nIP = quillon_platform::InetAddr(strHost);
    // Any host that InetAddr does not parse is sent as a name.
    if (nIP != INADDR_NONE_VALUE)
    {
        strRequest.push_back('\x01');
        strRequest.append(reinterpret_cast<const char*>(&nIP), 4);
    }
    else
    {
        if (strHost.empty() || !FitsOctet(strHost))
            return false;
        strRequest.push_back('\x03');
        strRequest.push_back(static_cast<char>(strHost.size()));
        strRequest += strHost;
    }
    AppendPort(strRequest, nPort);
    return true;
}

int Socks5AddressLength(const unsigned char* pHead, unsigned char nNameLength)
{
    // Byte 3 of the head is ATYP: 1 is IPv4, 3 a name, 4 IPv6.
    switch (pHead[3])
    {
    case 1:
        return 4;
    case 3:
        return nNameLength;
    case 4:
        return 16;
    default:
        return -1;
    }
}

bool Socks5Succeeded(const unsigned char* pHead)
{
    return pHead[0] == 5 && pHead[1] == 0;
}
} // namespace quillon_socks
