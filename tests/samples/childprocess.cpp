/*
 * Runs a program as a child process through posix_spawn, with its standard error on a pipe and its
 * standard input and output on pipes or on a pseudo-terminal. A collector thread reads both
 * outputs, appends them to m_output and m_errors under m_mutex and signals m_changed, which
 * WaitForOutput and WaitForExit wait on. WaitForExit reaps the child with waitpid and then waits
 * until the collected output is complete. The destructor kills a child not yet reaped, stops the
 * collector and closes the descriptors. CTempFolder makes a fresh directory under the system's
 * temporary directory and removes it, with its contents, when destroyed.
 */
#include "samples/childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// The process's own environment, copied into the child's with extraEnv appended after it.
extern char** environ;

namespace samples_test
{

namespace
{
// Sets fd to -1 whether or not it was open, so a second call on the same variable closes nothing.
void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Gives the terminal the line mode a user's shell leaves it in, whatever the machine's defaults,
// and reads back what it holds. A test compares against these, never against settings read once
// the child runs: by then the child may have changed them.
bool SetLineMode(int fd, termios& settings)
{
    if (::tcgetattr(fd, &settings) != 0)
        return false;
    // ICRNL turns a typed carriage return into a newline, ONLCR writes a newline as carriage
    // return and newline, and the local flags give line editing, echo and the signal keys.
    settings.c_iflag |= ICRNL;
    settings.c_oflag |= OPOST | ONLCR;
    settings.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    // A read then blocks until at least one byte is there, with no timer.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    // Read back because tcsetattr reports success when any one of the changes took.
    return ::tcsetattr(fd, TCSANOW, &settings) == 0 && ::tcgetattr(fd, &settings) == 0;
}

// Puts all of input into the pipe's write end and closes it; false when it does not fit.
bool WriteAndClose(int& fd, const std::string& input)
{
    // Nobody reads yet, so a full pipe must fail instead of blocking.
    bool bOk = ::fcntl(fd, F_SETFL, O_NONBLOCK) == 0;
    size_t nDone = 0;
    while (bOk && nDone < input.size())
    {
        // A full pipe fails with EAGAIN, which ends the loop as a failure; only EINTR is retried.
        ssize_t nWritten = ::write(fd, input.data() + nDone, input.size() - nDone);
        if (nWritten < 0 && errno == EINTR)
            continue;
        bOk = nWritten > 0;
        if (bOk)
            nDone += static_cast<size_t>(nWritten);
    }
    // Closed even after a failure, so the child reads end of input after whatever did fit.
    CloseFd(fd);
    return bOk;
}
} // namespace

CChildProcess::CChildProcess(const std::string& strPath, const std::vector<std::string>& args,
                             const std::vector<std::string>& extraEnv, Console console,
                             const std::optional<std::string>& wholeInput)
    : m_bTerminal(console == Console::Terminal)
{
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int masterFd = -1;
    // O_CLOEXEC keeps these descriptors out of the child; the dup2 actions give it copies without
    // the flag.
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        return;
    if (m_bTerminal)
    {
        // O_NOCTTY stops the master from becoming this process's controlling terminal.
        masterFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (masterFd < 0 || ::grantpt(masterFd) != 0 || ::unlockpt(masterFd) != 0)
            return;
        const char* strSlave = ::ptsname(masterFd);
        // The slave stays open in this object for its whole life, so the terminal's output never
        // reaches end of file.
        m_slaveFd = strSlave ? ::open(strSlave, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (m_slaveFd < 0 || !SetLineMode(m_slaveFd, m_terminalSettings))
            return;
    }
    else if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0)
    {
        return;
    }
    // Whole input is refused on a terminal; on pipes it is written before the spawn and must fit
    // in the pipe's buffer.
    if (wholeInput && (m_bTerminal || !WriteAndClose(inPipe[1], *wholeInput)))
    {
        for (int* fd :
             {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &masterFd})
            CloseFd(*fd);
        return;
    }

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, m_bTerminal ? m_slaveFd : inPipe[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, m_bTerminal ? m_slaveFd : outPipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    std::vector<std::string> env;
    for (char** p = environ; *p; ++p)
        env.emplace_back(*p);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{strPath};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // argv[0] is strPath itself, ahead of args.
    int nError = ::posix_spawn(&pid, strPath.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end is closed, so m_errFd reaches end of file once the
    // child's copies close.
    CloseFd(errPipe[1]);
    m_errFd = errPipe[0];
    // On a terminal one descriptor both writes and reads, which the destructor's m_inFd != m_outFd
    // check allows for.
    if (m_bTerminal)
    {
        m_inFd = masterFd;
        m_outFd = masterFd;
    }
    else
    {
        CloseFd(inPipe[0]);
        CloseFd(outPipe[1]);
        m_inFd = inPipe[1];
        m_outFd = outPipe[0];
    }
    // A failed spawn keeps the descriptors for the destructor to close but sets no pid and starts
    // no collector.
    if (nError != 0)
        return;
    m_pid = pid;
    m_collector = std::thread([this] { Collect(); });
}

CChildProcess::~CChildProcess()
{
    // Killed and reaped only when WaitForExit has not already reaped it, so a reaped pid is never
    // signalled.
    if (m_pid > 0 && !m_status)
    {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Collect checks this flag once per loop, so the join waits at most about one 20 ms poll
        // and a read.
        m_bStop = true;
    }
    if (m_collector.joinable())
        m_collector.join();
    if (m_inFd != m_outFd)
        CloseFd(m_inFd);
    CloseFd(m_outFd);
    m_inFd = -1;
    CloseFd(m_errFd);
    CloseFd(m_slaveFd);
}

// Collector thread: reads output and errors until both end or the object stops it.
void CChildProcess::Collect()
{
    bool bOutOpen = true;
    bool bErrOpen = true;
    while (bOutOpen || bErrOpen)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bStop)
                return;
        }
        // poll ignores a negative descriptor, so a stream that has ended is no longer watched.
        pollfd fds[2] = {{bOutOpen ? m_outFd : -1, POLLIN, 0}, {bErrOpen ? m_errFd : -1, POLLIN, 0}};
        int nReady = ::poll(fds, 2, 20);
        if (nReady < 0 && errno != EINTR)
            return;
        // A timeout, or a poll cut short by a signal, counts as a quiet poll and wakes the waiters
        // so their predicates are checked again.
        if (nReady <= 0)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_nQuietPolls;
            m_changed.notify_all();
            continue;
        }
        for (int i = 0; i < 2; ++i)
        {
            // A hang-up sets revents as well; the read then returns 0 and marks that stream ended.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            ssize_t nRead = ::read(fds[i].fd, buffer, sizeof buffer);
            if (nRead < 0 && errno == EINTR)
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (nRead <= 0)
            {
                (i == 0 ? bOutOpen : bErrOpen) = false;
                (i == 0 ? m_bOutEnded : m_bErrEnded) = true;
            }
            else
            {
                (i == 0 ? m_output : m_errors).append(buffer, static_cast<size_t>(nRead));
            }
            m_changed.notify_all();
        }
    }
}

