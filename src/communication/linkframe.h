#pragma once
// The frames of the link protocol: a 16-byte little-endian header (signature, transfer id, payload
// size, number of frames in the transfer) followed by the payload. Building frames for the send
// side and cutting them out of the received byte stream for the receive side; no I/O here.
#include "platform/types.h"

#include <cstddef>
#include <string>

constexpr DWORD LINK_SIGNATURE = 0x27832734;
constexpr DWORD LINK_HEADER_SIZE = 16;
constexpr DWORD LINK_MAX_PIECE = 32768;
constexpr DWORD TRANSFER_ID_IDLE = 0xFFFFFFFF;
constexpr DWORD TRANSFER_ID_CLOSE = 0xFFFFFFFE;
constexpr DWORD TRANSFER_ID_KEEPALIVE = 0xFFFFFFFD;

struct LinkFrameHeader
{
    DWORD nSig;
    DWORD nId;
    DWORD nSize;
    DWORD nCount;
};

// One whole frame (header + payload) in one byte string, ready for a single Send. A payload longer
// than LINK_MAX_PIECE would make the peer lose sync, so it yields an empty string (and an assertion).
std::string BuildFrame(DWORD nId, DWORD nCount, const char* pPayload, std::size_t nSize);
std::string BuildIdleFrame();
std::string BuildCloseFrame();
// 20 bytes: a complete one-frame transfer whose message id is the keep-alive id, with no body.
std::string BuildKeepAliveFrame();

// Cuts frames out of a received byte stream. A header whose signature is wrong or whose size is
// above LINK_MAX_PIECE makes the cutter drop one byte and look again; it finds the next candidate
// by searching for the signature, so a long run of garbage costs linear time, with the same outcome
// as dropping the bytes one at a time. Holds at most one incomplete frame plus the last Append.
// Not thread-safe: one receiving thread owns it.
class CFrameCutter
{
public:
    enum Result
    {
        NEED_MORE,
        DATA,
        IDLE,
        CLOSE
    };

    void Append(const char* pData, std::size_t nLength);

    // Cuts the next frame. DATA (every id that is not idle or close, keep-alive included): header
    // filled, pPayload points to header.nSize bytes valid until the next Append or Next call.
    // IDLE: frame skipped whole. CLOSE: the rest of the buffer is discarded, and so is every byte
    // appended later; every further call returns CLOSE. NEED_MORE: wait for bytes.
    Result Next(LinkFrameHeader& header, const char*& pPayload);

    // Bytes held: an incomplete frame, or up to 15 bytes that may begin the next header.
    std::size_t Buffered() const { return m_strBuf.size() - m_nPos; }

private:
    bool HeaderFitsAt(std::size_t nPos) const;
    void Resynchronise();

    std::string m_strBuf;
    std::size_t m_nPos = 0; // bytes before this are consumed
    bool m_bClosed = false;
};
