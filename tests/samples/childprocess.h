// A program run as a child of the test, with its standard input fed by the test and its standard
// output and error collected. Standard input and output are pipes, or one pseudo-terminal when a
// test needs a terminal. Every wait is bounded; the destructor kills a child that is still running.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace samples_test
{

constexpr std::chrono::milliseconds kWaitLong{30000};

class CChildProcess
{
public:
    enum class Console
    {
        Pipes,
        Terminal,
    };

    // Starts strPath with no arguments but args, the test's environment plus extraEnv
    // ("NAME=value" entries). Any thread; the output is collected on a thread of this object.
    // With wholeInput (pipes only, at most a pipe's capacity), the child's standard input is
    // exactly those bytes, written and ended before the child starts, so its first look at the
    // input already finds all of it. A terminal is given known line-mode settings before the child
    // starts (TerminalSettings()).
    CChildProcess(const std::string& strPath, const std::vector<std::string>& args = {},
                  const std::vector<std::string>& extraEnv = {}, Console console = Console::Pipes,
                  const std::optional<std::string>& wholeInput = std::nullopt);
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // Writes to the child's standard input; false when it is closed.
    bool Write(std::string_view bytes);
    // Ends the child's standard input (a pipe only).
    void CloseInput();

    std::string Output() const;
    std::string Errors() const;
    // Waits until pred holds for the standard output collected so far.
    bool WaitForOutput(const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds timeout = kWaitLong) const;
    bool WaitForOutputContaining(std::string_view text, std::chrono::milliseconds timeout = kWaitLong) const;

    // Waits for the child to end. The wait status (as waitpid gives it), or nothing on time-out.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout = kWaitLong);
    // The exit code, or -1 when it did not end normally in time.
    int ExitCode(std::chrono::milliseconds timeout = kWaitLong);

    // Waits until the child's main thread is blocked reading its standard input, which is where
    // the console layer waits for a key.
    bool WaitUntilReadingInput(std::chrono::milliseconds timeout = kWaitLong) const;

    // The terminal's slave side, for reading its settings (Console::Terminal only, else -1).
    int TerminalFd() const { return m_slaveFd; }
    // The settings the terminal held when the child started (Console::Terminal only).
    const termios& TerminalSettings() const { return m_terminalSettings; }

private:
    void Collect();

    pid_t m_pid = -1;
    int m_inFd = -1;  // write end of the input pipe, or the terminal's master side
    int m_outFd = -1; // read end of the output pipe, or the terminal's master side
    int m_errFd = -1;
    int m_slaveFd = -1;
    bool m_bTerminal = false;
    termios m_terminalSettings{};
    std::optional<int> m_status;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_output;
    std::string m_errors;
    bool m_bStop = false;
    bool m_bOutEnded = false;
    bool m_bErrEnded = false;
    size_t m_nQuietPolls = 0;
    std::thread m_collector;
};

// A fresh folder under the temporary folder, removed with everything in it at destruction.
class CTempFolder
{
public:
    CTempFolder();
    ~CTempFolder();
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;
    // With a trailing slash.
    const std::string& Path() const { return m_strPath; }
    // Names of the files in it, sorted.
    std::vector<std::string> Files() const;
    // The content of a file in it, or nothing when it does not exist.
    std::optional<std::string> Read(const std::string& strName) const;

private:
    std::string m_strPath;
};

} // namespace samples_test
