// The decoder's scripted XML side: it recognises the sample clients' commands by plain substring
// search, as they are written, and answers them the way a decoder would: a code list, one code's
// metadata, acknowledgements of set-up commands, and a stream of FFT data once the FFT analysis
// is set up, at the rate the FFT interval commands ask for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qtest
{

struct ScriptSettings
{
    size_t nCodeCount = 12;             // names in the code list when codeNames is empty
    std::vector<std::string> codeNames; // the code list's names, when given
    unsigned nFftRate = 20;             // FFT messages per second until an interval command
};

enum class XmlCommand
{
    Unknown,
    AttachCard,      // <Connect><Card number=.../>
    Configure,       // <Set><Configuration .../> without an FFT interval
    FftInterval,     // fft-interval-per-second="N"
    FftAnalysis,     // code hf-analysis-fft
    SetCode,         // any other code in a parameter list
    CodeListRequest, // <Get item="metadata" information="code-list"/>
    CodeRequest,     // <Get item="metadata" information="code" additional-information="..."/>
};

// The names the code list holds for these settings.
std::vector<std::string> CodeNames(const ScriptSettings& settings);

std::string CodeListReply(const std::vector<std::string>& names);
std::string CodeReply(std::string_view name);
std::string AckReply(XmlCommand command);
std::string FftMessage(uint64_t nSequence, std::string_view input);

// The text between `key` and the next double quote; empty when the key is missing.
std::string AttributeValue(std::string_view xml, std::string_view key);

struct ScriptAnswer
{
    XmlCommand command = XmlCommand::Unknown;
    std::vector<std::string> replies;
};

class CXmlScript
{
public:
    explicit CXmlScript(ScriptSettings settings = ScriptSettings());

    // Classifies one received XML text, updates the FFT state and gives the replies.
    ScriptAnswer Answer(std::string_view xml);

    bool FftStreaming() const { return m_bFftAnalysis && m_nFftRate > 0; }
    unsigned FftRate() const { return m_nFftRate; }
    // The next message of the FFT stream.
    std::string NextFftMessage();

private:
    ScriptSettings m_settings;
    std::vector<std::string> m_names;
    bool m_bFftAnalysis = false;
    unsigned m_nFftRate;
    std::string m_strInput = "inp1";
    uint64_t m_nFftSequence = 0;
};

} // namespace qtest
