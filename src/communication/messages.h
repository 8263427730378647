#pragma once
// The records that carry messages through the core: one application message, one wire piece of a
// split message, and the outgoing and incoming transfer elements of the message splitter.
#include "platform/types.h"

#include <cstddef>
#include <list>
#include <string>

// One application message. Only the id and the body ever leave the process.
class CTransportMsg
{
public:
    CTransportMsg() = default;
    CTransportMsg(DWORD nId, int nPriority, bool bReplace)
        : m_nId(nId), m_bReplace(bReplace), m_nPriority(nPriority)
    {
    }
    CTransportMsg(DWORD nId, const char* pData, std::size_t nLength, int nPriority, bool bReplace)
        : m_nId(nId), m_strData(pData, nLength), m_bReplace(bReplace), m_nPriority(nPriority)
    {
    }
    CTransportMsg(const CTransportMsg& msg) { *this = msg; }
    CTransportMsg& operator=(const CTransportMsg& msg)
    {
        if (this != &msg)
        {
            m_nId = msg.m_nId;
            m_strData = msg.m_strData;
            m_bReplace = msg.m_bReplace;
            m_nPriority = msg.m_nPriority;
        }
        return *this;
    }

    DWORD m_nId = 0;
    std::string m_strData;
    bool m_bReplace = false;
    int m_nPriority = 0;
};

// One wire piece of a split message.
class CTransferMsg
{
public:
    CTransferMsg(DWORD nCount, const char* pData, std::size_t nSize) : m_nCount(nCount), m_strPiece(pData, nSize) {}

    DWORD m_nCount;
    std::string m_strPiece;
};

// One outgoing transfer: its id and the pieces not yet handed out, which it owns.
struct TransferMsgElement
{
    TransferMsgElement() = default;
    ~TransferMsgElement()
    {
        for (CTransferMsg* pPiece : m_pieces)
            delete pPiece;
    }
    TransferMsgElement(const TransferMsgElement&) = delete;
    TransferMsgElement& operator=(const TransferMsgElement&) = delete;

    DWORD m_nTransferId = 0;
    std::list<CTransferMsg*> m_pieces;
};

// One incoming transfer. Deleting it does not delete m_pMsg: whoever deletes the element decides
// what becomes of the message.
struct TransportMsgElement
{
    DWORD m_nTransferId;
    DWORD m_nReceived;
    CTransportMsg* m_pMsg;
};