// Blocks until every byte is written; false once the input is closed or a write fails.
bool CChildProcess::Write(std::string_view bytes)
{
    while (!bytes.empty())
    {
        if (m_inFd < 0)
            return false;
        ssize_t nWritten = ::write(m_inFd, bytes.data(), bytes.size());
        if (nWritten < 0 && errno == EINTR)
            continue;
        if (nWritten <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(nWritten));
    }
    return true;
}

void CChildProcess::CloseInput()
{
    // On a terminal the input shares its descriptor with the output, so nothing is closed.
    if (!m_bTerminal)
        CloseFd(m_inFd);
}

std::string CChildProcess::Output() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output;
}

std::string CChildProcess::Errors() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
}

bool CChildProcess::WaitForOutput(const std::function<bool(const std::string&)>& pred,
                                  std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // pred runs under the lock on each notification, quiet polls included, so it is checked again
    // about every 20 ms.
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_output); });
}

bool CChildProcess::WaitForOutputContaining(std::string_view text, std::chrono::milliseconds timeout) const
{
    return WaitForOutput([&](const std::string& output) { return output.find(text) != std::string::npos; },
                         timeout);
}

std::optional<int> CChildProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    // A cached status is returned as is; without a child the result is empty.
    if (m_status || m_pid <= 0)
        return m_status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        int status = 0;
        // WNOHANG lets the loop poll every 10 ms until the deadline instead of blocking.
        pid_t nDone = ::waitpid(m_pid, &status, WNOHANG);
        if (nDone == m_pid)
        {
            m_status = status;
            break;
        }
        if (nDone < 0 && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (m_status)
    {
        // Everything the child wrote is collected before anyone looks at it: the pipes end with
        // the child; the terminal, which the test holds open, has been read dry twice.
        std::unique_lock<std::mutex> lock(m_mutex);
        // Example: with the counter at 7 when the child is reaped, a terminal child is done at 9,
        // after two 20 ms polls found nothing to read.
        size_t nQuietPolls = m_nQuietPolls;
        m_changed.wait_for(lock, kWaitLong,
                           [&] {
                               return m_bErrEnded &&
                                      (m_bOutEnded || (m_bTerminal && m_nQuietPolls >= nQuietPolls + 2));
                           });
    }
    return m_status;
}

int CChildProcess::ExitCode(std::chrono::milliseconds timeout)
{
    auto status = WaitForExit(timeout);
    // -1 both when the wait timed out and when a signal ended the child.
    if (!status || !WIFEXITED(*status))
        return -1;
    return WEXITSTATUS(*status);
}

bool CChildProcess::WaitUntilReadingInput(std::chrono::milliseconds timeout) const
{
    // The file starts with the number of the system call a process is blocked in and its first
    // argument in hex; a read on descriptor 0 gives SYS_read and 0x0, and a running process gives
    // text that does not parse as a number.
    const std::string strFile = "/proc/" + std::to_string(m_pid) + "/syscall";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        std::ifstream in(strFile);
        long nSyscall = -2;
        std::string strFirstArgument;
        if (in >> nSyscall >> strFirstArgument && nSyscall == SYS_read && strFirstArgument == "0x0")
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

CTempFolder::CTempFolder()
{
    // mkdtemp fills in the XXXXXX in place; on failure m_strPath stays empty and the destructor
    // removes nothing.
    std::string strTemplate = (std::filesystem::temp_directory_path() / "quillon-samples-XXXXXX").string();
    if (::mkdtemp(strTemplate.data()))
        m_strPath = strTemplate + "/";
}

CTempFolder::~CTempFolder()
{
    if (!m_strPath.empty())
    {
        std::error_code error;
        // The error_code overload keeps the destructor from throwing.
        std::filesystem::remove_all(m_strPath, error);
    }
}

std::vector<std::string> CTempFolder::Files() const
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload a missing folder gives an empty list; the names are sorted so
    // comparisons do not depend on directory order.
    for (const auto& entry : std::filesystem::directory_iterator(m_strPath, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> CTempFolder::Read(const std::string& strName) const
{
    std::ifstream in(m_strPath + strName, std::ios::binary);
    // A file that cannot be opened gives no value, not an empty string.
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace samples_test
