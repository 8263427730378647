#include "communication/linkframe.h"

#include "platform/assertion.h"

#include <string_view>

namespace
{
void AppendLE32(std::string& str, DWORD nValue)
{
    for (int i = 0; i < 4; ++i)
        str.push_back(static_cast<char>((nValue >> (8 * i)) & 0xFF));
}

DWORD ReadLE32(const char* p)
{
    const auto* pBytes = reinterpret_cast<const unsigned char*>(p);
    return static_cast<DWORD>(pBytes[0]) | static_cast<DWORD>(pBytes[1]) << 8 |
           static_cast<DWORD>(pBytes[2]) << 16 | static_cast<DWORD>(pBytes[3]) << 24;
}

// The signature as it appears on the wire.
constexpr char SIGNATURE_BYTES[4] = {'\x34', '\x27', '\x83', '\x27'};
} // namespace

std::string BuildFrame(DWORD nId, DWORD nCount, const char* pPayload, std::size_t nSize)
{
    QASSERT(nSize <= LINK_MAX_PIECE);
    if (nSize > LINK_MAX_PIECE)
        return std::string();
    std::string strFrame;
    strFrame.reserve(LINK_HEADER_SIZE + nSize);
    AppendLE32(strFrame, LINK_SIGNATURE);
    AppendLE32(strFrame, nId);
    AppendLE32(strFrame, static_cast<DWORD>(nSize));
    AppendLE32(strFrame, nCount);
    if (nSize > 0)
        strFrame.append(pPayload, nSize);
    return strFrame;
}

std::string BuildIdleFrame()
{
    return BuildFrame(TRANSFER_ID_IDLE, 0, nullptr, 0);
}

std::string BuildCloseFrame()
{
    return BuildFrame(TRANSFER_ID_CLOSE, 0, nullptr, 0);
}

std::string BuildKeepAliveFrame()
{
    std::string strPayload;
    AppendLE32(strPayload, TRANSFER_ID_KEEPALIVE);
    return BuildFrame(TRANSFER_ID_KEEPALIVE, 1, strPayload.data(), strPayload.size());
}

// @locality the receiving thread.
void CFrameCutter::Append(const char* pData, std::size_t nLength)
{
    if (m_bClosed || nLength == 0)
        return;
    // Dropping the consumed prefix here, and never in Next, keeps each payload pointer valid until
    // the next call and moves the bytes at most once per read.
    if (m_nPos > 0)
    {
        m_strBuf.erase(0, m_nPos);
        m_nPos = 0;
    }
    m_strBuf.append(pData, nLength);
}

// @locality the receiving thread.
CFrameCutter::Result CFrameCutter::Next(LinkFrameHeader& header, const char*& pPayload)
{
    pPayload = nullptr;
    if (m_bClosed)
        return CLOSE;
    for (;;)
    {
        if (Buffered() < LINK_HEADER_SIZE)
            return NEED_MORE;
        if (!HeaderFitsAt(m_nPos))
        {
            Resynchronise();
            continue;
        }
        const char* pHeader = m_strBuf.data() + m_nPos;
        header.nSig = ReadLE32(pHeader);
        header.nId = ReadLE32(pHeader + 4);
        header.nSize = ReadLE32(pHeader + 8);
        header.nCount = ReadLE32(pHeader + 12);
        if (Buffered() < LINK_HEADER_SIZE + static_cast<std::size_t>(header.nSize))
            return NEED_MORE;
        if (header.nId == TRANSFER_ID_CLOSE)
        {
            // Whatever follows a close frame belongs to a stream that has ended.
            m_bClosed = true;
            m_strBuf.clear();
            m_strBuf.shrink_to_fit();
            m_nPos = 0;
            return CLOSE;
        }
        pPayload = pHeader + LINK_HEADER_SIZE;
        m_nPos += LINK_HEADER_SIZE + header.nSize;
        if (header.nId == TRANSFER_ID_IDLE)
        {
            pPayload = nullptr;
            return IDLE;
        }
        return DATA;
    }
}

bool CFrameCutter::HeaderFitsAt(std::size_t nPos) const
{
    const char* pHeader = m_strBuf.data() + nPos;
    return ReadLE32(pHeader) == LINK_SIGNATURE && ReadLE32(pHeader + 8) <= LINK_MAX_PIECE;
}

// Called with a full header's worth of bytes at m_nPos that is not a header. Moves to the next
// offset where a header fits, or, when none can be read yet, to the last 15 bytes: those may be
// the beginning of a header that the next read completes.
void CFrameCutter::Resynchronise()
{
    const std::string_view view(m_strBuf);
    const std::size_t nLast = m_strBuf.size() - LINK_HEADER_SIZE;
    std::size_t nFrom = m_nPos + 1;
    while (nFrom <= nLast)
    {
        const std::size_t nFound = view.find(std::string_view(SIGNATURE_BYTES, 4), nFrom);
        if (nFound == std::string_view::npos || nFound > nLast)
            break;
        if (HeaderFitsAt(nFound))
        {
            m_nPos = nFound;
            return;
        }
        nFrom = nFound + 1;
    }
    m_nPos = nLast + 1;
}
