// The object interface: CQuillonCPP owns one instance object and forwards every operation to it.
#include "quillon/quilloncpp.h"

#include "quillon/quillonsource.h"

#include <memory>
#include <new>

namespace
{
class CQuillonCPP final : public CQuillon
{
public:
    CQuillonCPP() = default;
    ~CQuillonCPP() override { delete m_pSource; }
    CQuillonCPP(const CQuillonCPP&) = delete;
    CQuillonCPP& operator=(const CQuillonCPP&) = delete;

    bool Create(CQuillonSink* sink, const char* user, const char* password, const QuillonFormat* format)
    {
        m_pSource = new (std::nothrow) CQuillonSource(sink, user, password, format);
        return m_pSource != nullptr;
    }

    void Release() override
    {
        // Inside one of its own notifications the release would wait for the calling thread, or
        // free the instance under the library's feet: it is refused, and the host releases later.
        if (m_pSource->InsideOwnNotification())
            return;
        delete this;
    }
    void Connect(const char* address, const char* port) override
    {
        try
        {
            m_pSource->Connect(address, port);
        }
        catch (...)
        {
        }
    }
    void Disconnect() override { m_pSource->Disconnect(); }
    void SendXMLMessage(const void* data, std::size_t length) override
    {
        try
        {
            m_pSource->SendXMLMessage(data, length);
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
