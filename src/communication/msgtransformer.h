#pragma once
// Cuts outgoing messages into numbered wire pieces and rebuilds incoming messages from theirs.
// A transfer's byte stream is the message id (4 bytes, little-endian) followed by the body, cut into
// pieces of LINK_MAX_PIECE bytes; every piece carries the transfer's piece count.
//
// No lock of its own: the sending side (SplitMessage, GetNextPiece) and the receiving side
// (AddPiece, TakeMessage) touch separate lists, so one thread may own each side.
#include "common/idcreator.h"
#include "communication/messages.h"
#include "platform/types.h"

#include <cstddef>
#include <list>

class CMsgTransformer
{
public:
    // Incomplete incoming transfers are bounded so that a peer that opens transfers and never ends
    // them cannot grow memory without end. The decoder writes one message completely before the
    // next, so in real traffic one transfer (plus perhaps a keep-alive) is pending at a time, and
    // messages run to hundreds of kilobytes at most: both bounds lie far beyond that.
    static constexpr std::size_t DEFAULT_MAX_INCOMING_BYTES = 64u << 20; // body bytes held
    static constexpr std::size_t DEFAULT_MAX_INCOMING_TRANSFERS = 1024;

    CMsgTransformer();
    virtual ~CMsgTransformer();
    CMsgTransformer(const CMsgTransformer&) = delete;
    CMsgTransformer& operator=(const CMsgTransformer&) = delete;

    // Registers a new outgoing transfer holding all pieces of msg and returns its transfer id.
    // @locality the sending thread.
    DWORD SplitMessage(const CTransportMsg& msg);

    // Hands out (caller deletes) the next piece of the transfer. Null when no such transfer exists,
    // or when it has no piece left, in which case the transfer is freed.
    // @locality the sending thread.
    CTransferMsg* GetNextPiece(const DWORD& nTransferId);

    // Adds one received piece; true when its transfer is complete. Pieces are appended in arrival
    // order. A piece that opens a transfer must hold the 4 bytes of the message id, or it is dropped.
    // When the piece would take the held bytes past the bound, the oldest pending transfers are
    // dropped until it fits (possibly its own); when a piece would open one transfer too many, the
    // oldest pending transfer is freed. The rest of a dropped transfer is counted and discarded as it
    // arrives, and the transfer is never reported complete.
    // @locality the receiving thread.
    bool AddPiece(const DWORD& nTransferId, DWORD nCount, const char* pData, const DWORD& nSize);

    // Removes the incoming transfer and hands out (caller deletes) its message; null when no
    // transfer with that id is pending or its message was dropped.
    // @locality the receiving thread.
    CTransportMsg* TakeMessage(const DWORD& nTransferId);

    // Internal: the bounds on pending incoming transfers, and what they hold now.
    void SetIncomingLimits(std::size_t nMaxBytes, std::size_t nMaxTransfers);
    std::size_t IncomingBytes() const { return m_nIncomingBytes; }
    std::size_t IncomingTransfers() const { return m_incoming.size(); }

private:
    std::list<TransportMsgElement*>::iterator FindIncoming(DWORD nTransferId);
    void DropMessage(TransportMsgElement* pElement);
    void FreeIncoming(std::list<TransportMsgElement*>::iterator iList);

    std::list<TransferMsgElement*> m_outgoing;
    // An element whose m_pMsg is null belongs to a dropped transfer: it only counts the pieces
    // still to come, so that they are not taken for the start of a new message.
    std::list<TransportMsgElement*> m_incoming;
    CIDCreator m_idCreator;

    std::size_t m_nIncomingBytes = 0;
    std::size_t m_nMaxIncomingBytes = DEFAULT_MAX_INCOMING_BYTES;
    std::size_t m_nMaxIncomingTransfers = DEFAULT_MAX_INCOMING_TRANSFERS;
};
