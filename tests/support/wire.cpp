/*
 * Builds and parses the wire format, in which every field is a little-endian 32-bit word. A frame
 * is a 16-byte header (signature, id, payload size, piece count) plus its payload. A message is
 * its 4-byte id plus its body, cut into pieces of at most kMaxPiece. CFrameReader buffers fed
 * bytes and cuts complete frames from them, and CReassembler joins the pieces of each transfer id
 * into a WireMessage.
 */
#include "wire.h"

#include <algorithm>

namespace qtest
{

// Writes the lowest byte first, so 0x3000000 becomes 00 00 00 03.
void PutU32(std::string& out, uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

uint32_t GetU32(const char* p)
{
    // Reading through unsigned char keeps bytes above 0x7F from sign-extending into the higher
    // bits.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

std::string U32Bytes(uint32_t n)
{
    std::string out;
    PutU32(out, n);
    return out;
}

// The field order here must match the offsets Next reads: id at 4, size at 8, count at 12.
std::string MakeFrame(uint32_t nId, uint32_t nCount, std::string_view payload)
{
    std::string out;
    out.reserve(kHeaderSize + payload.size());
    PutU32(out, kLinkSignature);
    PutU32(out, nId);
    PutU32(out, static_cast<uint32_t>(payload.size()));
    PutU32(out, nCount);
    out.append(payload);
    return out;
}

std::string IdleFrame()
{
    return MakeFrame(kIdIdle, 0, {});
}
std::string CloseFrame()
{
    return MakeFrame(kIdClose, 0, {});
}
std::string KeepAliveFrame()
{
    return MakeFrame(kIdKeepAlive, 1, U32Bytes(kIdKeepAlive));
}

uint32_t FrameCount(size_t nBodySize)
{
    // Rounds up over the id plus the body. A body of 32765 bytes gives 32769 bytes, so one full
    // piece and one more: 2 frames.
    size_t nTotal = 4 + nBodySize;
    return static_cast<uint32_t>(nTotal / kMaxPiece + (nTotal % kMaxPiece ? 1 : 0));
}

std::string MessageFrames(uint32_t nTransferId, uint32_t nMsgId, std::string_view body)
{
    std::string stream = U32Bytes(nMsgId);
    stream.append(body);
    uint32_t nCount = FrameCount(body.size());
    std::string out;
    out.reserve(stream.size() + nCount * kHeaderSize);
    // The stream always holds at least the 4 id bytes, so even an empty body gives one frame; the
    // last piece takes the remainder.
    for (size_t nOffset = 0; nOffset < stream.size(); nOffset += kMaxPiece)
        out += MakeFrame(nTransferId, nCount, std::string_view(stream).substr(nOffset, kMaxPiece));
    return out;
}

void CFrameReader::Feed(std::string_view bytes)
{
    // Consumed bytes are dropped only here, before new bytes arrive; Next only advances m_nPos.
    Compact();
    m_strBuf.append(bytes);
}

void CFrameReader::Compact()
{
    // Dropping consumed bytes in one go keeps byte-wise resynchronisation linear.
    if (m_nPos > 0)
    {
        m_strBuf.erase(0, m_nPos);
        m_nPos = 0;
    }
}

bool CFrameReader::Next(Frame& frame)
{
    while (m_strBuf.size() - m_nPos >= kHeaderSize)
    {
        const char* p = m_strBuf.data() + m_nPos;
        uint32_t nSig = GetU32(p);
        uint32_t nSize = GetU32(p + 8);
        // A wrong signature or a size above kMaxPiece rejects the header. The reader then moves on
        // by one byte and tries again.
        if (nSig != kLinkSignature || nSize > kMaxPiece)
        {
            ++m_nPos;
            ++m_nSkipped;
            continue;
        }
        // An incomplete frame stays in place, unconsumed, until a later Feed completes it. Fewer
        // than 16 remaining bytes also wait, unexamined.
        if (m_strBuf.size() - m_nPos < kHeaderSize + nSize)
            return false;
        frame.nId = GetU32(p + 4);
        frame.nSize = nSize;
        frame.nCount = GetU32(p + 12);
        frame.strPayload.assign(p + kHeaderSize, nSize);
        m_nPos += kHeaderSize + nSize;
        return true;
    }
    return false;
}

// A pending limit of 0 is raised to 1, so a new transfer always finds room after an eviction.
CReassembler::CReassembler(size_t nMaxBody, size_t nMaxPending)
    : m_nMaxBody(nMaxBody), m_nMaxPending(std::max<size_t>(nMaxPending, 1))
{
}

bool CReassembler::Add(const Frame& frame, WireMessage& msg)
{
    auto it = std::find_if(m_pending.begin(), m_pending.end(),
                           [&](const Transfer& t) { return t.msg.nTransferId == frame.nId; });
    if (it == m_pending.end())
    {
        // A first piece too short for the message id opens nothing.
        if (frame.strPayload.size() < 4)
            return false;
        if (m_pending.size() >= m_nMaxPending)
        {
            // Transfers are appended as they open, so the front is the oldest.
            m_pending.pop_front();
            ++m_nDropped;
        }
        Transfer t;
        t.msg.nTransferId = frame.nId;
        t.msg.nId = GetU32(frame.strPayload.data());
        m_pending.push_back(std::move(t));
        it = std::prev(m_pending.end());
        it->msg.strBody.append(frame.strPayload, 4, std::string::npos);
    }
    else
    {
        // A transfer that would exceed the body limit is erased and counted as dropped, and the
        // frame reports nothing.
        if (it->msg.strBody.size() + frame.strPayload.size() > m_nMaxBody)
        {
            m_pending.erase(it);
            ++m_nDropped;
            return false;
        }
        it->msg.strBody.append(frame.strPayload);
    }
    ++it->nReceived;
    // Completion compares against the count in the current frame, so a count of 0 or 1 completes
    // on the first piece.
    if (it->nReceived < frame.nCount)
        return false;
    msg = std::move(it->msg);
    m_pending.erase(it);
    return true;
}

} // namespace qtest
