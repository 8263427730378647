// quillon-test-decoder run from the build tree and driven through raw frames.
#include "bodycodec.h"
#include "rawclient.h"
#include "testbytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// posix_spawn below hands this environment on to the program.
extern char** environ;

namespace qtest
{
namespace
{

// The program with its standard input and output on pipes; killed if a test leaves it running.
class CDecoderProcess
{
public:
    explicit CDecoderProcess(std::vector<std::string> args)
    {
        int in[2], out[2];
        // If either pipe fails, m_pid stays -1 and Started() reports it. With O_CLOEXEC the
        // program inherits no pipe end except the two duplicated onto its standard input and
        // output, since dup2 clears close-on-exec on the copies.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        m_stdin = CFd(in[1]);
        m_stdout = CFd(out[0]);
        // These ends close when the constructor returns, after the spawn, so the program holds the
        // only copies. CloseStdin then gives it end of file, and its exit ends m_stdout.
        CFd childIn(in[0]), childOut(out[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childIn.Get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, childOut.Get(), STDOUT_FILENO);
        // The build-defined path is both argv[0] and the path spawned; posix_spawn does no PATH
        // search.
        args.insert(args.begin(), QTEST_DECODER_PROGRAM);
        std::vector<char*> argv;
        // The pointers stay valid because args outlives the spawn call.
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~CDecoderProcess()
    {
        // Kills and reaps a program the test left running, unless Wait already reaped it.
        if (m_pid > 0 && !m_bReaped)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // The first line of standard output, within the time-out.
    std::string FirstLine()
    {
        std::string line;
        // Stops at a newline, at end of file or at the time-out. Without a newline the text read
        // so far is returned whole, and bytes after the first newline are dropped.
        while (line.find('\n') == std::string::npos)
            if (RecvSomeFromPipe(line) <= 0)
                break;
        return line.substr(0, line.find('\n'));
    }

    void CloseStdin() { m_stdin.Close(); }
    void Signal(int nSignal) { ::kill(m_pid, nSignal); }

    // Waits up to 30 s for the program to end; its exit status, or -1.
    int Wait()
    {
        // 3000 polls of 10 ms each make the 30 s.
        for (int i = 0; i < 3000; ++i)
        {
            int nStatus = 0;
            if (::waitpid(m_pid, &nStatus, WNOHANG) == m_pid)
            {
                m_bReaped = true;
                // A program ended by a signal also gives -1, so a test expecting 0 fails.
                return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    bool Started() const { return m_pid > 0; }

private:
    ssize_t RecvSomeFromPipe(std::string& out)
    {
        // A time-out or error counts as -1. A read of 0 bytes at end of file also ends the
        // FirstLine loop.
        if (WaitReadable(m_stdout.Get(), kWaitLong) <= 0)
            return -1;
        char buf[256];
        ssize_t n = ::read(m_stdout.Get(), buf, sizeof(buf));
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        return n;
    }

    pid_t m_pid = -1;
    bool m_bReaped = false;
    CFd m_stdin;
    CFd m_stdout;
};

uint16_t PortOf(const std::string& line)
{
    const std::string prefix = "listening on 127.0.0.1:";
    // 0 marks a line without the expected prefix, and the tests check the port against it.
    if (line.compare(0, prefix.size(), prefix) != 0)
        return 0;
    return static_cast<uint16_t>(std::stoul(line.substr(prefix.size())));
}

TEST(DecoderProgram, ServesARawClientAndEndsWithStandardInput)
{
    // --flags 0x20 turns compression on, and the program should end when its standard input
    // closes.
    CDecoderProcess program({"--codes", "3", "--flags", "0x20", "--exit-on-stdin-eof"});
    ASSERT_TRUE(program.Started());
    uint16_t nPort = PortOf(program.FirstLine());
    ASSERT_NE(nPort, 0);

    CRawClient client(nPort);
    WireMessage msg;
    ASSERT_TRUE(client.ReadMessage(msg));
    ASSERT_EQ(msg.nId, 0x100000u);
    ASSERT_TRUE(client.Send(HandMessage(1, 0x200000,
                                        Unhex("00000000 00000000 01 02 ffffffff"
                                              "00010100000000000000 00000100"))));
    ASSERT_TRUE(client.ReadMessage(msg));
    ASSERT_EQ(msg.nId, 0x100001u);
    // The server information begins with the 0x20 given by --flags.
    EXPECT_EQ(Hex(msg.strBody.substr(0, 4)), "20000000");
    // With compression only, no key proof follows, so the client's handshake-done message comes
    // next.
    ASSERT_TRUE(client.Send(HandMessage(2, 0x200002, "")));
    // With compression on, XML bodies travel as zlib streams both ways.
    std::string request =
        "<Message version=\"1.0\">\n<Command>\n<Get item=\"metadata\" information=\"code-list\"/>"
        "</Command>\n</Message>\n";
    ASSERT_TRUE(client.Send(HandMessage(3, 0x3000000, ZlibCompress(request))));
    ASSERT_TRUE(client.ReadMessage(msg));
    EXPECT_EQ(msg.nId, 0x3000000u);
    EXPECT_EQ(Hex(msg.strBody.substr(0, 2)), "789c");
    std::optional<std::string> reply = ZlibDecompress(msg.strBody);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("<MetaData info=\"code-list\">"), std::string::npos);

    program.CloseStdin();
    // Closing standard input must end the program with status 0 and close the client's connection.
    EXPECT_EQ(program.Wait(), 0);
    std::string rest;
    EXPECT_EQ(client.ReadToEnd(rest), IoResult::Closed);
}

TEST(DecoderProgram, StopsOnSigterm)
{
    CDecoderProcess program({"--mode", "raw"});
    ASSERT_TRUE(program.Started());
    ASSERT_NE(PortOf(program.FirstLine()), 0);
    // SIGTERM must end it through a normal exit with status 0, not by the signal.
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

TEST(DecoderProgram, RefusesUnknownOptions)
{
    CDecoderProcess program({"--no-such-option"});
    ASSERT_TRUE(program.Started());
    // An unknown option ends the program with status 2.
    EXPECT_EQ(program.Wait(), 2);
}

} // namespace
} // namespace qtest
