// One library instance behind either interface, so a test can run the same steps through both.
#pragma once

#include "integration/recorder.h"

#include <stdexcept>

#include <quillon/quillon.h>
#include <quillon/quilloncpp.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qtest
{
// Selects which of the two interfaces MakeInstance builds; tests either loop over both values or
// take one as their test parameter.
enum class Api
{
    C,
    Cpp,
};

// Gives the label used in SCOPED_TRACE and in the parameterised test names; any value other than C
// maps to "Cpp".
inline const char* ApiName(Api api)
{
    return api == Api::C ? "C" : "Cpp";
}

// The shared face of both wrappers: each interface turns the library's notifications into Notify
// calls, so a test reads the same recorder and sets the same hook whichever Api it built.
class CInstance
{
public:
    virtual ~CInstance() = default;
    virtual void Connect(const std::string& strAddress, const std::string& strPort) = 0;
    virtual void Disconnect() = 0;
    virtual void Send(const std::string& strXml) = 0;
    // Stop or Release; the instance is gone afterwards.
    virtual void Free() = 0;
    // Stop or Release as a call the library may refuse: the instance is kept, and Free still ends it.
    virtual void TryFree() = 0;
    virtual bool Valid() const = 0;

    CRecorder m_rec;
    // Runs inside every notification, after it is recorded, on the notifying thread.
    std::function<void(const std::string& strKind)> m_hook;
    // Set by each constructor when the text format is 3, and passed along with every notification
    // the recorder stores.
    bool m_bWide = false;

protected:
    // Records first and only then runs the hook. A hook that sends therefore sees its own
    // notification already in m_rec. For the same reason, a test that waits on the record cannot
    // tell whether the hook has finished.
    void Notify(const std::string& strKind, const void* pData = nullptr, std::size_t nLength = 0)
    {
        m_rec.Add(strKind, pData, nLength, m_bWide);
        if (m_hook)
            m_hook(strKind);
    }
};

// The C interface: callbacks find their instance by handle.
class CInstanceC : public CInstance
{
public:
    CInstanceC(const std::string& strUser, const std::string& strPassword, QuillonFormatC format)
    {
        m_bWide = format.nTextFormat == 3;
        // The registry lock is held across Start and the insert, so a callback that arrives for
        // this handle meanwhile waits in Find until the instance is registered.
        std::lock_guard<std::mutex> lock(Registry().m_mutex);
        m_handle = ::Start(&CInstanceC::OnReceive, &CInstanceC::OnConnected, &CInstanceC::OnDisconnected,
                           &CInstanceC::OnTimeout, strUser.c_str(), strPassword.c_str(), &format);
        // A null handle from a failed Start is stored as well; Valid then reports false.
        Registry().m_instances[m_handle] = this;
    }
    ~CInstanceC() override { Free(); }

    void Connect(const std::string& strAddress, const std::string& strPort) override
    {
        ::Connect(strAddress.c_str(), strPort.c_str(), m_handle);
    }
    void Disconnect() override { ::Disconnect(m_handle); }
    void Send(const std::string& strXml) override { ::SendXMLMessage(strXml.data(), strXml.size(), m_handle); }
    // Stops before unregistering, so notifications delivered while Stop ends the link, such as the
    // final disconnected, still find this instance. Clearing the handle makes a second Free,
    // including the one in the destructor, do nothing.
    void Free() override
    {
        if (m_handle == nullptr)
            return;
        ::Stop(m_handle);
        std::lock_guard<std::mutex> lock(Registry().m_mutex);
        Registry().m_instances.erase(m_handle);
        m_handle = nullptr;
    }
    // Keeps the handle and the registry entry, so a later Free calls Stop on the same handle
    // again.
    void TryFree() override { ::Stop(m_handle); }
    bool Valid() const override { return m_handle != nullptr; }
    QuillonHandle Handle() const { return m_handle; }

    // Handles that reached a callback other than the one Start gave this instance.
    std::atomic<int> m_nWrongHandles{0};

private:
    // One map for all CInstanceC objects, because the C callbacks are plain functions that receive
    // only the handle.
    struct CRegistry
    {
        std::mutex m_mutex;
        std::map<QuillonHandle, CInstanceC*> m_instances;
    };
    static CRegistry& Registry()
    {
        static CRegistry registry;
        return registry;
    }
    // Returns null for a handle not in the map, and each callback then drops the notification. The
    // lock covers only the lookup, not the Notify that follows.
    static CInstanceC* Find(QuillonHandle handle)
    {
        std::lock_guard<std::mutex> lock(Registry().m_mutex);
        auto it = Registry().m_instances.find(handle);
        return it == Registry().m_instances.end() ? nullptr : it->second;
    }
    static void OnReceive(const void* data, size_t length, QuillonHandle handle)
    {
        if (CInstanceC* p = Find(handle))
            p->Notify("receive", data, length);
    }
    static void OnConnected(QuillonHandle handle)
    {
        if (CInstanceC* p = Find(handle))
            p->Notify("connected");
    }
    static void OnDisconnected(QuillonHandle handle)
    {
        if (CInstanceC* p = Find(handle))
            p->Notify("disconnected");
    }
    static void OnTimeout(QuillonHandle handle)
    {
        if (CInstanceC* p = Find(handle))
            p->Notify("timeout");
    }

    QuillonHandle m_handle = nullptr;
};

// The object interface with a sink of the test's own.
class CInstanceCpp : public CInstance
{
public:
    // m_sink is built from *this before CreateQuillonInstance, since it is declared before
    // m_pInstance. With bWithSink false the library gets a null sink and m_rec stays empty.
    CInstanceCpp(const std::string& strUser, const std::string& strPassword, QuillonFormat format,
                 bool bWithSink = true)
        : m_sink(*this)
    {
        m_bWide = format.nTextFormat == 3;
        m_pInstance = CreateQuillonInstance(bWithSink ? &m_sink : nullptr, strUser.c_str(), strPassword.c_str(),
                                            &format);
    }
    ~CInstanceCpp() override { Free(); }

    void Connect(const std::string& strAddress, const std::string& strPort) override
    {
        m_pInstance->Connect(strAddress.c_str(), strPort.c_str());
    }
    void Disconnect() override { m_pInstance->Disconnect(); }
    void Send(const std::string& strXml) override { m_pInstance->SendXMLMessage(strXml.data(), strXml.size()); }
    // Nulling the pointer makes a repeated Free, and the destructor's, do nothing.
    void Free() override
    {
        if (m_pInstance != nullptr)
            m_pInstance->Release();
        m_pInstance = nullptr;
    }
    // Keeps the pointer, so Free still releases it afterwards.
    void TryFree() override { m_pInstance->Release(); }
    bool Valid() const override { return m_pInstance != nullptr; }

    // Makes every sink operation throw after recording.
    bool m_bThrow = false;

private:
    // Forwards each sink operation to the owner's Notify and throws afterwards when m_bThrow is
    // set, so a throwing call is still recorded.
    class CSink final : public CQuillonSink
    {
    public:
        explicit CSink(CInstanceCpp& owner) : m_owner(owner) {}
        void OnReceive(const void* data, std::size_t length) override { Call("receive", data, length); }
        void OnConnected() override { Call("connected"); }
        void OnDisconnected() override { Call("disconnected"); }
        void OnTimeout() override { Call("timeout"); }

    private:
        void Call(const char* szKind, const void* data = nullptr, std::size_t length = 0)
        {
            m_owner.Notify(szKind, data, length);
            if (m_owner.m_bThrow)
                throw std::runtime_error("host code failed");
        }
        CInstanceCpp& m_owner;
    };

    CSink m_sink;
    CQuillon* m_pInstance = nullptr;
};

// nTextFormat goes into the third field of either format block; with 3 the wrapper marks itself
// wide.
inline std::unique_ptr<CInstance> MakeInstance(Api api, const std::string& strUser = "",
                                               const std::string& strPassword = "", int nTextFormat = 1)
{
    if (api == Api::C)
        return std::make_unique<CInstanceC>(strUser, strPassword, QuillonFormatC{0, 1, nTextFormat, 0});
    return std::make_unique<CInstanceCpp>(strUser, strPassword, QuillonFormat{true, true, nTextFormat, 0});
}
} // namespace qtest
