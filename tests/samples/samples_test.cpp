// Both sample clients end to end: each program runs as a child process, driven through its
// standard input, against the test decoder on loopback; the tests check what it prints, the
// commands the decoder received and the log files it wrote.
#include "samples/childprocess.h"
#include "support/netutil.h"
#include "support/testdecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace
{

using qtest::CTestDecoder;
using qtest::DecoderOptions;
using samples_test::CChildProcess;
using samples_test::CTempFolder;

// Selects which sample executable a test runs and which output rules its expectations follow:
// QuillonCTest adds a line feed to each printed text, and QuillonCPPTest writes CR LF into its log
// files.
enum class Program
{
    C,
    Cpp,
};

// Gives the name suffix of each parameterized test; both names are plain letters, as test names
// require.
std::string ProgramName(Program program)
{
    return program == Program::C ? "QuillonCTest" : "QuillonCPPTest";
}

// The dialogue, as the user sees it.
const std::string kKeyTable =
    "\nDescription of what keystroke has what effect in the program\n\n"
    "m,M : gets the metadata for all codes\n"
    "s,S : measures the sample rate of fft messages\n"
    "      stop the programm by pressing any key\n"
    "f,F : sets the fec-a code\n      stop the programm by pressing any key\n"
    "b,B : sets the hf-bitstream-analysis code\n"
    "      stop the programm by pressing any key\n"
    "l,L : just connect to a card and listen\n      stop the programm by pressing any key\n";
// The prompts that follow the key table, in the order the program shows them: IP first, then port,
// then the input prompt only for scenarios that ask for an input.
const std::string kIpPrompt = "\nConnect To IP: ";
const std::string kPortPrompt = "\n\nDefault Ports:\nBremlow :33134\nCassiter :33234\nDunmark:33244\n"
                                "Elvarra:33254\nFennick:33274\nGorsley:33284\nConnect To Port: ";
// QuillonCTest lists the inputs of three port groups only, so its input prompt is shorter than
// QuillonCPPTest's.
const std::string kInputPromptC =
    "\n\nPossible Inputs:\n Bremlow:\n  1 => AF\n Cassiter:\n  1 => AFIF#1\n"
    "  2 => AFIF#2\n  3 => AFIF#3\n Dunmark:\n  1 => AF(LEFT)\n  2 => AF(RIGHT)\n"
    "  3 => AF(LEFT+RIGHT)\nInput: ";
const std::string kInputPromptCpp =
    "\n\nPossible Inputs:\n Bremlow:\n  1 => AF\n Cassiter:\n  1 => AFIF#1\n"
    "  2 => AFIF#2\n  3 => AFIF#3\n Dunmark:\n  1 => AF(LEFT)\n  2 => AF(RIGHT)\n"
    "  3 => AF(LEFT+RIGHT)\n Elvarra:\n  1 => AF#1\n  2 => IF70#1a\n  3 => IF70#1b\n"
    " Fennick:\n  1 => AF#1\n  2 => IF70#1a\n  3 => IF70#1b\n Gorsley:\n"
    "  1 => AF#1\n  2 => IF70#1\n  3 => AF#2\nInput: ";

// The commands, with their byte counts.
const std::string kAttachCard = "<Message version=\"1.0\">\n<Command>\n<Connect>\n<Card "
                                "number=\"1\"/>\n</Connect>\n</Command>\n</Message>\n";
// Sent by both programs in most scenarios; QuillonCTest sends kAllTextIndicatorsOff instead when
// listening and in the f scenario.
const std::string kIndicatorsOff =
    "<Message version=\"1.0\">\n<Command>\n<Set><Configuration "
    "information-indicators-interval-per-minute=\"0\"/></Set></Command>\n</Message>\n";
const std::string kAllTextIndicatorsOff =
    "<Message version=\"1.0\">\n<Command>\n<Set><Configuration text-data-format=\"all\" "
    "information-indicators-interval-per-minute=\"0\"/></Set></Command>\n</Message>\n";
const std::string kCodeListRequest = "<Message version=\"1.0\">\n<Command>\n<Get item=\"metadata\" "
                                     "information=\"code-list\"/></Command>\n</Message>\n";

// The rate text goes in verbatim, so each extra digit adds a byte: "0" gives 111 bytes and "20"
// gives 112, as ByteCounts checks.
std::string FftInterval(const std::string& strRate)
{
    return "<Message version=\"1.0\">\n<Command>\n<Set><Configuration fft-interval-per-second=\"" + strRate +
           "\"/></Set></Command>\n</Message>\n";
}

// Replaces the first "inp1" with the given input, e.g. 3 gives "inp3". The text must contain
// "inp1": otherwise find returns npos and replace throws std::out_of_range. A one-digit input
// keeps the byte count unchanged.
std::string ForInput(std::string strText, int nInput)
{
    strText.replace(strText.find("inp1"), 4, "inp" + std::to_string(nInput));
    return strText;
}

std::string FftAnalysis(int nInput)
{
    return ForInput("<Message version=\"1.0\">\n<Command>\n<Set><ParameterList><Parameter name=\"code\" "
                    "value=\"hf-analysis-fft\"/><Parameter name=\"modulation\" value=\"fft\"/><Parameter "
                    "name=\"input\" value=\"inp1\"/><Parameter name=\"offset\" "
                    "value=\"0\"/></ParameterList></Set></Command>\n</Message>\n",
                    nInput);
}

std::string FecA(int nInput)
{
    return ForInput("<Message version=\"1.0\">\n<Command>\n<Set><ParameterList><Parameter name=\"code\" "
                    "value=\"fec-a\"/><Parameter name=\"alphabet\" value=\"ita2-latin\"/><Parameter "
                    "name=\"auto-mode\" value=\"on\"/><Parameter name=\"input\" value=\"inp1\"/><Parameter "
                    "name=\"offset\" value=\"0\"/></ParameterList></Set></Command>\n</Message>\n",
                    nInput);
}

std::string Bitstream(int nInput)
{
    return ForInput(
        "<Message version=\"1.0\">\n<Command>\n<Set><ParameterList><Parameter name=\"code\" "
        "value=\"hf-analysis-bit-stream\"/><Parameter name=\"modulation\" value=\"ms\"/><Parameter "
        "name=\"bandwidth\" value=\"2800\"/><Parameter name=\"auto-mode\" value=\"on\"/><Parameter "
        "name=\"input\" value=\"inp1\"/><Parameter name=\"offset\" "
        "value=\"0\"/></ParameterList></Set></Command>\n</Message>\n",
        nInput);
}

std::string CodeRequest(const std::string& strName)
{
    return "<Message version=\"1.0\">\n<Command>\n<Get item=\"metadata\" information=\"code\" "
           "additional-information=\"" +
           strName + "\"/></Command>\n</Message>\n";
}

// Pins each command's length, so a change to a template shows up here rather than as a mismatch in
// the end-to-end tests. CodeRequest("") is 123 bytes, so a request for a name is 123 plus the
// name's length.
TEST(SampleCommandsTest, ByteCounts)
{
    EXPECT_EQ(kAttachCard.size(), 96u);
    EXPECT_EQ(kIndicatorsOff.size(), 130u);
    EXPECT_EQ(kAllTextIndicatorsOff.size(), 153u);
    EXPECT_EQ(FftInterval("0").size(), 111u);
    EXPECT_EQ(FftInterval("20").size(), 112u);
    EXPECT_EQ(FftAnalysis(2).size(), 262u);
    EXPECT_EQ(FecA(3).size(), 297u);
    EXPECT_EQ(Bitstream(1).size(), 350u);
    EXPECT_EQ(kCodeListRequest.size(), 102u);
    EXPECT_EQ(CodeRequest("").size(), 123u);
}

// What one output of the program looks like: QuillonCTest adds a line feed to every text.
std::string Out(Program program, const std::string& strText)
{
    // For QuillonCTest, "Connected\n" is expected as "Connected\n\n"; for QuillonCPPTest the text
    // is unchanged.
    return program == Program::C ? strText + "\n" : strText;
}

std::string Unhandled(Program program, const std::string& strMessage)
{
    // A message the program does not handle is printed after "Receive:\n" with one more line feed
    // after it, plus QuillonCTest's own line feed from Out.
    return Out(program, "Receive:\n" + strMessage + "\n");
}

// The file content for a reply: QuillonCPPTest writes CR LF for each LF.
std::string FileContent(Program program, const std::string& strReply)
{
    // QuillonCTest's files hold the reply byte for byte.
    if (program == Program::C)
        return strReply;
    std::string strOut;
    // Each LF becomes CR LF, e.g. "a\nb\n" gives "a\r\nb\r\n". A CR already in the reply is kept,
    // so "\r\n" would become "\r\r\n".
    for (char c : strReply)
    {
        if (c == '\n')
            strOut += '\r';
        strOut += c;
    }
    return strOut;
}

std::string DialogueHead(Program program, bool bInput)
{
    // Everything printed before the program connects. bInput is true only for the scenarios that
    // ask for an input (s, f and b), not for m or l.
    std::string strHead = kKeyTable + kIpPrompt + kPortPrompt;
    if (bInput)
        strHead += program == Program::C ? kInputPromptC : kInputPromptCpp;
    return strHead;
}

// Keeps only the bodies, in the order the decoder received them, so they compare directly with the
// expected command lists.
std::vector<std::string> XmlBodies(const CTestDecoder& decoder)
{
    std::vector<std::string> bodies;
    for (const auto& message : decoder.XmlMessages())
        bodies.push_back(message.strBody);
    return bodies;
}

// One run of a sample with a log folder of its own.
struct CSampleRun
{
    // Members are built in declaration order (program, logs, child), so logs.Path() already exists
    // when the child's environment is built. Destruction runs in reverse: the child is stopped
    // before its log folder is removed.
    explicit CSampleRun(Program program)
        : program(program), child(program == Program::C ? QUILLON_CTEST_PATH : QUILLON_CPPTEST_PATH, {},
                                  {"QUILLON_SAMPLE_LOG_DIR=" + logs.Path()})
    {
    }

    Program program;
    // Must stay declared before child, since the child's constructor reads logs.Path().
    CTempFolder logs;
    CChildProcess child;
};

std::string Dialogue(char cKey, uint16_t nPort, const std::string& strInput = "")
{
    std::string strText = std::string(1, cKey) + "127.0.0.1\n" + std::to_string(nPort) + "\n";
    if (!strInput.empty())
        strText += strInput + "\n";
    return strText;
}

class SampleTest : public ::testing::TestWithParam<Program>
{
};

std::string ProgramParamName(const ::testing::TestParamInfo<Program>& info)
{
    return ProgramName(info.param);
}

// Each SampleTest runs once for each program.
INSTANTIATE_TEST_SUITE_P(Programs, SampleTest, ::testing::Values(Program::C, Program::Cpp), ProgramParamName);

TEST_P(SampleTest, MetadataRequestsEachStoredNameAndWritesTheReplies)
{
    const Program program = GetParam();
    // The prefixes give lengths of 4+59 = 63, 4+60 = 64 and 5+95 = 100 characters, on both sides
    // of QuillonCTest's 63-character limit.
    const std::string strName63 = "n63-" + std::string(59, 'x');
    const std::string strName64 = "n64-" + std::string(60, 'y');
    const std::string strName100 = "n100-" + std::string(95, 'z');
    const std::vector<std::string> names = {"alpha",   "bad:name", "..",   strName63,
                                            strName64, strName100, "omega"};
    // QuillonCTest keeps names of up to 63 characters and skips longer ones; QuillonCPPTest keeps
    // every name whole.
    std::vector<std::string> requested = {"alpha", "bad:name", "..", strName63, "omega"};
    // QuillonCPPTest requests all seven names, the 64- and 100-character ones included.
    if (program == Program::Cpp)
        requested = names;

    DecoderOptions options;
    options.script.codeNames = names;
    CTestDecoder decoder(options);
    CSampleRun run(program);
    ASSERT_TRUE(run.child.Started());
    ASSERT_TRUE(run.child.Write(Dialogue('m', decoder.Port())));
    // Sixty seconds, since every stored name costs a round trip; on failure the output is shown.
    ASSERT_EQ(run.child.ExitCode(std::chrono::seconds(60)), 0) << run.child.Output();

    std::vector<std::string> expectedCommands = {kCodeListRequest};
    std::string strExpected = DialogueHead(program, false) + Out(program, "Connected\n") +
                              Out(program, "\nreceived metadata: code-list\n");
    std::vector<std::string> expectedFiles = {"code-list.txt"};
    for (const auto& strName : requested)
    {
        expectedCommands.push_back(CodeRequest(strName));
        // "bad:name" and ".." are still requested but get no file; the printed path for them is
        // empty.
        bool bFile = strName != "bad:name" && strName != "..";
        std::string strPath = bFile ? run.logs.Path() + strName + ".txt" : "";
        if (bFile)
            expectedFiles.push_back(strName + ".txt");
        // QuillonCTest prints the heading, the path and the line end as separate texts, each
        // followed by a line feed; QuillonCPPTest prints the line in one piece.
        if (program == Program::C)
            strExpected += Out(program, "\nreceived metadata: code => ") +
                           (bFile ? Out(program, strPath) : "") + Out(program, "\n");
        else
            strExpected += "\nreceived metadata: code => " + strPath + "\n";
    }
    strExpected += Out(program, "Disconnected\n");

    EXPECT_EQ(run.child.Output(), strExpected);
    EXPECT_EQ(run.child.Errors(), "");
    EXPECT_EQ(XmlBodies(decoder), expectedCommands);
    // Files() gives names sorted, so the expected list is sorted before comparing.
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(run.logs.Files(), expectedFiles);
    EXPECT_EQ(run.logs.Read("code-list.txt"), FileContent(program, qtest::CodeListReply(names)));
    for (const auto& strFile : expectedFiles)
    {
        if (strFile == "code-list.txt")
            continue;
        // Strips the 4-character ".txt" to get back the name the reply was made for.
        std::string strName = strFile.substr(0, strFile.size() - 4);
        EXPECT_EQ(run.logs.Read(strFile), FileContent(program, qtest::CodeReply(strName))) << strFile;
    }
}

TEST_P(SampleTest, MetadataStoresAtMost400Names)
{
    const Program program = GetParam();
    DecoderOptions options;
    // One name past the limit of 400 the test name states.
    options.script.nCodeCount = 401;
    CTestDecoder decoder(options);
    const std::vector<std::string> names = qtest::CodeNames(options.script);
    ASSERT_EQ(names.size(), 401u);

    CSampleRun run(program);
    ASSERT_TRUE(run.child.Started());
    ASSERT_TRUE(run.child.Write(Dialogue('m', decoder.Port())));
    // 120 seconds for 401 round trips.
    ASSERT_EQ(run.child.ExitCode(std::chrono::seconds(120)), 0);

    std::vector<std::string> expectedCommands = {kCodeListRequest};
    // Only the first 400 names are requested, in the order of the list.
    for (size_t i = 0; i < 400; ++i)
        expectedCommands.push_back(CodeRequest(names[i]));
    EXPECT_EQ(XmlBodies(decoder), expectedCommands);
    // The list file still holds the whole reply.
    EXPECT_EQ(run.logs.Read("code-list.txt"), FileContent(program, qtest::CodeListReply(names)));
    // code-list.txt plus one file for each of the 400 requested names.
    EXPECT_EQ(run.logs.Files().size(), 401u);
    // The 401st name gets no file, so Read gives an empty optional.
    EXPECT_FALSE(run.logs.Read(names[400] + ".txt"));
    EXPECT_EQ(run.child.Errors(), "");
}

TEST_P(SampleTest, MetadataWithAnEmptyListRequestsNothing)
{
    const Program program = GetParam();
    DecoderOptions options;
    options.script.nCodeCount = 0;
    CTestDecoder decoder(options);
    CSampleRun run(program);
    ASSERT_TRUE(run.child.Started());
    // Upper-case M selects the metadata scenario just as m does.
    ASSERT_TRUE(run.child.Write(Dialogue('M', decoder.Port())));
    ASSERT_EQ(run.child.ExitCode(std::chrono::seconds(60)), 0);

    EXPECT_EQ(run.child.Output(), DialogueHead(program, false) + Out(program, "Connected\n") +
                                      Out(program, "\nreceived metadata: code-list\n") +
                                      Out(program, "Disconnected\n"));
    EXPECT_EQ(XmlBodies(decoder), std::vector<std::string>{kCodeListRequest});
    EXPECT_EQ(run.logs.Files(), std::vector<std::string>{"code-list.txt"});
}

// Listening: unknown menu keys are dropped without a word, replies are printed, the first code
// list that comes is handled and a second one printed, and a message longer than any print
// buffer comes out whole.
TEST_P(SampleTest, ListenPrintsWhatItDoesNotHandle)
{
    const Program program = GetParam();
    CTestDecoder decoder;
    CSampleRun run(program);
    ASSERT_TRUE(run.child.Started());
    // None of these leading keys is in the key table, q included, so all of them are dropped
    // before L starts listening.
    ASSERT_TRUE(run.child.Write("xZ9?\x1b q" + Dialogue('L', decoder.Port())));
    // In listen mode QuillonCTest asks for all text data while QuillonCPPTest only turns the
    // indicators off.
    const std::string& strSecond = program == Program::C ? kAllTextIndicatorsOff : kIndicatorsOff;
    // Waiting for the second command ensures the set-up is done before the decoder sends its own
    // messages.
    ASSERT_TRUE(decoder.WaitForXml(strSecond));

    // 150000 'i' characters; it is sent first, so the expected output checks that it is printed
    // whole and in order.
    const std::string strBig =
        "<Message version=\"1.0\">\n<Info>" + std::string(150000, 'i') + "</Info>\n</Message>\n";
    const std::string strListA = qtest::CodeListReply({"first"});
    const std::string strListB = qtest::CodeListReply({"second"});
    ASSERT_TRUE(decoder.SendXml(strBig));
    // The first code list is handled (stored in code-list.txt); the second is printed as
    // unhandled.
    ASSERT_TRUE(decoder.SendXml(strListA));
    ASSERT_TRUE(decoder.SendXml(strListB));
    // "second" appears only in strListB, so once it is printed all three messages have been
    // handled and the key can end listening.
    ASSERT_TRUE(run.child.WaitForOutputContaining("second"));
    // Any key ends listening here.
    ASSERT_TRUE(run.child.Write("q"));
    ASSERT_EQ(run.child.ExitCode(), 0);

    EXPECT_EQ(run.child.Output(), DialogueHead(program, false) + Out(program, "Connected\n") +
                                      Unhandled(program, qtest::AckReply(qtest::XmlCommand::AttachCard)) +
                                      Unhandled(program, qtest::AckReply(qtest::XmlCommand::Configure)) +
                                      Unhandled(program, strBig) +
                                      Out(program, "\nreceived metadata: code-list\n") +
                                      Unhandled(program, strListB) + Out(program, "Disconnected\n"));
    // Listening sends only the attach and configuration commands, no code set-up.
    EXPECT_EQ(XmlBodies(decoder), (std::vector<std::string>{kAttachCard, strSecond}));
    EXPECT_EQ(run.logs.Files(), std::vector<std::string>{"code-list.txt"});
    // The file holds the first list only; the second does not overwrite it.
    EXPECT_EQ(run.logs.Read("code-list.txt"), FileContent(program, strListA));
    EXPECT_EQ(run.child.Errors(), "");
}

TEST_P(SampleTest, EndOfInputAtTheMenuEndsTheProgram)
{
    CSampleRun run(GetParam());
    ASSERT_TRUE(run.child.Started());
    ASSERT_TRUE(run.child.Write("xyz"));
    // With the input ended, the wait for a menu key finds no key, so the program ends with only
    // the key table printed.
    run.child.CloseInput();
    EXPECT_EQ(run.child.ExitCode(), 0);
    EXPECT_EQ(run.child.Output(), kKeyTable);
}

// The library never reports on a port that is no number, so the program does not wait for it.
TEST_P(SampleTest, PortThatIsNoNumberEndsWithExitCode2)
{
    const Program program = GetParam();
    CSampleRun run(program);
    ASSERT_TRUE(run.child.Started());
    // "none" is the port; the following "1" answers the input prompt, which the expected output
    // shows is still printed before the program gives up.
    ASSERT_TRUE(run.child.Write("f127.0.0.1\nnone\n1\n"));
    EXPECT_EQ(run.child.ExitCode(), 2);
    EXPECT_EQ(run.child.Output(), DialogueHead(program, true));
    // Only the presence of the message in standard error is checked, not its full text.
    EXPECT_NE(run.child.Errors().find("No port number"), std::string::npos);
}

// Ten refused connects with pauses of 5 s between them: the test takes about 50 s.
TEST_P(SampleTest, UnreachableDecoderTimesOutWithExitCode2)
{
    const Program program = GetParam();
    uint16_t nPort = 0;
    // RefusingLoopback fills in nPort; the port is used only after Valid() confirms the setup
    // worked.
    qtest::CFd refusing = qtest::RefusingLoopback(nPort);
    ASSERT_TRUE(refusing.Valid());
    CSampleRun run(program);
    ASSERT_TRUE(run.child.Started());
    ASSERT_TRUE(run.child.Write(Dialogue('l', nPort)));
    // A bound of 150 seconds leaves room for the roughly 50 seconds of retries.
    EXPECT_EQ(run.child.ExitCode(std::chrono::seconds(150)), 2);
    EXPECT_EQ(run.child.Output(), DialogueHead(program, false) + Out(program, "Timeout\n"));
    EXPECT_EQ(run.child.Errors(), "");
}

// Scenarios s, f and b for each input: the commands the decoder receives, in order.
struct CodeScenario
{
    Program program;
    char cKey;
    int nInput;
};

// Maps a scenario to its three commands, e.g. {Cpp, 'f', 3} gives attach, indicators-off, then
// FecA(3); {C, 'f', 3} gives the all-text variant second.
std::vector<std::string> ExpectedCommands(const CodeScenario& s)
{
    // QuillonCPPTest sends the indicators-off command where QuillonCTest sends all text data.
    const std::string& strSecond =
        s.program == Program::C && s.cKey == 'f' ? kAllTextIndicatorsOff : kIndicatorsOff;
    // s gives the FFT analysis, f the fec-a code, and any other key (b here) the bit-stream
    // analysis.
    std::string strThird = s.cKey == 's'   ? FftAnalysis(s.nInput)
                           : s.cKey == 'f' ? FecA(s.nInput)
                                           : Bitstream(s.nInput);
    return {kAttachCard, strSecond, strThird};
}

class CodeScenarioTest : public ::testing::TestWithParam<CodeScenario>
{
};

TEST_P(CodeScenarioTest, SendsTheSetUpForTheInputThenWaitsForAKey)
{
    const CodeScenario& s = GetParam();
    CTestDecoder decoder;
    CSampleRun run(s.program);
    ASSERT_TRUE(run.child.Started());
    ASSERT_TRUE(run.child.Write(Dialogue(s.cKey, decoder.Port(), std::to_string(s.nInput))));
    const std::vector<std::string> expected = ExpectedCommands(s);
    // The last command arrives last, so after this wait the decoder holds all three.
    ASSERT_TRUE(decoder.WaitForXml(expected.back()));
    // The three acknowledgements are out before the key ends the scenario.
    ASSERT_TRUE(run.child.WaitForOutput(
        [](const std::string& strOutput)
        {
            size_t nCount = 0;
            // Counts the occurrences of "Receive:\n", moving one past each match so the same one
            // is not counted again.
            for (size_t nPos = 0; (nPos = strOutput.find("Receive:\n", nPos)) != std::string::npos; ++nPos)
                ++nCount;
            return nCount >= 3;
        }));
    // Any key ends the scenario once the three acknowledgements are printed.
    ASSERT_TRUE(run.child.Write("q"));
    ASSERT_EQ(run.child.ExitCode(), 0);

    EXPECT_EQ(XmlBodies(decoder), expected);
    EXPECT_EQ(run.child.Errors(), "");
    if (s.cKey != 's') // with FFT data the rate reports depend on timing
    {
        // The second acknowledgement is for Configure in both programs, whichever configuration
        // command was sent.
        qtest::XmlCommand second = qtest::XmlCommand::Configure;
        EXPECT_EQ(run.child.Output(),
                  DialogueHead(s.program, true) + Out(s.program, "Connected\n") +
                      Unhandled(s.program, qtest::AckReply(qtest::XmlCommand::AttachCard)) +
                      Unhandled(s.program, qtest::AckReply(second)) +
                      Unhandled(s.program, qtest::AckReply(qtest::XmlCommand::SetCode)) +
                      Out(s.program, "Disconnected\n"));
    }
}

// 2 programs × 3 keys × 3 inputs give 18 scenarios.
std::vector<CodeScenario> AllCodeScenarios()
{
    std::vector<CodeScenario> all;
    for (Program program : {Program::C, Program::Cpp})
        for (char cKey : {'s', 'f', 'b'})
            for (int nInput = 1; nInput <= 3; ++nInput)
                all.push_back({program, cKey, nInput});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CodeScenarioTest, ::testing::ValuesIn(AllCodeScenarios()),
                         [](const ::testing::TestParamInfo<CodeScenario>& info)
                         {
                             // Gives names such as "QuillonCTest_f_input2".
                             return ProgramName(info.param.program) + "_" + info.param.cKey + "_input" +
                                    std::to_string(info.param.nInput);
                         });

// An input other than 1 to 3 connects, sends nothing, disconnects and ends normally.
struct BadInput
{
    Program program;
    char cKey;
    const char* strInput;
};

class BadInputTest : public ::testing::TestWithParam<BadInput>
{
};

TEST_P(BadInputTest, SendsNothing)
{
    const BadInput& b = GetParam();
    CTestDecoder decoder;
    CSampleRun run(b.program);
    ASSERT_TRUE(run.child.Started());
    // The input line is 0, 4 or a word, all outside 1 to 3.
    ASSERT_TRUE(run.child.Write(Dialogue(b.cKey, decoder.Port(), b.strInput)));
    ASSERT_EQ(run.child.ExitCode(), 0);

    // The program disconnects from its connected notification, which may come while the
    // handshake's last message is still queued, and a message still queued at a stop is not sent:
    // so the decoder is sure to have seen the log-on request only. Once it has seen the client go,
    // it holds everything the program sent.
    ASSERT_TRUE(decoder.WaitForClientGone());
    // A single connection with a single log-on request: the program did not reconnect or retry.
    EXPECT_EQ(decoder.ConnectionCount(), 1u);
    EXPECT_EQ(decoder.LastConnection().nConnectRequests, 1u);
    // No command gets through, though the program connected.
    EXPECT_EQ(XmlBodies(decoder), std::vector<std::string>{});
    EXPECT_EQ(run.child.Output(), DialogueHead(b.program, true) + Out(b.program, "Connected\n") +
                                      Out(b.program, "Disconnected\n"));
}

// Each program gets a number below the range, one above it, and a word, each paired with a
// different scenario key.
std::vector<BadInput> AllBadInputs()
{
    std::vector<BadInput> all;
    for (Program program : {Program::C, Program::Cpp})
    {
        all.push_back({program, 's', "0"});
        all.push_back({program, 'f', "4"});
        all.push_back({program, 'b', "word"});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadInputTest, ::testing::ValuesIn(AllBadInputs()),
                         [](const ::testing::TestParamInfo<BadInput>& info) {
                             // Gives names such as "QuillonCPPTest_b_word"; the inputs are only
                             // letters and digits, as test names require.
                             return ProgramName(info.param.program) + "_" + info.param.cKey + "_" +
                                    info.param.strInput;
                         });

// The rate reports in the output: texts[0], a rate, texts[1], a rate ... Each rate reads as
// digits, a point and two digits. Gives the rates of each complete report.
std::vector<std::vector<double>> Reports(const std::string& strOutput, const std::vector<std::string>& texts)
{
    // Gives false past the end of the output, so a report cut off at the end never reads beyond
    // it.
    auto isDigit = [&](size_t nPos)
    { return nPos < strOutput.size() && std::isdigit(static_cast<unsigned char>(strOutput[nPos])); };
    std::vector<std::vector<double>> reports;
    // Each occurrence of texts[0] starts a candidate report; searching again from nStart+1 finds
    // the next one.
    for (size_t nStart = strOutput.find(texts[0]); nStart != std::string::npos;
         nStart = strOutput.find(texts[0], nStart + 1))
    {
        size_t nPos = nStart + texts[0].size();
        std::vector<double> rates;
        bool bComplete = true;
        for (size_t i = 1; i < texts.size() && bComplete; ++i)
        {
            size_t nDigits = 0;
            while (isDigit(nPos + nDigits))
                ++nDigits;
            // A rate must be at least one digit, a point, exactly two digits, then texts[i]. With
            // the texts {"FFT samples: ", " per second\n"}, "FFT samples: 19.85 per second\n"
            // gives 19.85. A report still being printed fails here and is not counted.
            bComplete = nDigits > 0 && strOutput.compare(nPos + nDigits, 1, ".") == 0 &&
                        isDigit(nPos + nDigits + 1) && isDigit(nPos + nDigits + 2) &&
                        strOutput.compare(nPos + nDigits + 3, texts[i].size(), texts[i]) == 0;
            if (bComplete)
                rates.push_back(std::stod(strOutput.substr(nPos, nDigits + 3)));
            // Moves past the rate and its text; if a check failed, the loop ends anyway, so the
            // position no longer matters.
            nPos += nDigits + 3 + texts[i].size();
        }
        if (bComplete)
            reports.push_back(rates);
    }
    return reports;
}

// The decoder sends 20 FFT messages per second; scheduling on a loaded machine may slow it a little.
void ExpectRatesNear20(const std::vector<std::vector<double>>& reports)
{
    // Every rate of every complete report must lie strictly between 16 and 24.
    for (const auto& rates : reports)
        for (double fRate : rates)
        {
            EXPECT_GT(fRate, 16.0);
            EXPECT_LT(fRate, 24.0);
        }
}

TEST(SampleFftTest, QuillonCTestReportsRatesAndSendsTheIntervalKeys)
{
    CTestDecoder decoder;
    CSampleRun run(Program::C);
    ASSERT_TRUE(run.child.Started());
    // Upper-case S with input 1.
    ASSERT_TRUE(run.child.Write(Dialogue('S', decoder.Port(), "1")));
    ASSERT_TRUE(decoder.WaitForXml(FftAnalysis(1)));

    // Each QuillonCTest report holds two rates: overall and for the last period.
    const std::vector<std::string> report = {
        "FFT samples over all: ", " per second\nFFT samples last periode: ", " per second\n\n\n"};
    // Waits for two complete reports within 60 seconds.
    ASSERT_TRUE(run.child.WaitForOutput([&](const std::string& s) { return Reports(s, report).size() >= 2; },
                                        std::chrono::seconds(60)));
    ExpectRatesNear20(Reports(run.child.Output(), report));

    // Keys 0, 1 and 2 set the interval and keep the scenario going; each is typed when the
    // program waits for it, since a key that comes early ends the scenario.
    const std::vector<std::pair<char, std::string>> keys = {{'0', "0"}, {'1', "1"}, {'2', "20"}};
    // Key 2 maps to a rate of 20, not 2; keys 0 and 1 give their own digit.
    for (const auto& [cKey, strRate] : keys)
    {
        ASSERT_TRUE(run.child.WaitUntilReadingInput());
        ASSERT_TRUE(run.child.Write(std::string(1, cKey)));
        ASSERT_TRUE(decoder.WaitForXml(FftInterval(strRate)));
    }
    // A key outside 0 to 2 ends the scenario.
    ASSERT_TRUE(run.child.WaitUntilReadingInput());
    ASSERT_TRUE(run.child.Write("x"));
    ASSERT_EQ(run.child.ExitCode(), 0);

    EXPECT_EQ(XmlBodies(decoder),
              (std::vector<std::string>{kAttachCard, kIndicatorsOff, FftAnalysis(1), FftInterval("0"),
                                        FftInterval("1"), FftInterval("20")}));
    // Only the first FFT message of the run is kept.
    EXPECT_EQ(run.logs.Files(), std::vector<std::string>{"fft.msg.txt"});
    // The kept message is the first one the decoder sent for input 1.
    EXPECT_EQ(run.logs.Read("fft.msg.txt"), qtest::FftMessage(1, "inp1"));
    EXPECT_EQ(run.child.Errors(), "");
}

TEST(SampleFftTest, QuillonCPPTestReportsTheOverallRateAndAnyKeyEnds)
{
    CTestDecoder decoder;
    CSampleRun run(Program::Cpp);
    ASSERT_TRUE(run.child.Started());
    // Lower-case s with input 2, so the analysis command names inp2.
    ASSERT_TRUE(run.child.Write(Dialogue('s', decoder.Port(), "2")));
    ASSERT_TRUE(decoder.WaitForXml(FftAnalysis(2)));

    const std::vector<std::string> report = {"FFT samples: ", " per second\n"};
    ASSERT_TRUE(run.child.WaitForOutput([&](const std::string& s) { return Reports(s, report).size() >= 2; },
                                        std::chrono::seconds(60)));
    ExpectRatesNear20(Reports(run.child.Output(), report));

    // For QuillonCPPTest, 0 is just any key: it ends the scenario and sends no interval command.
    ASSERT_TRUE(run.child.Write("0"));
    ASSERT_EQ(run.child.ExitCode(), 0);
    EXPECT_EQ(XmlBodies(decoder), (std::vector<std::string>{kAttachCard, kIndicatorsOff, FftAnalysis(2)}));
    // This scenario writes no log files.
    EXPECT_EQ(run.logs.Files(), std::vector<std::string>{});
    EXPECT_EQ(run.child.Errors(), "");
}

} // namespace
