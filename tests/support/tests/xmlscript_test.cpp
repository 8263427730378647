/*
 * Drives CXmlScript with the sample clients' command texts. Each text must be classified as its
 * command and answered with exactly one reply of the right kind, and the code list must follow the
 * settings. A code request must echo its name, and the FFT stream must start and stop as the
 * analysis and interval commands say. The command strings are spelt out here, and their byte
 * lengths are pinned too.
 */
#include "xmlscript.h"

#include <gtest/gtest.h>

namespace qtest
{
namespace
{

// Counts the occurrences of what in text. A match may start inside the previous one, since the
// search moves on by one character.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t nPos = text.find(what); nPos != std::string::npos; nPos = text.find(what, nPos + 1))
        ++n;
    return n;
}

// Every command shares this prefix, so the byte counts below depend on it.
const std::string kHead = "<Message version=\"1.0\">\n<Command>\n";
const std::string kC1 = kHead + "<Connect>\n<Card number=\"1\"/>\n</Connect>\n</Command>\n</Message>\n";
const std::string kC2 =
    kHead +
    "<Set><Configuration information-indicators-interval-per-minute=\"0\"/></Set></Command>\n</Message>\n";
const std::string kC3 =
    kHead + "<Set><Configuration text-data-format=\"all\" information-indicators-interval-per-minute=\"0\"/>"
            "</Set></Command>\n</Message>\n";
std::string C4(const char* rate)
{
    return kHead + "<Set><Configuration fft-interval-per-second=\"" + rate +
           "\"/></Set></Command>\n</Message>\n";
}
const std::string kC5 =
    kHead + "<Set><ParameterList><Parameter name=\"code\" value=\"hf-analysis-fft\"/><Parameter "
            "name=\"modulation\" value=\"fft\"/><Parameter name=\"input\" value=\"inp2\"/><Parameter "
            "name=\"offset\" value=\"0\"/></ParameterList></Set></Command>\n</Message>\n";
const std::string kC6 =
    kHead + "<Set><ParameterList><Parameter name=\"code\" value=\"fec-a\"/><Parameter name=\"alphabet\" "
            "value=\"ita2-latin\"/><Parameter name=\"auto-mode\" value=\"on\"/><Parameter name=\"input\" "
            "value=\"inp1\"/><Parameter name=\"offset\" value=\"0\"/></ParameterList></Set></Command>\n"
            "</Message>\n";
const std::string kC7 =
    kHead + "<Set><ParameterList><Parameter name=\"code\" value=\"hf-analysis-bit-stream\"/><Parameter "
            "name=\"modulation\" value=\"ms\"/><Parameter name=\"bandwidth\" value=\"2800\"/><Parameter "
            "name=\"auto-mode\" value=\"on\"/><Parameter name=\"input\" value=\"inp1\"/><Parameter "
            "name=\"offset\" value=\"0\"/></ParameterList></Set></Command>\n</Message>\n";
const std::string kC8 = kHead + "<Get item=\"metadata\" information=\"code-list\"/></Command>\n</Message>\n";
std::string C9(const std::string& name)
{
    return kHead + "<Get item=\"metadata\" information=\"code\" additional-information=\"" + name +
           "\"/></Command>\n</Message>\n";
}

TEST(XmlScript, RecognisesTheSampleCommands)
{
    struct Case
    {
        std::string text;
        size_t nBytes;
        XmlCommand command;
    };
    // The lengths pin the sample texts, so an edited constant is noticed. C9 has 123 bytes around
    // its name, plus 5 for "fec-a". An element the script does not look for stays Unknown.
    const Case cases[] = {
        {kC1, 96, XmlCommand::AttachCard},
        {kC2, 130, XmlCommand::Configure},
        {kC3, 153, XmlCommand::Configure},
        {C4("0"), 111, XmlCommand::FftInterval},
        {C4("20"), 112, XmlCommand::FftInterval},
        {kC5, 262, XmlCommand::FftAnalysis},
        {kC6, 297, XmlCommand::SetCode},
        {kC7, 350, XmlCommand::SetCode},
        {kC8, 102, XmlCommand::CodeListRequest},
        {C9("fec-a"), 123 + 5, XmlCommand::CodeRequest},
        {"<Message><Error/></Message>", 27, XmlCommand::Unknown},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text.size(), c.nBytes);
        CXmlScript script;
        ScriptAnswer answer = script.Answer(c.text);
        EXPECT_EQ(answer.command, c.command);
        // Unknown texts get no reply; every recognised command gets exactly one.
        EXPECT_EQ(answer.replies.size(), c.command == XmlCommand::Unknown ? 0u : 1u);
        for (const std::string& reply : answer.replies)
        {
            // Acknowledgements must not look like any reply the samples handle themselves.
            bool bMeta = c.command == XmlCommand::CodeListRequest || c.command == XmlCommand::CodeRequest;
            // Only the two metadata requests may answer with a MetaData element.
            EXPECT_EQ(reply.find("<MetaData") != std::string::npos, bMeta);
            EXPECT_EQ(reply.find("type=\"FFT\""), std::string::npos);
        }
    }
}

