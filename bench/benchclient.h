// One library instance driven through the C interface of libquillon.so, as a host drives it.
#pragma once

#include "quillon/quillon.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qbench
{

// The seven C exports of one copy of the library.
struct QuillonApi
{
    decltype(&::Start) pfnStart;
    decltype(&::Connect) pfnConnect;
    decltype(&::Disconnect) pfnDisconnect;
    decltype(&::SendXMLMessage) pfnSend;
    decltype(&::GetUserParameter) pfnGetUserParameter;
    decltype(&::SetUserParameter) pfnSetUserParameter;
    decltype(&::Stop) pfnStop;
};

// Index 0 is the library the program is linked with. LoadBaselineApi loads another build of it
// (say, the one before a change) beside it, as index 1, so that both run side by side in one
// process; false when it cannot be loaded.
constexpr int kLinkedApi = 0;
constexpr int kBaselineApi = 1;
bool LoadBaselineApi(const char* szPath);
bool HasBaselineApi();

// Gets every XML message of one instance, on the library's link thread.
class IReceiver
{
public:
    virtual ~IReceiver() = default;
    virtual void OnMessage(const void* pData, size_t nLength) = 0;
};

class CBenchClient
{
public:
    // An instance of library copy nApi with empty user and password texts and a zero settings
    // block.
    explicit CBenchClient(int nApi = kLinkedApi);
    // Stop: waits for the instance's threads.
    ~CBenchClient();
    CBenchClient(const CBenchClient&) = delete;
    CBenchClient& operator=(const CBenchClient&) = delete;

    bool Valid() const { return m_handle != nullptr; }
    QuillonHandle Handle() const { return m_handle; }

    // Starts connecting to 127.0.0.1:nPort and returns at once.
    void Connect(uint16_t nPort);
    // Waits up to 30 s for the log-on to complete; true when it has.
    bool WaitConnected();
    bool Connected() const { return m_bConnected.load(); }
    // Starts disconnecting and returns at once.
    void Disconnect();

    // NowNs() of every connected or disconnected notification so far, in order.
    std::vector<int64_t> ConnectedTimes();
    std::vector<int64_t> DisconnectedTimes();
    // Waits up to 30 s until n connected (or disconnected) notifications have come in all.
    bool WaitConnects(size_t n);
    bool WaitDisconnects(size_t n);

    // The receiver gets the messages from now on (null: they are dropped). Change it only while no
    // message is on its way.
    void SetReceiver(IReceiver* pReceiver) { m_pReceiver.store(pReceiver); }

    void Send(const void* pData, size_t nLength) { m_pApi->pfnSend(pData, nLength, m_handle); }

private:
    template <int N> static CBenchClient* FromHandle(QuillonHandle handle);
    template <int N> static void OnReceive(const void* pData, size_t nLength, QuillonHandle handle);
    template <int N> static void OnConnected(QuillonHandle handle);
    template <int N> static void OnDisconnected(QuillonHandle handle);

    const QuillonApi* m_pApi;
    QuillonHandle m_handle = nullptr;
    uint32_t m_nSlot = 0;
    std::atomic<IReceiver*> m_pReceiver{nullptr};
    std::atomic<bool> m_bConnected{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int64_t> m_connectedNs;
    std::vector<int64_t> m_disconnectedNs;
};

} // namespace qbench
