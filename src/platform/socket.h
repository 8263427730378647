#pragma once
// TCP sockets for the core: plain file descriptors behind the names the core uses. Every write
// suppresses SIGPIPE, so a peer that resets the connection can never kill the host process.
#include "platform/types.h"
#include "platform/wakeup.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

typedef int SOCKET;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;
constexpr DWORD INADDR_NONE_VALUE = 0xFFFFFFFFu;

namespace quillon_platform
{
// Process-wide socket set-up and clean-up; nothing is needed on this platform. True on success.
bool SocketsStartup();
void SocketsCleanup();

// A blocking IPv4 TCP socket, not inherited by child processes.
SOCKET CreateTcpSocket();
void CloseSocket(SOCKET s);
bool SetNoDelay(SOCKET s);

// The dotted IPv4 forms inet_addr reads; INADDR_NONE_VALUE when it reads none. Network order.
DWORD InetAddr(const std::string& strText);
// The first IPv4 address of a host name, network order. Safe on several threads at once.
bool ResolveHostIPv4(const std::string& strHost, DWORD& nIP);

// Connects s to nIP:nPort (network-order address, host-order port). Looks at bStop at least once a
// second, and at once when pWake (if given) is signalled; gives up after dLimitSeconds without an
// answer; a refused connection fails at once. The socket is blocking again afterwards.
bool ConnectWithLimit(SOCKET s, DWORD nIP, std::uint16_t nPort, double dLimitSeconds,
                      const std::function<bool()>& bStop, CWakeUp* pWake = nullptr);

// Waits up to nMilliseconds for s to be readable (or closed or failed): 1 when it is, 0 on
// time-out or when pWake (if given) was signalled first, SOCKET_ERROR when the wait itself failed.
int WaitReadable(SOCKET s, DWORD nMilliseconds, CWakeUp* pWake = nullptr);
// One recv: bytes received, 0 when the peer closed, SOCKET_ERROR on failure.
int Recv(SOCKET s, char* pBuffer, int nLength);

// Writes all bytes, continuing after partial writes. While a write cannot go on, it waits for the
// socket in slices of at most dWaitSeconds, and less when pWake (if given) is signalled first; the
// signal is taken, so the writers of one wake-up must be one thread at a time. Once bAbandon() is
// true it gives up after dAbandonSeconds without progress, looking every 100 ms; once bStopNow() is
// true it gives up as soon as the socket takes no more without waiting. False when not every byte
// was written.
// pbTorn (if given) is the mark of a stream of whole frames: a write given up part-way sets it, since
// the peer would read whatever followed as the rest of that frame, and while it is set nothing more
// is written (false at once).
bool SendAll(SOCKET s, const char* pData, std::size_t nLength, double dAbandonSeconds, double dWaitSeconds,
             const std::function<bool()>& bAbandon, const std::function<bool()>& bStopNow,
             CWakeUp* pWake = nullptr, bool* pbTorn = nullptr);

// Reads exactly nLength bytes, waiting at most dLimitSeconds for each piece and looking at bStop
// at least once a second, and at once when pWake (if given) is signalled. False when the peer
// closed, failed, went silent or bStop turned true.
bool RecvExact(SOCKET s, char* pBuffer, std::size_t nLength, double dLimitSeconds,
               const std::function<bool()>& bStop, CWakeUp* pWake = nullptr);
} // namespace quillon_platform
