/*
 * Uses an eventfd counter. Signal adds 1 and makes the descriptor readable; Take reads it, which
 * resets the counter to zero, so several signals before one Take wake a waiter only once.
 */
#include "platform/wakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quillon_platform
{
CWakeUp::CWakeUp() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_nError(m_fd < 0 ? errno : 0) {}

void CWakeUp::ThrowIfInvalid() const
{
    if (m_fd < 0)
        throw std::system_error(m_nError, std::generic_category(), "eventfd");
}

CWakeUp::~CWakeUp()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void CWakeUp::Signal()
{
    if (m_fd < 0)
        return;
    const std::uint64_t nOne = 1;
    ssize_t n;
    do
        n = ::write(m_fd, &nOne, sizeof nOne);
    while (n < 0 && errno == EINTR);
}

bool CWakeUp::Wait(DWORD nMilliseconds)
{
    pollfd pfd{};
    pfd.fd = m_fd;
    pfd.events = POLLIN;
    int n;
    do
        n = ::poll(&pfd, 1, static_cast<int>(nMilliseconds));
    while (n < 0 && errno == EINTR);
    // Without a descriptor, poll ignores the -1 entry, sleeps the full time and returns 0.
    if (n <= 0 || m_fd < 0)
        return false;
    Take();
    return true;
}

void CWakeUp::Take()
{
    if (m_fd < 0)
        return;
    std::uint64_t nCount = 0;
    ssize_t n;
    // EFD_NONBLOCK makes a read of a zero counter fail with EAGAIN instead of blocking, so a Take
    // with nothing pending returns at once.
    do
        n = ::read(m_fd, &nCount, sizeof nCount);
    while (n < 0 && errno == EINTR);
}
} // namespace quillon_platform
