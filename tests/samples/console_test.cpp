// The samples' console layer, driven through a probe program: keys and lines from one input
// stream, the end of the input, and the terminal modes with their restoration.
#include "samples/childprocess.h"

#include "console.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <string>

using samples_test::CChildProcess;

namespace
{

struct ProbeCase
{
    const char* strName;
    const char* strScript;
    std::string strInput;
    const char* strExpected;
};

class ConsolePipeTest : public ::testing::TestWithParam<ProbeCase>
{
};

// The whole input is in the pipe and ended before the probe starts, so its first look for a key
// finds it and every case ends by itself.
TEST_P(ConsolePipeTest, TakesKeysWordsAndNumbersFromOneStream)
{
    const ProbeCase& c = GetParam();
    CChildProcess probe(QUILLON_CONSOLE_PROBE_PATH, {c.strScript}, {}, CChildProcess::Console::Pipes,
                        c.strInput);
    ASSERT_TRUE(probe.Started());
    EXPECT_EQ(probe.ExitCode(), 0);
    EXPECT_EQ(probe.Output(), c.strExpected);
    EXPECT_EQ(probe.Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsolePipeTest,
    ::testing::Values(ProbeCase{"KeysOneByOne", "hkkk", "ab\n", "h:1\nk:97\nk:98\nk:10\n"},
                      // A key, then the prompts' words on their lines, then keys again: the rest of the line
                      // a word came from is not a key.
                      ProbeCase{"LineRestIsNoKey", "kwwnk", "m1.2.3.4\n5555\n2 more\nx",
                                "k:109\nw:1:1.2.3.4\nw:1:5555\nn:1:2\nk:120\n"},
                      ProbeCase{"WordsShareALine", "ww", "  one\ttwo\n", "w:1:one\nw:1:two\n"},
                      ProbeCase{"WordsSkipEmptyLines", "w", "\n\n\r\n  word\n", "w:1:word\n"},
                      // The text holds 7 characters: a longer word is consumed, not taken.
                      ProbeCase{"LongWordLeavesTextEmpty", "ww", "abcdefgh next\n", "w:0:\nw:1:next\n"},
                      ProbeCase{"SevenCharactersFit", "w", "abcdefg\n", "w:1:abcdefg\n"},
                      ProbeCase{"NumberWithSign", "nn", "-12\n+7x\n", "n:1:-12\nn:1:7\n"},
                      ProbeCase{"NoNumber", "n", "word\n", "n:0:555\n"},
                      ProbeCase{"NumberClamped", "nn", "99999999999 -99999999999\n",
                                "n:1:2147483647\nn:1:-2147483648\n"},
                      // The end of the input: every wait for a key ends, and nothing more is read.
                      ProbeCase{"EndOfInput", "hkwnhk", "", "h:1\nk:-1\nw:0:\nn:0:555\nh:1\nk:-1\n"},
                      ProbeCase{"EndAfterKeys", "kkh", "a", "k:97\nk:-1\nh:1\n"},
                      ProbeCase{"EndInsideALine", "wkk", "word rest", "w:1:word\nk:-1\nk:-1\n"}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.strName); });

// Reads the terminal's settings until they show (or no longer show) the key mode.
bool WaitForKeyMode(int fd, bool bKeyMode)
{
    auto deadline = std::chrono::steady_clock::now() + samples_test::kWaitLong;
    for (;;)
    {
        termios settings{};
        if (tcgetattr(fd, &settings) == 0)
        {
            bool bRaw = (settings.c_lflag & (ICANON | ECHO)) == 0;
            if (bRaw == bKeyMode)
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

termios Settings(int fd)
{
    termios settings{};
    tcgetattr(fd, &settings);
    return settings;
}

TEST(ConsoleTerminalTest, KeysWithoutEchoLinesWithEchoRestoredAtExit)
{
    CChildProcess probe(QUILLON_CONSOLE_PROBE_PATH, {"kpw"}, {}, CChildProcess::Console::Terminal);
    ASSERT_TRUE(probe.Started());
    const termios& original = probe.TerminalSettings();
    ASSERT_NE(original.c_lflag & ICANON, 0u);
    ASSERT_NE(original.c_lflag & ECHO, 0u);

    ASSERT_TRUE(probe.WaitUntilReadingInput());
    ASSERT_TRUE(WaitForKeyMode(probe.TerminalFd(), true));
    ASSERT_TRUE(probe.Write("x"));
    // The key is taken at once, without a line end. Once the prompt shows, the terminal is back
    // in line mode, so what the user types right away is echoed.
    ASSERT_TRUE(probe.WaitForOutputContaining("prompt> "));
    EXPECT_EQ(Settings(probe.TerminalFd()).c_lflag, original.c_lflag);
    ASSERT_TRUE(probe.Write("abc\n"));
    EXPECT_EQ(probe.ExitCode(), 0);

    termios after = Settings(probe.TerminalFd());
    EXPECT_EQ(after.c_lflag, original.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], original.c_cc[VMIN]);
    // The terminal turns line ends into CR LF.
    EXPECT_EQ(probe.Output(), "k:120\r\nprompt> abc\r\nw:1:abc\r\n");
}

class ConsoleSignalTest : public ::testing::TestWithParam<int>
{
};

// A program ended by a signal while it waits for a key leaves the terminal as it found it, and
// still ends by that signal.
TEST_P(ConsoleSignalTest, RestoresTheTerminal)
{
    CChildProcess probe(QUILLON_CONSOLE_PROBE_PATH, {"k"}, {}, CChildProcess::Console::Terminal);
    ASSERT_TRUE(probe.Started());
    const termios& original = probe.TerminalSettings();
    ASSERT_TRUE(probe.WaitUntilReadingInput());
    ASSERT_TRUE(WaitForKeyMode(probe.TerminalFd(), true));

    ASSERT_EQ(kill(probe.Pid(), GetParam()), 0);
    auto status = probe.WaitForExit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), GetParam());
    EXPECT_EQ(Settings(probe.TerminalFd()).c_lflag, original.c_lflag);
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info)
                         { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST(ConsoleTickTest, ReachedAcrossTheWrap)
{
    struct
    {
        uint32_t nNow;
        uint32_t nDue;
        int bReached;
    } cases[] = {
        {1000, 1000, 1},
        {999, 1000, 0},
        {6000, 1000, 1},
        {0xFFFFFFF0u, 0xFFFFFFF0u + 5000u, 0}, // due lies past the wrap
        {0x00001378u, 0xFFFFFFF0u + 5000u, 1},
        {0x00000010u, 0xFFFFFFF0u, 1}, // now has wrapped, due has not
        {0xFFFFFFF0u, 0x00000010u, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TickReached(c.nNow, c.nDue) != 0, c.bReached != 0) << c.nNow << " vs " << c.nDue;
}

} // namespace
