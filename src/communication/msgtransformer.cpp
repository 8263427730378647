/*
 * Cuts each outgoing message into pieces queued under a new transfer id, and rebuilds incoming
 * messages by appending arriving pieces to the message of their transfer id until the piece count
 * is reached. The sending path is SplitMessage once, then GetNextPiece until it returns null,
 * which frees the transfer. The receiving path is AddPiece until it returns true, then
 * TakeMessage, which hands over the message. m_nIncomingBytes counts the body bytes held by
 * pending incoming messages; DropMessage and TakeMessage keep it in step. m_incoming stays in
 * order of first arrival, so its front is always the oldest pending transfer.
 */
#include "communication/msgtransformer.h"

#include "communication/linkframe.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

namespace
{
// The transfer-id counter never hands out the ids that the link reserves for its control frames.
constexpr DWORD MAX_TRANSFER_ID = 0xFFFFFFFC;
// Bytes of message id at the start of each transfer's stream; SplitMessage writes them least
// significant first and ReadLE32 reads them back the same way.
constexpr std::size_t MESSAGE_ID_SIZE = 4;

// Works through unsigned bytes so a byte such as 0x80 is not sign-extended into the higher bits;
// bytes 01 00 00 00 give 1.
DWORD ReadLE32(const char* p)
{
    const auto* pBytes = reinterpret_cast<const unsigned char*>(p);
    return static_cast<DWORD>(pBytes[0]) | static_cast<DWORD>(pBytes[1]) << 8 |
           static_cast<DWORD>(pBytes[2]) << 16 | static_cast<DWORD>(pBytes[3]) << 24;
}
} // namespace

CMsgTransformer::CMsgTransformer() : m_idCreator(0, MAX_TRANSFER_ID) {}

// Each incoming element's message is deleted before the element; dropped transfers hold null
// there, which delete accepts.
CMsgTransformer::~CMsgTransformer()
{
    for (TransferMsgElement* pElement : m_outgoing)
        delete pElement;
    for (TransportMsgElement* pElement : m_incoming)
    {
        delete pElement->m_pMsg;
        delete pElement;
    }
}

// @locality the sending thread; takes the id counter's lock.
DWORD CMsgTransformer::SplitMessage(const CTransportMsg& msg)
{
    auto pElement = std::make_unique<TransferMsgElement>();
    pElement->m_nTransferId = m_idCreator.NextId(false);

    const std::string& strBody = msg.m_strData;
    const std::size_t nTotal = MESSAGE_ID_SIZE + strBody.size();
    // Rounds up: a body of 2*LINK_MAX_PIECE bytes gives nTotal = 2*LINK_MAX_PIECE+4, so nCount is
    // 3.
    const DWORD nCount = static_cast<DWORD>(nTotal / LINK_MAX_PIECE + (nTotal % LINK_MAX_PIECE != 0 ? 1 : 0));
    auto addPiece = [&](const char* pData, std::size_t nSize)
    {
        // The piece is held by a unique_ptr until the list has it, so a throwing push_back does
        // not leak it.
        auto pPiece = std::make_unique<CTransferMsg>(nCount, pData, nSize);
        pElement->m_pieces.push_back(pPiece.get());
        pPiece.release();
    };

    // The first piece carries the message id and as much of the body as fits; the others are
    // plain slices of the body, so the body is copied once, straight into its pieces.
    const std::size_t nFirstBody = std::min<std::size_t>(strBody.size(), LINK_MAX_PIECE - MESSAGE_ID_SIZE);
    std::string strFirst;
    strFirst.reserve(MESSAGE_ID_SIZE + nFirstBody);
    // Written byte by byte so the id's wire order does not depend on the host's byte order.
    for (int i = 0; i < 4; ++i)
        strFirst.push_back(static_cast<char>((msg.m_nId >> (8 * i)) & 0xFF));
    strFirst.append(strBody, 0, nFirstBody);
    addPiece(strFirst.data(), strFirst.size());
    // In the example above the first piece takes LINK_MAX_PIECE-4 body bytes, the loop then takes
    // LINK_MAX_PIECE bytes and finally the last 4.
    for (std::size_t nOffset = nFirstBody; nOffset < strBody.size(); nOffset += LINK_MAX_PIECE)
        addPiece(strBody.data() + nOffset, std::min<std::size_t>(LINK_MAX_PIECE, strBody.size() - nOffset));

    const DWORD nTransferId = pElement->m_nTransferId;
    m_outgoing.push_back(pElement.get());
    pElement.release();
    return nTransferId;
}

// @locality the sending thread.
CTransferMsg* CMsgTransformer::GetNextPiece(const DWORD& nTransferId)
{
    auto iList = std::find_if(m_outgoing.begin(), m_outgoing.end(),
                              [&](const TransferMsgElement* p) { return p->m_nTransferId == nTransferId; });
    if (iList == m_outgoing.end())
        return nullptr;
    TransferMsgElement* pElement = *iList;
    if (!pElement->m_pieces.empty())
    {
        CTransferMsg* pPiece = pElement->m_pieces.front();
        pElement->m_pieces.pop_front();
        return pPiece;
    }
    // Null is returned both for an unknown id and for a finished transfer; a sender must call once
    // more after the last piece, or the element stays in m_outgoing.
    m_outgoing.erase(iList);
    delete pElement;
    return nullptr;
}

