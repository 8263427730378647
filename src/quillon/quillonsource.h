#pragma once
// The one object behind every Quillon instance: the client connection and the client
// communications manager in one, joined to the host's notification sink. It answers the core's
// hooks, turns the core's events into sink calls, and writes the library's only XML text of its
// own, the not-connected error message.
#include "communication/client.h"
#include "communication/xmlconnection.h"
#include "platform/critsec.h"
#include "platform/threadend.h"
#include "quillon/quilloncpp.h"

#include <cstddef>
#include <string>

class CQuillonSource : public CXMLClientConnection, public CClientComms
{
public:
    // Texts are NUL-terminated and copied (NULL counts as empty); the block is copied (NULL: all 0).
    // @locality a host thread.
    CQuillonSource(CQuillonSink* pSink, const char* user, const char* password, const QuillonFormat* format);
    // Stops the instance and waits for its threads. Never from inside a notification of this
    // instance: it would wait for the notifying thread, and a destructor cannot decline.
    ~CQuillonSource() override;

    // @locality any thread; refused (returns at once) inside a notification of this instance.
    void Connect(const char* address, const char* port);
    // @locality any thread; returns at once.
    void Disconnect();
    // @locality any thread; takes m_cs only to deliver the error message.
    void SendXMLMessage(const void* data, std::size_t length);

    // The library's own error message and its length in bytes for a text format, without the
    // terminating zero that follows it in storage.
    static const void* NotConnectedMessage(std::int32_t nTextFormat, std::size_t& nLength);
    // Live instances in the process. @locality any thread; takes the start-up lock.
    static int LiveInstances();
    // This thread is inside a notification of this instance, also one that a notification of
    // another instance holds. Ending or reconnecting the instance from here would wait for this
    // very thread, so those calls are refused. @locality any thread; reads this thread's own state.
    bool InsideOwnNotification() const;

protected:
    // Connection hooks. @locality link main thread.
    void OnConnectRequested() override;
    void OnConnected() override;
    void OnDisconnected() override;
    void OnLinkClosed() override;
    void OnXMLMessage(const void* data, std::size_t length) override;

    // Communications hooks.
    CConnection* GetConnection() override;
    void LinkClosed(CConnection* pConnection, bool& bWasOnStack) override;
    // @locality communication thread.
    void OnTimeout() override;

private:
    // Calls the sink under m_cs; an exception from the host's code stops at this boundary, while
    // the unwinding of a host thread that ends itself inside the call (pthread_exit in the "not
    // connected" reply) passes, releasing m_cs and the notification frame.
    template <class F> QUILLON_PASSES_THREAD_END void Notify(F fnCall);

    CQuillonSink* m_pSink;
    std::string m_strUser;
    std::string m_strPassword;
    QuillonFormat m_format;
    CCriticalSection m_cs;
};
