// The object interface: CQuillonCPP owns one instance object and forwards every operation to it.
// Every operation, and the destructor, keeps the calling thread's cancellation off until it returns
// (CNoCancellation); SendXMLMessage, whose "not connected" reply runs the sink on the calling thread,
// lets the unwinding of a thread that the sink ends with pthread_exit pass its catch-all handler.
#include "quillon/quilloncpp.h"

#include "platform/threadend.h"
#include "quillon/quillonsource.h"

#include <cxxabi.h>

#include <memory>
#include <new>

namespace
{
class CQuillonCPP final : public CQuillon
{
public:
    CQuillonCPP() = default;
    ~CQuillonCPP() override
    {
        // The stop joins the instance's threads and closes its sockets, cancellation points all,
        // under destructors that may not throw. Also for a host that deletes the instance itself.
        quillon_platform::CNoCancellation noCancellation;
        delete m_pSource;
    }
    CQuillonCPP(const CQuillonCPP&) = delete;
    CQuillonCPP& operator=(const CQuillonCPP&) = delete;

    bool Create(CQuillonSink* sink, const char* user, const char* password, const QuillonFormat* format)
    {
        m_pSource = new (std::nothrow) CQuillonSource(sink, user, password, format);
        return m_pSource != nullptr;
    }

    void Release() override
    {
        quillon_platform::CNoCancellation noCancellation;
        // Inside one of its own notifications the release would wait for the calling thread, or
        // free the instance under the library's feet: it is refused, and the host releases later.
        if (m_pSource->InsideOwnNotification())
            return;
        delete this;
    }
    void Connect(const char* address, const char* port) override
    {
        quillon_platform::CNoCancellation noCancellation;
        try
        {
            m_pSource->Connect(address, port);
        }
        catch (...)
        {
        }
    }
    void Disconnect() override
    {
        quillon_platform::CNoCancellation noCancellation;
        m_pSource->Disconnect();
    }
    QUILLON_PASSES_THREAD_END void SendXMLMessage(const void* data, std::size_t length) override
    {
        quillon_platform::CNoCancellation noCancellation;
        try
        {
            m_pSource->SendXMLMessage(data, length);
        }
        catch (abi::__forced_unwind&)
        {
            // The sink ended this thread with pthread_exit inside the "not connected" reply: the
            // thread must go on ending, and would be aborted if this handler kept it.
            throw;
        }
        catch (...)
        {
        }
    }

private:
    CQuillonSource* m_pSource = nullptr;
};
} // namespace

extern "C" CQuillon* CreateQuillonInstance(CQuillonSink* sink, const char* user, const char* password,
                                           const QuillonFormat* format)
{
    quillon_platform::CNoCancellation noCancellation;
    try
    {
        // Owned until it is handed out: a throw from the instance's constructor frees it too.
        std::unique_ptr<CQuillonCPP> pInstance(new (std::nothrow) CQuillonCPP);
        if (!pInstance || !pInstance->Create(sink, user, password, format))
            return nullptr;
        return pInstance.release();
    }
    catch (...)
    {
        return nullptr;
    }
}
