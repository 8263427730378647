// A host that ends its process the ways hosts do, run as a child by exithost_test:
//   exithost exit   PORT  log on, keep a thread sending 20 KB messages, call exit(0) while they and
//                         the decoder's echoes are being compressed and decompressed
//   exithost atexit PORT  Stop from an atexit handler registered at start-up, after an exchange
//   exithost global PORT  Release from a global object's destructor, after an exchange
// Status 0 when it got as far as ending; 2 and up when the exchange itself failed.
#include <quillon/quillon.h>
#include <quillon/quilloncpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace
{
// What the notifications tell; never destroyed, so that only the library's own objects are put to
// the test at exit.
struct CState
{
    std::mutex mutex;
    std::condition_variable changed;
    bool bConnected = false;
    int nReplies = 0;
};

CState& State()
{
    static CState* const s_pState = new CState;
    return *s_pState;
}

void Connected()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().bConnected = true;
    State().changed.notify_all();
}

void Replied()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    ++State().nReplies;
    State().changed.notify_all();
}

bool WaitFor(int nReplies)
{
    std::unique_lock<std::mutex> lock(State().mutex);
    return State().changed.wait_for(lock, std::chrono::seconds(30),
                                    [&] { return State().bConnected && State().nReplies >= nReplies; });
}

void OnReceiveC(const void*, size_t, QuillonHandle)
{
    Replied();
}
void OnConnectedC(QuillonHandle)
{
    Connected();
}

QuillonHandle g_handle = nullptr;

void StopAtExit()
{
    Stop(g_handle);
}

class CSink final : public CQuillonSink
{
public:
    void OnReceive(const void*, std::size_t) override { Replied(); }
    void OnConnected() override { Connected(); }
    void OnDisconnected() override {}
    void OnTimeout() override {}
};

struct CReleaser
{
    void operator()(CQuillon* p) const { p->Release(); }
};

// The sink is made before the instance, so it is destroyed after it.
CSink g_sink;
std::unique_ptr<CQuillon, CReleaser> g_instance;

const std::string kMessage =
    "<Message version=\"1.0\">\n<Command>\n<Get item=\"x\"/></Command>\n</Message>\n";

QuillonHandle StartC(const char* szPort)
{
    QuillonFormatC format{0, 1, 1, 0};
    QuillonHandle handle = Start(&OnReceiveC, &OnConnectedC, nullptr, nullptr, "user", "secret", &format);
    if (handle != nullptr)
        Connect("127.0.0.1", szPort, handle);
    return handle;
}

int ExitWhileCompressing(const char* szPort)
{
    QuillonHandle handle = StartC(szPort);
    if (handle == nullptr || !WaitFor(0))
        return 2;
    std::string strBig = "<Message version=\"1.0\">\n<Data>";
    while (strBig.size() < 20000)
        strBig += "spectrum line " + std::to_string(strBig.size()) + " ";
    strBig += "</Data>\n</Message>\n";
    std::atomic<bool> bSending{true};
    std::thread sender(
        [&]
        {
            // Paced by the echoes, so the queue stays short; bounded in case exit never comes.
            for (int i = 0; i < 5000 && bSending.load(); ++i)
            {
                SendXMLMessage(strBig.data(), strBig.size(), handle);
                std::unique_lock<std::mutex> lock(State().mutex);
                State().changed.wait_for(lock, std::chrono::seconds(5),
                                         [&] { return State().nReplies + 4 > i; });
            }
        });
    sender.detach();
    if (!WaitFor(3))
        return 3;
    std::exit(0);
}

int StopFromAtexit(const char* szPort)
{
    std::atexit(&StopAtExit);
    g_handle = StartC(szPort);
    if (g_handle == nullptr || !WaitFor(0))
        return 2;
    SendXMLMessage(kMessage.data(), kMessage.size(), g_handle);
    return WaitFor(1) ? 0 : 3;
}

int ReleaseFromGlobalDestructor(const char* szPort)
{
    QuillonFormat format{false, true, 1, 0};
    g_instance.reset(CreateQuillonInstance(&g_sink, "user", "secret", &format));
    if (!g_instance)
        return 2;
    g_instance->Connect("127.0.0.1", szPort);
    if (!WaitFor(0))
        return 2;
    g_instance->SendXMLMessage(kMessage.data(), kMessage.size());
    return WaitFor(1) ? 0 : 3;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 1;
    if (std::strcmp(argv[1], "exit") == 0)
        return ExitWhileCompressing(argv[2]);
    if (std::strcmp(argv[1], "atexit") == 0)
        return StopFromAtexit(argv[2]);
    if (std::strcmp(argv[1], "global") == 0)
        return ReleaseFromGlobalDestructor(argv[2]);
    return 1;
}
