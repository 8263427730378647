// Received bytes through the frame cutter and into reassembly, as the link's receive thread takes
// them. The first input byte picks how the rest is cut into reads, the second whether reassembly
// runs with small bounds (so that dropping transfers is exercised); the rest is the byte stream.
#include "communication/linkframe.h"
#include "communication/msgtransformer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace
{
void Check(bool bHolds)
{
    if (!bHolds)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    if (nSize < 2)
        return 0;
    static const std::size_t READ_LIMITS[] = {1, 3, 16, 100, 512, 4096, 70000};
    std::uint32_t nState = pData[0] * 2654435761u + 1;
    const std::size_t nReadLimit = READ_LIMITS[pData[0] % (sizeof READ_LIMITS / sizeof READ_LIMITS[0])];
    const bool bSmallBounds = (pData[1] & 1) != 0;
    const std::size_t nMaxBytes = bSmallBounds ? 40000 : CMsgTransformer::DEFAULT_MAX_INCOMING_BYTES;
    const std::size_t nMaxTransfers = bSmallBounds ? 3 : CMsgTransformer::DEFAULT_MAX_INCOMING_TRANSFERS;
    pData += 2;
    nSize -= 2;

    CFrameCutter cutter;
    CMsgTransformer transformer;
    transformer.SetIncomingLimits(nMaxBytes, nMaxTransfers);
    bool bClosed = false;
    for (std::size_t nPos = 0; nPos < nSize && !bClosed;)
    {
        nState = nState * 1103515245u + 12345u;
        std::size_t nRead = 1 + (nState >> 8) % nReadLimit;
        if (nRead > nSize - nPos)
            nRead = nSize - nPos;
        cutter.Append(reinterpret_cast<const char*>(pData + nPos), nRead);
        nPos += nRead;
        for (;;)
        {
            LinkFrameHeader header{};
            const char* pPayload = nullptr;
            const CFrameCutter::Result result = cutter.Next(header, pPayload);
            if (result == CFrameCutter::NEED_MORE)
            {
                // At most one incomplete frame is held once the cutter has had its say.
                Check(cutter.Buffered() < LINK_HEADER_SIZE + LINK_MAX_PIECE);
                break;
            }
            if (result == CFrameCutter::CLOSE)
            {
                Check(cutter.Buffered() == 0);
                bClosed = true;
                break;
            }
            if (result == CFrameCutter::IDLE)
                continue;
            Check(header.nSig == LINK_SIGNATURE && header.nSize <= LINK_MAX_PIECE &&
                  header.nId != TRANSFER_ID_IDLE && header.nId != TRANSFER_ID_CLOSE);
            if (transformer.AddPiece(header.nId, header.nCount, pPayload, header.nSize))
            {
                std::unique_ptr<CTransportMsg> pMsg(transformer.TakeMessage(header.nId));
                Check(pMsg != nullptr && pMsg->m_nPriority == 0 && !pMsg->m_bReplace);
            }
            Check(transformer.IncomingBytes() <= nMaxBytes &&
                  transformer.IncomingTransfers() <= nMaxTransfers);
        }
    }
    return 0;
}
