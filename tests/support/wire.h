// Frames and transfers as the decoder sees them: building frames, cutting them out of a byte
// stream and putting transfers together again. Pure code without I/O, written apart from the
// library so that a fault in one cannot hide behind the same fault in the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace qtest
{

constexpr uint32_t kLinkSignature = 0x27832734;
constexpr size_t kHeaderSize = 16;
constexpr uint32_t kMaxPiece = 32768;
constexpr uint32_t kIdIdle = 0xFFFFFFFF;
constexpr uint32_t kIdClose = 0xFFFFFFFE;
constexpr uint32_t kIdKeepAlive = 0xFFFFFFFD;
constexpr uint32_t kLastTransferId = 0xFFFFFFFC;

constexpr uint32_t kMsgGreeting = 0x100000;
constexpr uint32_t kMsgServerInfo = 0x100001;
constexpr uint32_t kMsgKeyValidation = 0x100002;
constexpr uint32_t kMsgRejection = 0x100003;
constexpr uint32_t kMsgConnectRequest = 0x200000;
constexpr uint32_t kMsgKeyProof = 0x200001;
constexpr uint32_t kMsgHandshakeDone = 0x200002;
constexpr uint32_t kMsgXml = 0x3000000;

constexpr size_t kRejectRecordSize = 292;

// Any id with both XML bits set is an XML message.
inline bool IsXmlId(uint32_t nId)
{
    return (nId & kMsgXml) == kMsgXml;
}

void PutU32(std::string& out, uint32_t n);
uint32_t GetU32(const char* p);
std::string U32Bytes(uint32_t n);

// One frame: header and payload in one string.
std::string MakeFrame(uint32_t nId, uint32_t nCount, std::string_view payload);
std::string IdleFrame();
std::string CloseFrame();
std::string KeepAliveFrame();

// Number of frames a body of this many bytes needs (the 4 id bytes included).
uint32_t FrameCount(size_t nBodySize);

// All frames of one message under one transfer id, concatenated in order.
std::string MessageFrames(uint32_t nTransferId, uint32_t nMsgId, std::string_view body);

struct Frame
{
    uint32_t nId = 0;
    uint32_t nSize = 0;
    uint32_t nCount = 0;
    std::string strPayload;
};

// Cuts frames from a byte stream fed in arbitrary pieces. Bytes that do not start a valid header
// are skipped one at a time. Holds at most one incomplete frame plus the last piece fed.
class CFrameReader
{
public:
    void Feed(std::string_view bytes);
    // Takes the next complete frame; false when more bytes are needed.
    bool Next(Frame& frame);
    size_t SkippedBytes() const { return m_nSkipped; }
    size_t Buffered() const { return m_strBuf.size() - m_nPos; }

private:
    void Compact();

    std::string m_strBuf;
    size_t m_nPos = 0;
    size_t m_nSkipped = 0;
};

struct WireMessage
{
    uint32_t nTransferId = 0;
    uint32_t nId = 0;
    std::string strBody;
};

// Rebuilds messages from data frames, keyed by transfer id. A peer that opens transfers it never
// finishes cannot make it grow without bound: beyond the limits the oldest transfer is dropped.
class CReassembler
{
public:
    explicit CReassembler(size_t nMaxBody = 64u << 20, size_t nMaxPending = 256);
    // True when this frame completed its transfer; msg then holds the message.
    bool Add(const Frame& frame, WireMessage& msg);
    size_t Pending() const { return m_pending.size(); }
    size_t Dropped() const { return m_nDropped; }

private:
    struct Transfer
    {
        uint32_t nReceived = 0;
        WireMessage msg;
    };

    size_t m_nMaxBody;
    size_t m_nMaxPending;
    size_t m_nDropped = 0;
    std::deque<Transfer> m_pending;
};

} // namespace qtest
