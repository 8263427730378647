// SOCKS test proxy on loopback: SOCKS4, SOCKS4a and SOCKS5 CONNECT with the no-authentication and
// user/password methods (RFC 1928, RFC 1929). Once it grants a request it relays bytes both ways
// between the client and the target. It can be told to refuse, to answer short or malformed
// replies, or never to answer, and it records what every client sent.
//
//     qtest::CTestDecoder decoder;
//     qtest::CSocksProxy proxy;                   // grants, SOCKS5 asks for user and password
//     ... client connects through 127.0.0.1:proxy.Port() to 127.0.0.1:decoder.Port() ...
//     ASSERT_TRUE(proxy.WaitForSessions(1));
//     EXPECT_EQ(proxy.Session(1).strUser, "alice");
//
// Targets: only loopback ones are relayed (127.x.x.x or "localhost"); with nTargetPort set, every
// granted request goes to 127.0.0.1:nTargetPort whatever it names. A request for any other target
// is refused.
//
// Threads and locks: every public member may be called from any thread. Each client is served
// on a thread of its own (at most 16 at once); the destructor stops them all within about 50 ms,
// a client that never finishes its request included, and joins them.
#pragma once

#include "wait.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qtest
{

enum class SocksMode
{
    Grant,
    Refuse,         // a well-formed refusal
    ShortReply,     // fewer bytes than the reply needs, then the connection is closed
    MalformedReply, // a reply of the right length with a wrong version byte
    NeverAnswer,    // reads the request and then says nothing
};

// The method a SOCKS5 proxy picks from those the client offers.
enum class Socks5Auth
{
    UserPassword, // 02, when offered; otherwise no acceptable method (FF)
    None,         // 00
};

// Where a mode other than Grant strikes in SOCKS5.
enum class Socks5Step
{
    Method,
    Auth,
    Connect,
};

struct SocksOptions
{
    SocksMode mode = SocksMode::Grant;
    Socks5Auth socks5Auth = Socks5Auth::UserPassword;
    Socks5Step socks5FailAt = Socks5Step::Connect;
    // When set, user and password must match, or authentication fails (01 01).
    bool bCheckCredentials = false;
    std::string strUser;
    std::string strPassword;
    uint16_t nTargetPort = 0;     // non-zero: relay every grant to 127.0.0.1 on this port
    uint8_t nBindAddressType = 1; // address type of BND.ADDR in SOCKS5 replies: 1, 3 or 4
};

struct SocksSession
{
    size_t nSession = 0;
    int nVersion = 0; // 4 or 5; 0 before the first byte
    bool bSocks4a = false;
    std::string strRequest;       // every byte the client sent before the relay began
    std::string strUserId;        // SOCKS4 USERID
    std::vector<uint8_t> methods; // SOCKS5 methods offered
    std::string strUser;
    std::string strPassword;
    uint8_t nAddressType = 0; // SOCKS5 ATYP of the request
    std::string strHost;      // dotted IPv4 address or domain name
    uint16_t nPort = 0;
    bool bGranted = false;
    bool bRelayed = false; // connected to the target
    bool bActive = true;
    std::string strError;
};

class CSocksShared;

class CSocksProxy
{
public:
    explicit CSocksProxy(SocksOptions options = SocksOptions());
    ~CSocksProxy();
    CSocksProxy(const CSocksProxy&) = delete;
    CSocksProxy& operator=(const CSocksProxy&) = delete;

    bool IsListening() const;
    uint16_t Port() const;

    // For clients accepted from now on; takes the proxy's lock.
    void SetOptions(const SocksOptions& options);

    // Snapshots and bounded waits; they take the proxy's lock.
    std::vector<SocksSession> Sessions() const;
    // Session n (from 1); an empty record when there is none.
    SocksSession Session(size_t nSession) const;
    bool WaitForSessions(size_t n, std::chrono::milliseconds timeout = kWaitLong) const;
    // Session n has read at least nBytes of request.
    bool WaitForRequestBytes(size_t nSession, size_t nBytes,
                             std::chrono::milliseconds timeout = kWaitLong) const;
    bool WaitForSessionEnd(size_t nSession, std::chrono::milliseconds timeout = kWaitLong) const;
    // Any condition on the sessions, checked whenever something is recorded.
    bool WaitFor(const std::function<bool(const std::vector<SocksSession>&)>& pred,
                 std::chrono::milliseconds timeout = kWaitLong) const;

private:
    std::shared_ptr<CSocksShared> m_pShared;
};

} // namespace qtest
