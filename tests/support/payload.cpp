/*
 * Builds and parses the binary message bodies. CPayloadWriter appends fields to a string, with
 * each string prefixed by its U32 length. CPayloadReader walks a view and keeps a failure flag, so
 * after the first short read every later read fails too. The encoders and decoders chain calls
 * with && and stop at the first failure.
 */
#include "payload.h"

#include "wire.h"

namespace qtest
{

CPayloadWriter& CPayloadWriter::U8(uint8_t n)
{
    m_strData.push_back(static_cast<char>(n));
    return *this;
}

CPayloadWriter& CPayloadWriter::U32(uint32_t n)
{
    PutU32(m_strData, n);
    return *this;
}

CPayloadWriter& CPayloadWriter::Str(std::string_view s)
{
    U32(static_cast<uint32_t>(s.size()));
    m_strData.append(s);
    return *this;
}

CPayloadWriter& CPayloadWriter::Raw(std::string_view s)
{
    m_strData.append(s);
    return *this;
}

bool CPayloadReader::U8(uint8_t& n)
{
    // The assignment records the failure for all later reads and returns false.
    if (!m_bOk || Remaining() < 1)
        return m_bOk = false;
    n = static_cast<uint8_t>(m_data[m_nPos++]);
    return true;
}

bool CPayloadReader::U32(uint32_t& n)
{
    if (!m_bOk || Remaining() < 4)
        return m_bOk = false;
    n = GetU32(m_data.data() + m_nPos);
    m_nPos += 4;
    return true;
}

bool CPayloadReader::I32(int32_t& n)
{
    uint32_t u = 0;
    if (!U32(u))
        return false;
    // Keeps the bits as they are, so 0xFFFFFFFF reads as -1.
    n = static_cast<int32_t>(u);
    return true;
}

bool CPayloadReader::Str(std::string& s)
{
    uint32_t nCount = 0;
    if (!U32(nCount))
        return false;
    // A length larger than what remains fails in Raw before anything is copied.
    return Raw(nCount, s);
}

bool CPayloadReader::Raw(size_t nCount, std::string& s)
{
    if (!m_bOk || nCount > Remaining())
        return m_bOk = false;
    s.assign(m_data.data() + m_nPos, nCount);
    m_nPos += nCount;
    return true;
}

namespace
{
void WriteFormat(CPayloadWriter& w, const WireFormat& f)
{
    // ReadFormat reads the two flags back as single bytes, with any nonzero value meaning true.
    w.Bool(f.bOption1).Bool(f.bOption2).U32(f.nTextFormat).U32(f.nOption4);
}

bool ReadFormat(CPayloadReader& r, WireFormat& f)
{
    uint8_t b1 = 0, b2 = 0;
    // The flags are assigned even on failure; callers then throw the whole result away.
    bool bOk = r.U8(b1) && r.U8(b2) && r.U32(f.nTextFormat) && r.U32(f.nOption4);
    f.bOption1 = b1 != 0;
    f.bOption2 = b2 != 0;
    return bOk;
}
} // namespace

std::string EncodeServerInfoMsg(uint32_t nFlags, const ServerInfo& info)
{
    CPayloadWriter w;
    w.U32(nFlags).U8(info.nInfo1).U8(info.nInfo2).U8(info.nInfo3).U8(info.nInfo4).U32(info.nInfo5);
    w.Str(info.strInfo1).Str(info.strInfo2).Str(info.strInfo3).Str(info.strInfo4);
    return w.Data();
}

bool DecodeServerInfoMsg(std::string_view body, uint32_t& nFlags, ServerInfo& info)
{
    // Decodes into locals and only copies them to the outputs on success, so a failed decode
    // leaves them untouched. Trailing bytes are accepted here.
    CPayloadReader r(body);
    ServerInfo read;
    uint32_t nReadFlags = 0;
    bool bOk = r.U32(nReadFlags) && r.U8(read.nInfo1) && r.U8(read.nInfo2) && r.U8(read.nInfo3) &&
               r.U8(read.nInfo4) && r.U32(read.nInfo5) && r.Str(read.strInfo1) && r.Str(read.strInfo2) &&
               r.Str(read.strInfo3) && r.Str(read.strInfo4);
    if (!bOk)
        return false;
    nFlags = nReadFlags;
    info = read;
    return true;
}

std::string EncodeConnectRequest(const ConnectRequest& request)
{
    CPayloadWriter w;
    w.Str(request.strUser).Str(request.strPassword).U8(request.a).U8(request.b).I32(request.c);
    WriteFormat(w, request.format);
    w.U32(request.d);
    return w.Data();
}

std::optional<ConnectRequest> ParseConnectRequest(std::string_view body)
{
    CPayloadReader r(body);
    ConnectRequest req;
    bool bOk = r.Str(req.strUser) && r.Str(req.strPassword) && r.U8(req.a) && r.U8(req.b) && r.I32(req.c) &&
               ReadFormat(r, req.format) && r.U32(req.d);
    // Unlike DecodeServerInfoMsg, bytes left over after the last field reject the whole request.
    if (!bOk || r.Remaining() != 0)
        return std::nullopt;
    return req;
}

} // namespace qtest
