// QuillonCPPTest: drives one decoder through Quillon's object interface. The user picks a scenario
// with one key and types the decoder's address, port and, for three scenarios, the decoder input;
// the program then creates its sink and instance, connects, runs the scenario, disconnects and
// ends. Everything here runs on the main thread; the sink's notifications come on the library's.
#include <quillon/quilloncpp.h>

#include "console.h"
#include "dialogue.h"
#include "mysink.h"
#include "xmlcommands.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace
{
const char s_strInputPrompt[] =
    "\n\nPossible Inputs:\n Bremlow:\n  1 => AF\n Cassiter:\n  1 => AFIF#1\n  2 => AFIF#2\n  3 => AFIF#3\n "
    "Dunmark:\n  1 => AF(LEFT)\n  2 => AF(RIGHT)\n  3 => AF(LEFT+RIGHT)\n Elvarra:\n  1 => AF#1\n  2 => "
    "IF70#1a\n "
    " 3 => IF70#1b\n Fennick:\n  1 => AF#1\n  2 => IF70#1a\n  3 => IF70#1b\n Gorsley:\n  1 => AF#1\n  2 => "
    "IF70#1\n  3 => AF#2\nInput: ";

// Releases the instance, which stops it and waits for its threads.
struct CReleaseQuillon
{
    void operator()(CQuillon* pQuillon) const { pQuillon->Release(); }
};
using QuillonPtr = std::unique_ptr<CQuillon, CReleaseQuillon>;

// Main thread.
void Send(CQuillon& quillon, const std::string& strCommand)
{
    quillon.SendXMLMessage(strCommand.data(), strCommand.size());
}

// Main thread. Polls every 100 ms until a key is waiting (left unread) or the connection is gone.
void WaitForKey(const CMyQuillonSink& sink)
{
    while (!KbHit() && sink.bConnected)
        Sleep(100);
}

// Main thread. Polls every nMilliseconds until a reply was handled or the connection is gone.
void WaitForReply(const CMyQuillonSink& sink, std::uint32_t nMilliseconds)
{
    while (!sink.bReplyReceived.load(std::memory_order_acquire) && sink.bConnected)
        Sleep(nMilliseconds);
}

// Main thread. The code request is built to the name's length, so a name of any length is
// requested whole.
void RunMetadata(CQuillon& quillon, CMyQuillonSink& sink)
{
    Send(quillon, XML_CODE_LIST_REQUEST);
    WaitForReply(sink, 100);
    for (std::int32_t i = 0; i < sink.nCodeCount.load(std::memory_order_acquire) && sink.bConnected; ++i)
    {
        sink.bReplyReceived.store(false, std::memory_order_relaxed);
        Send(quillon,
             XML_CODE_REQUEST_HEAD + sink.strCodeList[static_cast<std::size_t>(i)] + XML_CODE_REQUEST_TAIL);
        WaitForReply(sink, 10);
    }
}

// Main thread. Scenarios s, f and b: any key ends them.
void RunCodeScenario(CQuillon& quillon, CMyQuillonSink& sink, const char* strCommand)
{
    Send(quillon, XML_ATTACH_CARD);
    Sleep(100);
    Send(quillon, XML_INDICATORS_OFF);
    Sleep(1000);
    Send(quillon, strCommand);
    WaitForKey(sink);
}

// Main thread.
void RunListen(CQuillon& quillon, CMyQuillonSink& sink)
{
    Send(quillon, XML_ATTACH_CARD);
    Sleep(100);
    Send(quillon, XML_INDICATORS_OFF);
    WaitForKey(sink);
}

// The set-up command of scenario s, f or b for input 1 to 3; nullptr for any other input.
const char* ScenarioCommand(int nScenario, int nInput)
{
    static const char* const s_fft[] = {XML_FFT_ANALYSIS("1"), XML_FFT_ANALYSIS("2"), XML_FFT_ANALYSIS("3")};
    static const char* const s_fecA[] = {XML_FECA("1"), XML_FECA("2"), XML_FECA("3")};
    static const char* const s_bitstream[] = {XML_BITSTREAM("1"), XML_BITSTREAM("2"), XML_BITSTREAM("3")};
    if (nInput < 1 || nInput > 3)
        return nullptr;
    switch (nScenario)
    {
    case SCENARIO_FFT:
        return s_fft[nInput - 1];
    case SCENARIO_FECA:
        return s_fecA[nInput - 1];
    case SCENARIO_BITSTREAM:
        return s_bitstream[nInput - 1];
    default:
        return nullptr;
    }
}
} // namespace

// Main thread.
int main()
{
    int nScenario = SelectScenario();
    if (nScenario == SCENARIO_NONE)
        return 0;

    char strIP[DIALOGUE_TEXT_SIZE];
    char strPort[DIALOGUE_TEXT_SIZE];
    ReadIP(strIP);
    ReadPort(strPort);
    int nInput = 0;
    bool bCodeScenario =
        nScenario == SCENARIO_FFT || nScenario == SCENARIO_FECA || nScenario == SCENARIO_BITSTREAM;
    if (bCodeScenario)
        nInput = ReadInput(s_strInputPrompt);

    QuillonFormat format{true, true, 1, 0};
    // The sink outlives the instance: the instance is released first, then the sink deleted.
    auto sink = std::make_unique<CMyQuillonSink>();
    QuillonPtr quillon(CreateQuillonInstance(sink.get(), "", "", &format));
    if (!quillon)
        return 0;

    // The library makes no attempt and reports nothing for a port that is not a positive number,
    // so waiting for its report would never end.
    if (PortNumber(strPort) < 1)
    {
        std::fputs("No port number: nothing to connect to.\n", stderr);
        return 2;
    }

    sink->bTimeout = false;
    quillon->Connect(strIP, strPort);
    for (;;)
    {
        if (sink->bTimeout)
        {
            Sleep(3000);
            return 2;
        }
        if (sink->bConnected)
            break;
        Sleep(10);
    }

    if (nScenario == SCENARIO_METADATA)
        RunMetadata(*quillon, *sink);
    else if (nScenario == SCENARIO_LISTEN)
        RunListen(*quillon, *sink);
    else if (const char* strCommand = ScenarioCommand(nScenario, nInput))
        RunCodeScenario(*quillon, *sink, strCommand);

    if (sink->bConnected)
    {
        quillon->Disconnect();
        while (sink->bConnected)
            Sleep(10);
    }
    return 0;
}