TEST(XmlScript, CodeListAndCodeReplies)
{
    ScriptSettings settings;
    // With no names given, the first 12 names come from the known-code table. The rest are
    // numbered from their 1-based position, so the 401st is code-0401.
    settings.nCodeCount = 401;
    CXmlScript script(settings);
    std::string list = script.Answer(kC8).replies.at(0);
    EXPECT_NE(list.find("<MetaData info=\"code-list\">"), std::string::npos);
    EXPECT_EQ(Count(list, "<MDCode value=\""), 401u);
    EXPECT_NE(list.find("<MDCode value=\"code-0401\""), std::string::npos);

    // Given names replace the generated ones. script keeps the list it worked out at construction,
    // so a new script is needed to see them.
    settings.codeNames = {"only", "two"};
    std::string named = CXmlScript(settings).Answer(kC8).replies.at(0);
    EXPECT_EQ(Count(named, "<MDCode value=\""), 2u);
    EXPECT_NE(named.find("<MDCode value=\"two\""), std::string::npos);

    // The name goes back as it came, even one that reads like the code-list request.
    for (std::string name : {std::string("fec-a"), std::string("code-list"), std::string(100, 'n')})
    {
        // The name code-list puts information="code-list" inside
        // additional-information="code-list". It is answered as a code request only because that
        // branch is tested first.
        std::string reply = script.Answer(C9(name)).replies.at(0);
        EXPECT_NE(reply.find("<MetaData info=\"code\">"), std::string::npos) << name;
        EXPECT_EQ(Count(reply, "<MDCode value=\""), 1u);
        EXPECT_NE(reply.find("<MDCode value=\"" + name + "\""), std::string::npos) << name;
    }
}

TEST(XmlScript, FftStreamFollowsAnalysisAndIntervalCommands)
{
    CXmlScript script;
    // The default rate is 20, but no analysis is set, so nothing streams.
    EXPECT_FALSE(script.FftStreaming());
    script.Answer(C4("1"));
    EXPECT_FALSE(script.FftStreaming()); // no analysis yet
    script.Answer(kC5);
    EXPECT_TRUE(script.FftStreaming());
    // The rate set before the analysis carries over.
    EXPECT_EQ(script.FftRate(), 1u);
    std::string fft = script.NextFftMessage();
    EXPECT_NE(fft.find("type=\"FFT\""), std::string::npos);
    // The input comes from the analysis command's input parameter, replacing the default inp1.
    EXPECT_NE(fft.find("input=\"inp2\""), std::string::npos);
    script.Answer(C4("0"));
    // A rate of 0 stops the stream while the analysis stays set, so a later nonzero rate resumes
    // it.
    EXPECT_FALSE(script.FftStreaming());
    script.Answer(C4("20"));
    EXPECT_TRUE(script.FftStreaming());
    EXPECT_EQ(script.FftRate(), 20u);
    script.Answer(kC6);
    // Any other code turns the analysis off.
    EXPECT_FALSE(script.FftStreaming());
    script.Answer(C4("999999999999"));
    // The parsed value exceeds the limit however wide unsigned long is, so the rate is clamped to
    // 1000.
    EXPECT_EQ(script.FftRate(), 1000u);
}

} // namespace
} // namespace qtest
