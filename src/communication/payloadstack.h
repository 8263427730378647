#pragma once
// Typed values in the bodies of log-on messages: a reader and a writer of little-endian fields,
// counted byte strings and the few fixed records the log-on exchanges. A body has no length or tag
// of its own; the link layer carries its size.
#include "platform/types.h"
#include "quillon/quilloncpp.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Size of the decoder's rejection record, copied as it stands.
constexpr std::size_t REJECTION_RECORD_SIZE = 292;

// Reads one payload from its start. Every read is checked against the bytes that remain; the first
// one that finds too few marks the reader failed for good, so a caller reads a whole record and
// asks IsOK once at the end.
class CInStack
{
public:
    // data must outlive the reader.
    explicit CInStack(const std::string& data) : m_pData(&data) {}

    // Copies the next n bytes to dst. With fewer than n left it fails and leaves dst and the
    // position as they were.
    void Read(void* dst, DWORD n);
    bool IsOK() const { return !m_bError; }
    std::size_t Remaining() const { return m_pData->size() - m_nPos; }

private:
    friend CInStack& operator>>(CInStack& in, std::string& str);

    const std::string* m_pData;
    DWORD m_nPos = 0;
    bool m_bError = false;
};

// Appends fields to one payload. Writing never fails.
class COutStack
{
public:
    explicit COutStack(std::string& data) : m_pData(&data) {}

    void Write(const void* src, DWORD n);

private:
    std::string* m_pData;
};

// The decoder's server information. The client keeps it and interprets none of it.
struct ServerInfo
{
    BYTE nInfo1 = 0;
    BYTE nInfo2 = 0;
    BYTE nInfo3 = 0;
    BYTE nInfo4 = 0;
    DWORD nInfo5 = 0;
    std::string strInfo1;
    std::string strInfo2;
    std::string strInfo3;
    std::string strInfo4;
};

// The body of the server-information message: the flags word that switches the body transforms on,
// then the server information.
struct ServerInfoMsg
{
    DWORD nFlags = 0;
    ServerInfo info;
};

// Writers, in the order a body is built.
COutStack& operator<<(COutStack& out, bool bValue);
COutStack& operator<<(COutStack& out, BYTE nValue);
COutStack& operator<<(COutStack& out, std::int32_t nValue);
COutStack& operator<<(COutStack& out, std::uint32_t nValue);
// A 32-bit count, then the bytes; zero bytes are carried like any other.
COutStack& operator<<(COutStack& out, const std::string& str);
// The 10-byte wire form: bOption1, bOption2, nTextFormat, nOption4.
COutStack& operator<<(COutStack& out, const QuillonFormat& format);

// Readers. A failed reader leaves every later target as it was.
CInStack& operator>>(CInStack& in, BYTE& nValue);
CInStack& operator>>(CInStack& in, std::int32_t& nValue);
CInStack& operator>>(CInStack& in, std::uint32_t& nValue);
// A count larger than what remains fails before any storage is reserved for it.
CInStack& operator>>(CInStack& in, std::string& str);
CInStack& operator>>(CInStack& in, ServerInfo& info);
CInStack& operator>>(CInStack& in, ServerInfoMsg& msg);
// The rejection record: REJECTION_RECORD_SIZE raw bytes.
CInStack& operator>>(CInStack& in, BYTE (&record)[REJECTION_RECORD_SIZE]);