// @locality the receiving thread.
bool CMsgTransformer::AddPiece(const DWORD& nTransferId, DWORD nCount, const char* pData, const DWORD& nSize)
{
    const char* pShare = pData;
    std::size_t nShare = nSize;
    auto iList = FindIncoming(nTransferId);
    if (iList == m_incoming.end())
    {
        // A zero transfer limit refuses every new transfer.
        if (nSize < MESSAGE_ID_SIZE || m_nMaxIncomingTransfers == 0)
            return false;
        // The front is the oldest transfer, freed with whatever it held.
        if (m_incoming.size() >= m_nMaxIncomingTransfers)
            FreeIncoming(m_incoming.begin());
        auto pMsg = std::make_unique<CTransportMsg>(ReadLE32(pData), 0, false);
        auto pElement =
            std::make_unique<TransportMsgElement>(TransportMsgElement{nTransferId, 0, pMsg.get()});
        m_incoming.push_back(pElement.get());
        pElement.release();
        pMsg.release();
        iList = std::prev(m_incoming.end());
        // The id bytes are not body: they are skipped, and the byte count and bound see only the
        // rest.
        pShare += MESSAGE_ID_SIZE;
        nShare -= MESSAGE_ID_SIZE;
    }

    TransportMsgElement* pElement = *iList;
    // Every piece counts, including empty ones and pieces of a dropped transfer, so a dropped
    // transfer still ends on time.
    pElement->m_nReceived++;
    if (pElement->m_pMsg != nullptr && nShare > 0)
    {
        // Make room by dropping the transfers that have waited longest; once this one has to go,
        // its piece goes with it and nothing more needs to be freed.
        for (auto iOld = m_incoming.begin(); iOld != m_incoming.end() && pElement->m_pMsg != nullptr &&
                                             m_nIncomingBytes + nShare > m_nMaxIncomingBytes;
             ++iOld)
        {
            // Already dropped transfers hold no bytes. With 90 held, a bound of 100 and a 20-byte
            // share, dropping an oldest transfer holding 30 leaves 60, and 80 fits.
            if ((*iOld)->m_pMsg != nullptr)
                DropMessage(*iOld);
        }
        if (pElement->m_pMsg != nullptr)
        {
            pElement->m_pMsg->m_strData.append(pShare, nShare);
            m_nIncomingBytes += nShare;
        }
    }

    // Completion goes by pieces counted against the count in this piece, not by bytes.
    const bool bComplete = pElement->m_nReceived >= nCount;
    if (pElement->m_pMsg == nullptr)
    {
        // A dropped transfer is never delivered; its record goes once its last piece is in.
        if (bComplete)
            FreeIncoming(iList);
        return false;
    }
    return bComplete;
}

// @locality the receiving thread.
CTransportMsg* CMsgTransformer::TakeMessage(const DWORD& nTransferId)
{
    auto iList = FindIncoming(nTransferId);
    if (iList == m_incoming.end() || (*iList)->m_pMsg == nullptr)
        return nullptr;
    TransportMsgElement* pElement = *iList;
    CTransportMsg* pMsg = pElement->m_pMsg;
    // The message leaves the held set, so its bytes leave the count.
    m_nIncomingBytes -= pMsg->m_strData.size();
    m_incoming.erase(iList);
    delete pElement;
    return pMsg;
}

// Lowering a bound frees nothing at once; it takes effect on the next piece.
void CMsgTransformer::SetIncomingLimits(std::size_t nMaxBytes, std::size_t nMaxTransfers)
{
    m_nMaxIncomingBytes = nMaxBytes;
    m_nMaxIncomingTransfers = nMaxTransfers;
}

std::list<TransportMsgElement*>::iterator CMsgTransformer::FindIncoming(DWORD nTransferId)
{
    return std::find_if(m_incoming.begin(), m_incoming.end(),
                        [&](const TransportMsgElement* p) { return p->m_nTransferId == nTransferId; });
}

// Only for an element whose message is still held; the element stays in m_incoming to count the
// pieces still to come.
void CMsgTransformer::DropMessage(TransportMsgElement* pElement)
{
    m_nIncomingBytes -= pElement->m_pMsg->m_strData.size();
    delete pElement->m_pMsg;
    pElement->m_pMsg = nullptr;
}

// Drops any held message first, so m_nIncomingBytes stays in step before the element is erased.
void CMsgTransformer::FreeIncoming(std::list<TransportMsgElement*>::iterator iList)
{
    TransportMsgElement* pElement = *iList;
    if (pElement->m_pMsg != nullptr)
        DropMessage(pElement);
    m_incoming.erase(iList);
    delete pElement;
}
