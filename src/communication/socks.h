#pragma once
// The bytes of the SOCKS4, SOCKS4a and SOCKS5 CONNECT negotiations (with the user and password
// method), as pure functions: requests built from their fields, replies judged from their bytes.
#include "platform/types.h"

#include <cstdint>
#include <string>

namespace quillon_socks
{
// SOCKS4/4a request. SOCKS4a carries 0.0.0.1 and the host name; SOCKS4 the address nIP (network
// order). False when a text would not fit or holds a zero byte, which would end it early.
bool BuildSocks4Request(bool bSocks4a, std::uint16_t nPort, DWORD nIP, const std::string& strUser,
                        const std::string& strHost, std::string& strRequest);
// The 8-byte SOCKS4 reply grants the request.
bool Socks4Granted(const unsigned char* pReply);

// The method greeting: version 5, methods user-and-password and none.
std::string Socks5Greeting();
enum Socks5Method
{
    SOCKS5_METHOD_NONE,
    SOCKS5_METHOD_PASSWORD,
    SOCKS5_METHOD_REFUSED,
};
Socks5Method Socks5MethodChosen(const unsigned char* pReply);
// The user-and-password sub-negotiation. False when a text is longer than 255 bytes.
bool BuildSocks5Auth(const std::string& strUser, const std::string& strPassword, std::string& strRequest);
bool Socks5AuthAccepted(const unsigned char* pReply);
// The CONNECT request: a dotted IPv4 host as ATYP 1, any other host as a name (ATYP 3).
// False when the name is empty or longer than 255 bytes.
bool BuildSocks5Connect(const std::string& strHost, std::uint16_t nPort, std::string& strRequest);
// From the 4-byte reply head: how many bytes of BND.ADDR follow (for ATYP 3 the length octet, read
// first, is given in nNameLength), or -1 for an unknown ATYP.
int Socks5AddressLength(const unsigned char* pHead, unsigned char nNameLength);
bool Socks5Succeeded(const unsigned char* pHead);
} // namespace quillon_socks
