// A loopback relay between the library and a decoder that can reset the library's connection after
// an exact number of bytes from it: a decoder that vanishes in the middle of a transfer the library
// is sending, at a point the test chooses rather than wherever a race lands.
//
// Connections are served one at a time on the relay's own thread; a new one is accepted once the
// previous one has ended. The destructor stops and joins that thread within about 50 ms.
#pragma once

#include "support/netutil.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

namespace qtest
{
class CCutRelay
{
public:
    explicit CCutRelay(uint16_t nTargetPort) : m_nTargetPort(nTargetPort)
    {
        m_listen = ListenLoopback(0, m_nPort);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CCutRelay()
    {
        m_bStop = true;
        m_thread.join();
    }
    CCutRelay(const CCutRelay&) = delete;
    CCutRelay& operator=(const CCutRelay&) = delete;

    uint16_t Port() const { return m_nPort; }

    // From now on, the current connection is reset toward the library as soon as nBytes more bytes
    // from the library have been passed on (and the decoder's side closed). Once only. Any thread.
    void ArmCut(std::size_t nBytes)
    {
        m_nCutAfter = nBytes;
        m_bArmed = true;
    }
    bool Cut() const { return m_bCut; }
    std::size_t Connections() const { return m_nConnections; }

private:
    static constexpr int kStepMs = 50;

    // @locality the relay's thread.
    void Serve()
    {
        while (!m_bStop)
        {
            pollfd p{m_listen.Get(), POLLIN, 0};
            if (::poll(&p, 1, kStepMs) <= 0)
                continue;
            CFd client = AcceptOne(m_listen.Get());
            if (!client.Valid())
                continue;
            ++m_nConnections;
            CFd target = ConnectLoopback(m_nTargetPort);
            if (target.Valid())
                Pump(client, target);
        }
    }

    // Passes bytes both ways until either side ends, the cut strikes or the relay stops.
    // @locality the relay's thread.
    void Pump(CFd& client, CFd& target)
    {
        char buf[16384];
        std::size_t nSinceArmed = 0;
        while (!m_bStop)
        {
            pollfd p[2] = {{client.Get(), POLLIN, 0}, {target.Get(), POLLIN, 0}};
            if (::poll(p, 2, kStepMs) <= 0)
                continue;
            if (p[1].revents != 0)
            {
                ssize_t n = ::read(target.Get(), buf, sizeof buf);
                if (n <= 0 || SendAll(client.Get(), std::string_view(buf, static_cast<std::size_t>(n)),
                                      Millis(30000), &m_bStop) != IoResult::Ok)
                    return;
            }
            if (p[0].revents != 0)
            {
                ssize_t n = ::read(client.Get(), buf, sizeof buf);
                if (n <= 0)
                    return;
                std::size_t nPass = static_cast<std::size_t>(n);
                const bool bArmed = m_bArmed && !m_bCut;
                if (bArmed && nSinceArmed + nPass >= m_nCutAfter)
                    nPass = m_nCutAfter - nSinceArmed;
                if (SendAll(target.Get(), std::string_view(buf, nPass), Millis(30000), &m_bStop) !=
                    IoResult::Ok)
                    return;
                if (bArmed)
                {
                    nSinceArmed += nPass;
                    if (nSinceArmed >= m_nCutAfter)
                    {
                        m_bCut = true;
                        client.Reset();
                        target.Close();
                        return;
                    }
                }
            }
        }
    }

    uint16_t m_nTargetPort;
    uint16_t m_nPort = 0;
    CFd m_listen;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bArmed{false};
    std::atomic<bool> m_bCut{false};
    std::atomic<std::size_t> m_nCutAfter{0};
    std::atomic<std::size_t> m_nConnections{0};
    std::thread m_thread;
};
} // namespace qtest
