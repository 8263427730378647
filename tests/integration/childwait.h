// Waiting for a batch of forked children in a host program, with one deadline for all of them.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace qtest
{
// Waits for every child of pids until one shared deadline, wait from now; kills and counts in
// nHung those still running then, and counts in nFailed those that did not end with status 0
// (each told on standard error). Polls, so that a hung child cannot hold the host.
inline void WaitForChildren(const std::vector<pid_t>& pids, std::chrono::milliseconds wait, int& nHung,
                            int& nFailed)
{
    std::vector<bool> done(pids.size(), false);
    std::size_t nDone = 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (nDone < pids.size() && std::chrono::steady_clock::now() < deadline)
    {
        for (std::size_t i = 0; i < pids.size(); ++i)
        {
            int nStatus = 0;
            if (done[i] || ::waitpid(pids[i], &nStatus, WNOHANG) != pids[i])
                continue;
            done[i] = true;
            ++nDone;
            if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0)
            {
                std::fprintf(stderr, "a child ended with %s %d\n", WIFEXITED(nStatus) ? "status" : "signal",
                             WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : WTERMSIG(nStatus));
                ++nFailed;
            }
        }
        if (nDone < pids.size())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (std::size_t i = 0; i < pids.size(); ++i)
    {
        if (done[i])
            continue;
        ::kill(pids[i], SIGKILL);
        int nStatus = 0;
        ::waitpid(pids[i], &nStatus, 0);
        ++nHung;
    }
}
} // namespace qtest
