// A minimal object-interface host: connects to the decoder named on the command line, asks for the
// code list and waits for it. Exit code 0 when the reply came and the instance ended with one
// disconnected.
#include <quillon/quilloncpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{
class CHostSink : public CQuillonSink
{
public:
    // Library threads; each takes the sink's lock.
    void OnReceive(const void* data, std::size_t length) override
    {
        // A zero byte follows the counted bytes, so the text may be searched as a C string.
        if (length > 0 && std::strstr(static_cast<const char*>(data), "<MDCode") != nullptr)
            Count(m_nReplies);
    }
    void OnConnected() override { Count(m_nConnected); }
    void OnDisconnected() override { Count(m_nDisconnected); }
    void OnTimeout() override {}

    // Waits up to 30 s for the counter to reach 1. Takes the sink's lock.
    bool WaitFor(const int& nCount)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return nCount > 0; });
    }
    int Get(const int& nCount)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return nCount;
    }

    int m_nConnected = 0;
    int m_nDisconnected = 0;
    int m_nReplies = 0;

private:
    void Count(int& nCount)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++nCount;
        }
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
};
} // namespace

int main(int argc, char** argv)
{
    static const char szRequest[] =
        "<Message version=\"1.0\">\n<Command>\n"
        "<Get item=\"metadata\" information=\"code-list\"/>\n</Command>\n</Message>\n";
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: cpp_host ADDRESS PORT\n");
        return 2;
    }
    CHostSink sink;
    QuillonFormat format = {false, true, 1, 0};
    CQuillon* pInstance = CreateQuillonInstance(&sink, "", "", &format);
    if (pInstance == nullptr)
        return 1;
    pInstance->Connect(argv[1], argv[2]);
    bool bOK = sink.WaitFor(sink.m_nConnected);
    if (bOK)
    {
        pInstance->SendXMLMessage(szRequest, sizeof szRequest - 1);
        bOK = sink.WaitFor(sink.m_nReplies);
    }
    pInstance->Release();
    if (!bOK || sink.Get(sink.m_nDisconnected) != 1)
    {
        std::fprintf(stderr, "cpp_host: connected %d, replies %d, disconnected %d\n",
                     sink.Get(sink.m_nConnected), sink.Get(sink.m_nReplies), sink.Get(sink.m_nDisconnected));
        return 1;
    }
    std::printf("cpp_host: code list received\n");
    return 0;
}
