#pragma once
// XML typing of application messages: the id that marks an XML text, the test that recognises one
// on arrival, and the join between the client connection and the layer above that reads and writes
// XML. The library never looks inside the texts.
#include "communication/clientconnection.h"

#include <cstddef>

constexpr DWORD MSG_XML = 0x3000000;

class CXMLConnection
{
public:
    CXMLConnection() = default;
    virtual ~CXMLConnection();
    CXMLConnection(const CXMLConnection&) = delete;
    CXMLConnection& operator=(const CXMLConnection&) = delete;

    // One received XML text: length bytes at data, followed in memory by a zero byte that length
    // does not count. Valid only during the call. @locality link main thread.
    virtual void OnXMLMessage(const void* data, std::size_t length) = 0;
    // Hands an outgoing message to the connection below, which copies what it queues.
    virtual void SendTransportMsg(CTransportMsg& msg) = 0;

    // Delivers msg to OnXMLMessage when both XML bits of its id are set; ignores it otherwise.
    // @locality link main thread.
    void HandleMessage(const CTransportMsg& msg);
    // Sends length bytes at data as one XML message. A non-zero n makes it a replaceable message of
    // id MSG_XML + n that ranks after every ordinary one. @locality any thread; no lock of its own.
    void SendXML(const char* data, std::size_t length, int n);
};

class CXMLClientConnection : public CClientConnection, public CXMLConnection
{
public:
    CXMLClientConnection() = default;
    ~CXMLClientConnection() override;

    // @locality link main thread.
    void OnMessage(const CTransportMsg& msg) override;
    // @locality link main thread; takes the outgoing queue's lock.
    void SendConnectRequest(const std::string& user, const std::string& password, const BYTE& a,
                            const BYTE& b, LONG c, QuillonFormat format, DWORD d) override;
    // @locality any thread; takes the outgoing queue's lock.
    void SendTransportMsg(CTransportMsg& msg) override;
};
