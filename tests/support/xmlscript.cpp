/*
 * Plays the decoder's XML side for tests. Answer looks for fixed substrings in a received text and
 * picks the first matching command in a fixed order. It then updates the FFT state (analysis on or
 * off, rate, input) and returns replies built by the functions below. NextFftMessage produces
 * numbered FFT data messages from that state. The code list is worked out once, at construction,
 * from the settings.
 */
#include "xmlscript.h"

#include <cstdio>
#include <cstdlib>

namespace qtest
{

namespace
{
// Twelve names, matching the default nCodeCount; further codes get generated names.
const char* const kKnownCodes[] = {"fec-a",      "ita2",   "hf-analysis-fft", "hf-analysis-bit-stream",
                                   "sitor-a",    "navtex", "pactor-1",        "ale-2g",
                                   "packet-300", "psk-31", "cw-morse",        "hf-fax"};

const char kHead[] = "<Message version=\"1.0\">\n";
const char kTail[] = "</Message>\n";

// Upper bound on the requested FFT rate.
constexpr unsigned long kMaxFftRate = 1000;

bool Contains(std::string_view xml, std::string_view what)
{
    return xml.find(what) != std::string_view::npos;
}
} // namespace

std::vector<std::string> CodeNames(const ScriptSettings& settings)
{
    // Given names are used as they are, whatever nCodeCount says.
    if (!settings.codeNames.empty())
        return settings.codeNames;
    std::vector<std::string> names;
    const size_t nKnown = sizeof(kKnownCodes) / sizeof(kKnownCodes[0]);
    for (size_t i = 0; i < settings.nCodeCount; ++i)
    {
        if (i < nKnown)
        {
            names.emplace_back(kKnownCodes[i]);
            continue;
        }
        char name[32];
        // Names beyond the table are numbered from 1 with at least four digits, so index 12 gives
        // code-0013.
        std::snprintf(name, sizeof(name), "code-%04zu", i + 1);
        names.emplace_back(name);
    }
    return names;
}

std::string CodeListReply(const std::vector<std::string>& names)
{
    std::string out = kHead;
    out += "<MetaData info=\"code-list\">\n";
    // Names go into the attribute unescaped.
    for (const std::string& name : names)
        out += "<MDCode value=\"" + name + "\" category=\"hf\"/>\n";
    out += "</MetaData>\n";
    out += kTail;
    return out;
}

std::string CodeReply(std::string_view name)
{
    std::string out = kHead;
    out += "<MetaData info=\"code\">\n<MDCode value=\"";
    out.append(name);
    out += "\">\n<Parameter name=\"modulation\" value=\"fsk\"/>\n"
           "<Parameter name=\"baud-rate\" value=\"50\"/>\n"
           "<Parameter name=\"shift\" value=\"170\"/>\n</MDCode>\n</MetaData>\n";
    out += kTail;
    return out;
}

std::string AckReply(XmlCommand command)
{
    std::string out = kHead;
    out += "<Reply>\n";
    switch (command)
    {
    case XmlCommand::AttachCard:
        out += "<Connect result=\"ok\"><Card number=\"1\"/></Connect>\n";
        break;
    case XmlCommand::FftAnalysis:
    case XmlCommand::SetCode:
        out += "<Set result=\"ok\"><ParameterList/></Set>\n";
        break;
    // Configure, FftInterval and any other command share the Configuration acknowledgement.
    default:
        out += "<Set result=\"ok\"><Configuration/></Set>\n";
        break;
    }
    out += "</Reply>\n";
    out += kTail;
    return out;
}

std::string FftMessage(uint64_t nSequence, std::string_view input)
{
    std::string out = kHead;
    out += "<Data type=\"FFT\" input=\"";
    out.append(input);
    out += "\" sequence=\"" + std::to_string(nSequence) + "\" bins=\"64\" step=\"93.75\">\n";
    for (unsigned i = 0; i < 64; ++i)
    {
        // A spectrum that moves a little from frame to frame.
        unsigned nLevel = 20 + (i * 7 + static_cast<unsigned>(nSequence) * 3) % 60;
        out += std::to_string(nLevel);
        // A newline after every 16th value gives four lines of 16 values each.
        out += (i % 16 == 15) ? '\n' : ' ';
    }
    out += "</Data>\n";
    out += kTail;
    return out;
}

std::string AttributeValue(std::string_view xml, std::string_view key)
{
    // The first occurrence anywhere in the text counts. The key should end with the opening quote,
    // since the value runs to the next quote.
    size_t nPos = xml.find(key);
    if (nPos == std::string_view::npos)
        return {};
    nPos += key.size();
    size_t nEnd = xml.find('"', nPos);
    if (nEnd == std::string_view::npos)
        return {};
    return std::string(xml.substr(nPos, nEnd - nPos));
}

// m_settings is declared before m_names, so CodeNames sees the moved-in settings.
CXmlScript::CXmlScript(ScriptSettings settings)
    : m_settings(std::move(settings)), m_names(CodeNames(m_settings)), m_nFftRate(m_settings.nFftRate)
{
}

ScriptAnswer CXmlScript::Answer(std::string_view xml)
{
    // The branches are tested in order and the first match wins, so each text yields at most one
    // command. A text that matches none stays Unknown with no replies.
    ScriptAnswer answer;
    // The code request first: its name may itself read like a code-list request.
    if (Contains(xml, "<Get") && Contains(xml, "information=\"code\" additional-information=\""))
    {
        answer.command = XmlCommand::CodeRequest;
        // The name goes in unescaped, so it ends where the element does.
        std::string_view key = "additional-information=\"";
        size_t nPos = xml.find(key);
        std::string name;
        if (nPos != std::string_view::npos)
        {
            nPos += key.size();
            // The name ends where the element closes with a quote and slash; without that, an
            // empty name is echoed.
            size_t nEnd = xml.find("\"/>", nPos);
            if (nEnd != std::string_view::npos)
                name = std::string(xml.substr(nPos, nEnd - nPos));
        }
        answer.replies.push_back(CodeReply(name));
    }
    else if (Contains(xml, "<Get") && Contains(xml, "information=\"code-list\""))
    {
        answer.command = XmlCommand::CodeListRequest;
        answer.replies.push_back(CodeListReply(m_names));
    }
    else if (Contains(xml, "fft-interval-per-second=\""))
    {
        // This branch is tested before the Configuration branch, since interval commands also
        // contain a Configuration element.
        answer.command = XmlCommand::FftInterval;
        // A rate beyond what a decoder could deliver would only flood the client.
        unsigned long nRate =
            std::strtoul(AttributeValue(xml, "fft-interval-per-second=\"").c_str(), nullptr, 10);
        // A value that does not parse gives 0, which stops the stream.
        m_nFftRate = static_cast<unsigned>(nRate > kMaxFftRate ? kMaxFftRate : nRate);
        answer.replies.push_back(AckReply(answer.command));
    }
    else if (Contains(xml, "<Parameter name=\"code\" value=\""))
    {
        std::string code = AttributeValue(xml, "<Parameter name=\"code\" value=\"");
        answer.command = code == "hf-analysis-fft" ? XmlCommand::FftAnalysis : XmlCommand::SetCode;
        // Setting a code replaces the analysis that ran before.
        m_bFftAnalysis = answer.command == XmlCommand::FftAnalysis;
        // An analysis or code command without an input parameter keeps the previous input.
        std::string input = AttributeValue(xml, "<Parameter name=\"input\" value=\"");
        if (!input.empty())
            m_strInput = input;
        answer.replies.push_back(AckReply(answer.command));
    }
    else if (Contains(xml, "<Connect>") && Contains(xml, "<Card"))
    {
        answer.command = XmlCommand::AttachCard;
        answer.replies.push_back(AckReply(answer.command));
    }
    else if (Contains(xml, "<Configuration"))
    {
        answer.command = XmlCommand::Configure;
        answer.replies.push_back(AckReply(answer.command));
    }
    return answer;
}

std::string CXmlScript::NextFftMessage()
{
    // The counter is incremented first, so the first message has sequence 1.
    return FftMessage(++m_nFftSequence, m_strInput);
}

} // namespace qtest
