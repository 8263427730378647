#include "communication/xmlconnection.h"

CXMLConnection::~CXMLConnection() = default;

void CXMLConnection::HandleMessage(const CTransportMsg& msg)
{
    if ((msg.m_nId & MSG_XML) != MSG_XML)
        return;
    // Receivers may treat the text as zero-terminated: std::string keeps a zero byte after its last
    // character, also for an empty body, and data() points at it then.
    const std::string& strBody = msg.m_strData;
    OnXMLMessage(strBody.data(), strBody.size());
}

void CXMLConnection::SendXML(const char* data, std::size_t length, int n)
{
    // A caller's null pointer can only stand for an empty text; with a length it points at nothing.
    if (data == nullptr)
    {
        if (length != 0)
            return;
        data = "";
    }
    CTransportMsg Msg(MSG_XML, data, length, 0, false);
    if (n != 0)
    {
        Msg.m_nId = MSG_XML + static_cast<DWORD>(n);
        Msg.m_bReplace = true;
        Msg.m_nPriority = -1;
    }
    SendTransportMsg(Msg);
}

CXMLClientConnection::~CXMLClientConnection() = default;

void CXMLClientConnection::OnMessage(const CTransportMsg& msg)
{
    HandleMessage(msg);
}

void CXMLClientConnection::SendConnectRequest(const std::string& user, const std::string& password,
                                              const BYTE& a, const BYTE& b, LONG c, QuillonFormat format,
                                              DWORD d)
{
    CClientConnection::SendConnectRequest(user, password, a, b, c, format, d);
}

void CXMLClientConnection::SendTransportMsg(CTransportMsg& msg)
{
    CCryptConnection::SendMsg(msg);
}
