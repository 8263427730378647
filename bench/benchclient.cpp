/*
 * Wraps one library instance per CBenchClient, reached through a table of C entry points: index 0
 * holds the linked exports, index 1 a second copy opened by LoadBaselineApi. Each client starts
 * its instance with callbacks instantiated for its copy, takes a free slot in a global client
 * table and stores the slot number as the handle's user parameter. Callbacks read that parameter
 * back through the same copy and find the client without a lock. The connect and disconnect
 * callbacks record timestamps under the client's mutex and wake the Wait methods.
 */
#include "benchclient.h"
#include "benchutil.h"

#include <dlfcn.h>

#include <array>
#include <chrono>
#include <string>

namespace qbench
{

namespace
{
// Addresses of the exports this program links against. They fill index 0 of g_apis, which this
// file never changes.
const QuillonApi g_linkedApi = {
    &::Start, &::Connect, &::Disconnect, &::SendXMLMessage, &::GetUserParameter, &::SetUserParameter,
    &::Stop};
QuillonApi g_baselineApi{};
// Index 1 stays null until LoadBaselineApi succeeds; HasBaselineApi and the constructor test for
// that.
std::array<const QuillonApi*, 2> g_apis = {&g_linkedApi, nullptr};

template <class F> bool Resolve(void* pLibrary, const char* szName, F& pfn)
{
    pfn = reinterpret_cast<F>(dlsym(pLibrary, szName));
    return pfn != nullptr;
}

// Callbacks find their client through the handle's user parameter, an index into this table, so
// the receive path takes no lock.
constexpr size_t kSlots = 4096;
std::array<std::atomic<CBenchClient*>, kSlots> g_clients{};
std::mutex g_slotMutex;
// Slot 0 is kept free to mean no client, so handing out starts at 1.
uint32_t g_nNextSlot = 1;

// Searches round-robin from the slot after the last one handed out, wrapping from 4095 back to 1,
// so a freed slot is not reused at once. After kSlots probes find every slot taken, it returns 0,
// which FromHandle turns into no client.
uint32_t TakeSlot(CBenchClient* pClient)
{
    std::lock_guard<std::mutex> lock(g_slotMutex);
    for (size_t n = 0; n < kSlots; ++n)
    {
        uint32_t nSlot = g_nNextSlot;
        g_nNextSlot = g_nNextSlot + 1 < kSlots ? g_nNextSlot + 1 : 1;
        if (g_clients[nSlot].load() == nullptr)
        {
            g_clients[nSlot].store(pClient);
            return nSlot;
        }
    }
    return 0;
}
} // namespace

bool LoadBaselineApi(const char* szPath)
{
    // A second copy beside the linked one: its own statics, its own threads, the same exports.
    void* pLibrary = dlopen(szPath, RTLD_NOW | RTLD_LOCAL);
    if (pLibrary == nullptr)
        return false;
    QuillonApi api{};
    // A Start equal to the linked one means dlopen gave back the copy already loaded, with its
    // statics shared, so it is refused.
    if (!Resolve(pLibrary, "Start", api.pfnStart) || !Resolve(pLibrary, "Connect", api.pfnConnect) ||
        !Resolve(pLibrary, "Disconnect", api.pfnDisconnect) ||
        !Resolve(pLibrary, "SendXMLMessage", api.pfnSend) ||
        !Resolve(pLibrary, "GetUserParameter", api.pfnGetUserParameter) ||
        !Resolve(pLibrary, "SetUserParameter", api.pfnSetUserParameter) ||
        !Resolve(pLibrary, "Stop", api.pfnStop) || api.pfnStart == &::Start)
        return false;
    g_baselineApi = api;
    g_apis[kBaselineApi] = &g_baselineApi;
    return true;
}

bool HasBaselineApi()
{
    return g_apis[kBaselineApi] != nullptr;
}

CBenchClient::CBenchClient(int nApi) : m_pApi(g_apis[static_cast<size_t>(nApi)])
{
    if (m_pApi == nullptr)
        return;
    QuillonFormatC format{0, 0, 0, 0};
    // The callbacks are instantiated per copy because each must ask the copy that made the handle
    // for its user parameter.
    if (nApi == kBaselineApi)
        m_handle = m_pApi->pfnStart(&OnReceive<kBaselineApi>, &OnConnected<kBaselineApi>,
                                    &OnDisconnected<kBaselineApi>, nullptr, "", "", &format);
    else
        m_handle = m_pApi->pfnStart(&OnReceive<kLinkedApi>, &OnConnected<kLinkedApi>,
                                    &OnDisconnected<kLinkedApi>, nullptr, "", "", &format);
    if (m_handle == nullptr)
        return;
    // The slot is set only after Start returns; FromHandle rejects 0 and values outside the table.
    m_nSlot = TakeSlot(this);
    m_pApi->pfnSetUserParameter(m_handle, m_nSlot);
}

CBenchClient::~CBenchClient()
{
    if (m_handle != nullptr)
        m_pApi->pfnStop(m_handle);
    // Clearing the slot after Stop keeps the client findable by callbacks up to that point.
    if (m_nSlot != 0)
        g_clients[m_nSlot].store(nullptr);
}

void CBenchClient::Connect(uint16_t nPort)
{
    m_pApi->pfnConnect("127.0.0.1", std::to_string(nPort).c_str(), m_handle);
}

bool CBenchClient::WaitConnected()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns at once when already connected. The callbacks change the flag under m_mutex, so the
    // change cannot fall between the predicate check and the wait.
    return m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_bConnected.load(); });
}

void CBenchClient::Disconnect()
{
    m_pApi->pfnDisconnect(m_handle);
}

std::vector<int64_t> CBenchClient::ConnectedTimes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connectedNs;
}

std::vector<int64_t> CBenchClient::DisconnectedTimes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_disconnectedNs;
}

bool CBenchClient::WaitConnects(size_t n)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_connectedNs.size() >= n; });
}

bool CBenchClient::WaitDisconnects(size_t n)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_disconnectedNs.size() >= n; });
}

template <int N> CBenchClient* CBenchClient::FromHandle(QuillonHandle handle)
{
    uint32_t nSlot = g_apis[N]->pfnGetUserParameter(handle);
    return nSlot != 0 && nSlot < kSlots ? g_clients[nSlot].load() : nullptr;
}

template <int N> void CBenchClient::OnReceive(const void* pData, size_t nLength, QuillonHandle handle)
{
    CBenchClient* pClient = FromHandle<N>(handle);
    if (pClient == nullptr)
        return;
    if (IReceiver* pReceiver = pClient->m_pReceiver.load())
        pReceiver->OnMessage(pData, nLength);
}

template <int N> void CBenchClient::OnConnected(QuillonHandle handle)
{
    if (CBenchClient* pClient = FromHandle<N>(handle))
    {
        {
            std::lock_guard<std::mutex> lock(pClient->m_mutex);
            pClient->m_bConnected.store(true);
            pClient->m_connectedNs.push_back(NowNs());
        }
        // Notifies after the lock is released, waking WaitConnected and WaitConnects.
        pClient->m_cv.notify_all();
    }
}

template <int N> void CBenchClient::OnDisconnected(QuillonHandle handle)
{
    if (CBenchClient* pClient = FromHandle<N>(handle))
    {
        {
            std::lock_guard<std::mutex> lock(pClient->m_mutex);
            pClient->m_bConnected.store(false);
            pClient->m_disconnectedNs.push_back(NowNs());
        }
        pClient->m_cv.notify_all();
    }
}

} // namespace qbench
