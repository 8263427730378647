// quillon-test-decoder: the test decoder as a program, for the sample tests and the demo.
// Prints "listening on 127.0.0.1:PORT" as its first line and serves until SIGINT or SIGTERM, or
// until standard input ends when asked to.
#include "testdecoder.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

namespace
{

// Prints to standard error, which keeps standard output reserved for the listening line.
void Usage()
{
    std::fputs(
        "usage: quillon-test-decoder [options]\n"
        "  --port N             port on 127.0.0.1 (default 0: any free port)\n"
        "  --flags N            server flags: 0, 0x10 encrypt, 0x20 compress, 0x30 both, plus low bits\n"
        "  --password TEXT      key text to expect (default: the one the client sends)\n"
        "  --validation V       answer to the key proof: check, accept, refuse, two, empty\n"
        "  --codes N            names in the code list (default 12)\n"
        "  --fft-rate N         FFT messages per second once FFT analysis is set (default 20)\n"
        "  --mode M             handshake (default) or raw (frames only, no handshake)\n"
        "  --idle-every SEC     send an idle frame this often (default: never)\n"
        "  --exit-on-stdin-eof  stop when standard input ends\n"
        "  --verbose            log connections and messages to standard error\n",
        stderr);
}

// Base 0 accepts decimal, 0x-prefixed hex such as "0x30", and 0-prefixed octal. An empty string,
// trailing characters, or an out-of-range value make the parse fail.
bool ParseNumber(const char* text, unsigned long& n)
{
    char* pEnd = nullptr;
    errno = 0;
    n = std::strtoul(text, &pEnd, 0);
    return errno == 0 && pEnd != text && *pEnd == '\0';
}

} // namespace

int main(int argc, char** argv)
{
    qtest::DecoderOptions options;
    bool bExitOnEof = false;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        // The value is the next argument whenever there is one. Options that take a value consume
        // it by advancing i.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        // Exits the process with status 2 if the value is missing, cannot be parsed, or is above
        // nMax. On success it steps past the value.
        auto number = [&](unsigned long nMax)
        {
            if (!value || !ParseNumber(value, n) || n > nMax)
            {
                std::fprintf(stderr, "quillon-test-decoder: bad value for %s\n", arg.c_str());
                std::exit(2);
            }
            ++i;
        };
        if (arg == "--port")
        {
            number(65535);
            options.nPort = static_cast<uint16_t>(n);
        }
        else if (arg == "--flags")
        {
            number(0xFFFFFFFFul);
            options.nFlags = static_cast<uint32_t>(n);
        }
        else if (arg == "--codes")
        {
            number(1000000);
            options.script.nCodeCount = n;
        }
        else if (arg == "--fft-rate")
        {
            number(1000);
            options.script.nFftRate = static_cast<unsigned>(n);
        }
        else if (arg == "--idle-every")
        {
            number(86400);
            options.idleEvery = std::chrono::seconds(n);
        }
        else if (arg == "--password" && value)
        {
            options.password = value;
            ++i;
        }
        else if (arg == "--mode" && value &&
                 (std::strcmp(value, "handshake") == 0 || std::strcmp(value, "raw") == 0))
        {
            options.mode = std::strcmp(value, "raw") == 0 ? qtest::Mode::RawFrames : qtest::Mode::Handshake;
            ++i;
        }
        else if (arg == "--validation" && value)
        {
            std::string v = value;
            ++i;
            if (v == "check")
                options.validation = qtest::Validation::CheckProof;
            else if (v == "accept")
                options.validation = qtest::Validation::Accept;
            else if (v == "refuse")
                options.validation = qtest::Validation::Refuse;
            else if (v == "two")
                options.validation = qtest::Validation::Two;
            else if (v == "empty")
                options.validation = qtest::Validation::Empty;
            else
            {
                Usage();
                return 2;
            }
        }
        else if (arg == "--exit-on-stdin-eof")
            bExitOnEof = true;
        else if (arg == "--verbose")
        {
            // The static mutex is shared by every call to this logger, so lines logged from
            // different connection threads do not interleave.
            options.logger = [](const std::string& line)
            {
                static std::mutex s_mutex;
                std::lock_guard<std::mutex> lock(s_mutex);
                std::fprintf(stderr, "%s\n", line.c_str());
            };
        }
        else
        {
            // An unknown option prints usage. --help exits with status 0, and anything else exits
            // with status 2.
            Usage();
            return arg == "--help" ? 0 : 2;
        }
    }

    // The signals are taken through a descriptor, so every thread started below must block them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // While SIGPIPE is blocked, a write to a peer that has gone away cannot end the process. If
    // SIGPIPE is read from the descriptor below, it is ignored.
    sigaddset(&signals, SIGPIPE);
    // Must happen before the decoder is constructed so that threads it creates inherit the blocked
    // mask.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int nSignalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (nSignalFd < 0)
    {
        std::perror("quillon-test-decoder: signalfd");
        return 1;
    }

    qtest::CTestDecoder decoder(options);
    if (!decoder.IsListening())
    {
        std::fprintf(stderr, "quillon-test-decoder: cannot listen on 127.0.0.1:%u\n", options.nPort);
        return 1;
    }
    // With --port 0, Port() reports the port that was actually bound. Standard output is flushed
    // straight away so that a parent reading a pipe sees this line without waiting for the buffer
    // to fill.
    std::printf("listening on 127.0.0.1:%u\n", decoder.Port());
    std::fflush(stdout);

    for (;;)
    {
        // When stdin is not being watched, its slot gets descriptor -1, which poll ignores. The
        // one-second timeout only re-runs the loop.
        pollfd fds[2] = {{nSignalFd, POLLIN, 0}, {bExitOnEof ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
        {
            signalfd_siginfo info;
            // Only SIGINT or SIGTERM end the loop. A short read or SIGPIPE keeps serving.
            if (::read(nSignalFd, &info, sizeof(info)) == sizeof(info) && info.ssi_signo != SIGPIPE)
                break;
        }
        if (fds[1].revents)
        {
            char buf[256];
            // End of input, or a read error, stops the decoder. Any data that arrives is read and
            // discarded.
            if (::read(STDIN_FILENO, buf, sizeof(buf)) <= 0)
                break;
        }
    }
    ::close(nSignalFd);
    return 0;
}
