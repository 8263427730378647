// The C interface: seven exports over one CQuillonWrapper per handle, a sink that turns each
// notification into a call of the host's callback. Every export keeps the calling thread's
// cancellation off until it returns (CNoCancellation); SendXMLMessage, whose "not connected" reply
// runs the host's callback on the calling thread, lets the unwinding of a thread that the callback
// ends with pthread_exit pass its catch-all handler.
#include "quillon/quillon.h"

#include "platform/threadend.h"
#include "quillon/quillonsource.h"

#include <cxxabi.h>

#include <atomic>
#include <memory>
#include <new>

namespace
{
class CQuillonWrapper final : public CQuillonSink
{
public:
    CQuillonWrapper(QuillonReceiveCallback pfnReceive_, QuillonNotifyCallback pfnConnected_,
                    QuillonNotifyCallback pfnDisconnected_, QuillonNotifyCallback pfnTimeout_)
        : pfnReceive(pfnReceive_), pfnConnected(pfnConnected_), pfnDisconnected(pfnDisconnected_),
          pfnTimeout(pfnTimeout_)
    {
    }
    ~CQuillonWrapper() { delete m_pSource; }
    CQuillonWrapper(const CQuillonWrapper&) = delete;
    CQuillonWrapper& operator=(const CQuillonWrapper&) = delete;

    // Creates the instance object with this wrapper as its sink. False when it cannot be made.
    bool Create(const char* user, const char* password, const QuillonFormat* format)
    {
        m_pSource = new (std::nothrow) CQuillonSource(this, user, password, format);
        return m_pSource != nullptr;
    }

    void OnReceive(const void* data, std::size_t length) override
    {
        if (pfnReceive != nullptr)
            pfnReceive(data, length, this);
    }
    void OnConnected() override
    {
        if (pfnConnected != nullptr)
            pfnConnected(this);
    }
    void OnDisconnected() override
    {
        if (pfnDisconnected != nullptr)
            pfnDisconnected(this);
    }
    void OnTimeout() override
    {
        if (pfnTimeout != nullptr)
            pfnTimeout(this);
    }

    CQuillonSource* m_pSource = nullptr;
    QuillonReceiveCallback pfnReceive;
    QuillonNotifyCallback pfnConnected;
    QuillonNotifyCallback pfnDisconnected;
    QuillonNotifyCallback pfnTimeout;
    std::atomic<std::uint32_t> m_userParameter{0};
};

CQuillonWrapper* Wrapper(QuillonHandle handle)
{
    return static_cast<CQuillonWrapper*>(handle);
}
} // namespace

extern "C" {

QuillonHandle Start(QuillonReceiveCallback pfnReceive, QuillonNotifyCallback pfnConnected,
                    QuillonNotifyCallback pfnDisconnected, QuillonNotifyCallback pfnTimeout, const char* user,
                    const char* password, const QuillonFormatC* format)
{
    quillon_platform::CNoCancellation noCancellation;
    try
    {
        QuillonFormat converted{false, false, 0, 0};
        if (format != nullptr)
            converted = QuillonFormat{format->bOption1 != 0, format->bOption2 != 0, format->nTextFormat,
                                      format->nOption4};
        // Owned until it is handed out: a throw from the instance's constructor frees it too.
        std::unique_ptr<CQuillonWrapper> pWrapper(
            new (std::nothrow) CQuillonWrapper(pfnReceive, pfnConnected, pfnDisconnected, pfnTimeout));
        if (!pWrapper || !pWrapper->Create(user, password, &converted))
            return nullptr;
        return pWrapper.release();
    }
    catch (...)
    {
        return nullptr;
    }
}

void Connect(const char* address, const char* port, QuillonHandle handle)
{
    quillon_platform::CNoCancellation noCancellation;
    if (handle == nullptr)
        return;
    try
    {
        Wrapper(handle)->m_pSource->Connect(address, port);
    }
    catch (...)
    {
    }
}

void Disconnect(QuillonHandle handle)
{
    quillon_platform::CNoCancellation noCancellation;
    if (handle != nullptr)
        Wrapper(handle)->m_pSource->Disconnect();
}

QUILLON_PASSES_THREAD_END void SendXMLMessage(const void* data, size_t length, QuillonHandle handle)
{
    quillon_platform::CNoCancellation noCancellation;
    if (handle == nullptr)
        return;
    try
    {
        Wrapper(handle)->m_pSource->SendXMLMessage(data, length);
    }
    catch (abi::__forced_unwind&)
    {
        // The host's callback ended this thread with pthread_exit inside the "not connected"
        // reply: the thread must go on ending, and would be aborted if this handler kept it.
        throw;
    }
    catch (...)
    {
    }
}

uint32_t GetUserParameter(QuillonHandle handle)
{
    quillon_platform::CNoCancellation noCancellation;
    return handle != nullptr ? Wrapper(handle)->m_userParameter.load() : 0;
}

void SetUserParameter(QuillonHandle handle, uint32_t value)
{
    quillon_platform::CNoCancellation noCancellation;
    if (handle != nullptr)
        Wrapper(handle)->m_userParameter.store(value);
}

void Stop(QuillonHandle handle)
{
    // The stop joins the instance's threads and closes its sockets, cancellation points all, under
    // destructors that may not throw.
    quillon_platform::CNoCancellation noCancellation;
    // Inside one of its own callbacks the stop would wait for the calling thread, or free the
    // instance under the library's feet: it is refused, and the host stops the handle later.
    if (handle != nullptr && Wrapper(handle)->m_pSource->InsideOwnNotification())
        return;
    delete Wrapper(handle);
}
}
