// Bodies of the log-on messages: little-endian integers, counted strings and the fixed records,
// written and read from the decoder's side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qtest
{

class CPayloadWriter
{
public:
    CPayloadWriter& U8(uint8_t n);
    CPayloadWriter& Bool(bool b) { return U8(b ? 1 : 0); }
    CPayloadWriter& U32(uint32_t n);
    CPayloadWriter& I32(int32_t n) { return U32(static_cast<uint32_t>(n)); }
    // A 32-bit byte count, then the bytes.
    CPayloadWriter& Str(std::string_view s);
    CPayloadWriter& Raw(std::string_view s);
    const std::string& Data() const { return m_strData; }

private:
    std::string m_strData;
};

// Reads from the start of a payload; the first read that finds too few bytes fails it for good.
class CPayloadReader
{
public:
    explicit CPayloadReader(std::string_view data) : m_data(data) {}
    bool U8(uint8_t& n);
    bool U32(uint32_t& n);
    bool I32(int32_t& n);
    // Leaves s unchanged on failure; a count larger than what is left reserves nothing.
    bool Str(std::string& s);
    bool Raw(size_t nCount, std::string& s);
    bool Ok() const { return m_bOk; }
    size_t Remaining() const { return m_data.size() - m_nPos; }

private:
    std::string_view m_data;
    size_t m_nPos = 0;
    bool m_bOk = true;
};

// The client's settings block, 10 bytes on the wire.
struct WireFormat
{
    bool bOption1 = false;
    bool bOption2 = false;
    uint32_t nTextFormat = 0;
    uint32_t nOption4 = 0;
    bool operator==(const WireFormat& o) const
    {
        return bOption1 == o.bOption1 && bOption2 == o.bOption2 && nTextFormat == o.nTextFormat &&
               nOption4 == o.nOption4;
    }
};

struct ServerInfo
{
    uint8_t nInfo1 = 1;
    uint8_t nInfo2 = 0;
    uint8_t nInfo3 = 0;
    uint8_t nInfo4 = 0;
    uint32_t nInfo5 = 0x00010000;
    std::string strInfo1 = "Quillon test decoder";
    std::string strInfo2 = "1.0";
    std::string strInfo3 = "card 1";
    std::string strInfo4;
};

std::string EncodeServerInfoMsg(uint32_t nFlags, const ServerInfo& info);
bool DecodeServerInfoMsg(std::string_view body, uint32_t& nFlags, ServerInfo& info);

struct ConnectRequest
{
    std::string strUser;
    std::string strPassword;
    uint8_t a = 1;
    uint8_t b = 2;
    int32_t c = -1;
    WireFormat format;
    uint32_t d = 0x10000;
};

std::string EncodeConnectRequest(const ConnectRequest& request);
// The whole body must be the request: a short body or trailing bytes give nothing.
std::optional<ConnectRequest> ParseConnectRequest(std::string_view body);

} // namespace qtest
