#include "quillon/quillonsource.h"

#include "encryptcompress/encryption.h"

#include <cxxabi.h>

namespace
{
// Live instances; changed only under the start-up lock.
int g_nInstances = 0;

// The not-connected error message, 8-bit and UTF-16 (little-endian), each followed by a zero.
constexpr char NOT_CONNECTED_TEXT[] = "<Message version=\"1.0\">\n"
                                      "<Error id=\"8\" severity=\"error\">\n"
                                      "the client is not connected to a server\n"
                                      "</Error>\n"
                                      "</Message>";
constexpr std::size_t NOT_CONNECTED_CHARS = sizeof(NOT_CONNECTED_TEXT) - 1;
static_assert(NOT_CONNECTED_CHARS == 115, "the error message is 115 characters long");

struct CUtf16Text
{
    unsigned char bytes[(NOT_CONNECTED_CHARS + 1) * 2];
    CUtf16Text() : bytes{}
    {
        for (std::size_t i = 0; i <= NOT_CONNECTED_CHARS; ++i)
        {
            bytes[2 * i] = static_cast<unsigned char>(NOT_CONNECTED_TEXT[i]);
            bytes[2 * i + 1] = 0;
        }
    }
};
const CUtf16Text g_notConnectedUtf16;

constexpr std::int32_t TEXT_FORMAT_UTF16 = 3;

// The instances whose notification this thread is inside, innermost first. Notifications nest: in
// one instance's notification the host may send on another that is not logged on, and that one's
// error reply comes on the same thread before the send returns.
struct CNotificationFrame
{
    const CQuillonSource* pSource;
    const CNotificationFrame* pOuter;
};
// A plain pointer in the static TLS block (initial-exec): a thread's first look at it allocates
// nothing and calls nothing, also when the library was loaded with dlopen. Under the default model a
// loaded library's block is allocated at a thread's first use, and a child of fork whose first call
// (Stop) came there could wait for good on an allocator lock that another thread held at the fork.
__attribute__((tls_model("initial-exec"))) thread_local const CNotificationFrame* t_pInnermostFrame = nullptr;

// Holds one frame on this thread's chain for the length of a sink call.
class CNotificationScope
{
public:
    explicit CNotificationScope(const CQuillonSource* pSource) : m_frame{pSource, t_pInnermostFrame}
    {
        t_pInnermostFrame = &m_frame;
    }
    ~CNotificationScope() { t_pInnermostFrame = m_frame.pOuter; }
    CNotificationScope(const CNotificationScope&) = delete;
    CNotificationScope& operator=(const CNotificationScope&) = delete;

private:
    const CNotificationFrame m_frame;
};
} // namespace

// Creation is all or nothing: the instance is counted only by its last step, which cannot fail,
// and a failure before it shuts the library down again when no other instance keeps it up.
CQuillonSource::CQuillonSource(CQuillonSink* pSink, const char* user, const char* password,
                               const QuillonFormat* format)
try : m_pSink(pSink), m_strUser(user != nullptr ? user : ""),
    m_strPassword(password != nullptr ? password : ""),
    m_format(format != nullptr ? *format : QuillonFormat{false, false, 0, 0})
{
    if (!m_strPassword.empty() && !m_strUser.empty())
    {
        std::string strHashed;
        CEncryption::HashKeyText(strHashed, m_strPassword);
        m_strPassword.swap(strHashed);
    }
    CSingleLock lock(CComms::StartupLock());
    if (g_nInstances == 0)
        CComms::Initialize();
    ++g_nInstances;
}
catch (...)
{
    // The bases are gone by now; their start-up (CComms' constructor) is undone with them.
    CSingleLock lock(CComms::StartupLock());
    if (g_nInstances == 0)
        CComms::Uninitialize();
}

CQuillonSource::~CQuillonSource()
{
    {
        CSingleLock lock(m_cs);
        if (GetState() == STATE_CONNECTED)
            Disconnect();
    }
    // The end hook stops the live link and waits for it, so its disconnected notification comes
    // before this returns. m_cs must be free meanwhile: the ending link takes it to notify.
    CComms::Stop();
    CSingleLock lock(CComms::StartupLock());
    if (--g_nInstances == 0)
        CComms::Uninitialize();
}

int CQuillonSource::LiveInstances()
{
    CSingleLock lock(CComms::StartupLock());
    return g_nInstances;
}

bool CQuillonSource::InsideOwnNotification() const
{
    for (const CNotificationFrame* pFrame = t_pInnermostFrame; pFrame != nullptr; pFrame = pFrame->pOuter)
        if (pFrame->pSource == this)
            return true;
    return false;
}

void CQuillonSource::Connect(const char* address, const char* port)
{
    // Start waits for the worker, which waits for the live link: one of them may be this thread.
    if (InsideOwnNotification())
        return;
    CComms::Start(address != nullptr ? address : "", port != nullptr ? port : "");
}

void CQuillonSource::Disconnect()
{
    CComms::RequestStop();
}

const void* CQuillonSource::NotConnectedMessage(std::int32_t nTextFormat, std::size_t& nLength)
{
    if (nTextFormat == TEXT_FORMAT_UTF16)
    {
        nLength = NOT_CONNECTED_CHARS * 2;
        return g_notConnectedUtf16.bytes;
    }
    nLength = NOT_CONNECTED_CHARS;
    return NOT_CONNECTED_TEXT;
}

void CQuillonSource::SendXMLMessage(const void* data, std::size_t length)
{
    if (GetState() == STATE_CONNECTED)
    {
        // No bytes to copy from: nothing is sent.
        if (data == nullptr && length != 0)
            return;
        SendXML(static_cast<const char*>(data), length, 0);
        return;
    }
    std::size_t nLength = 0;
    const void* pText = NotConnectedMessage(m_format.nTextFormat, nLength);
    Notify([&](CQuillonSink* pSink) { pSink->OnReceive(pText, nLength); });
}

template <class F> void CQuillonSource::Notify(F fnCall)
{
    CSingleLock lock(m_cs);
    if (m_pSink == nullptr)
        return;
    CNotificationScope scope(this);
    try
    {
        fnCall(m_pSink);
    }
    catch (abi::__forced_unwind&)
    {
        // The host ended its own thread with pthread_exit inside the "not connected" reply. The
        // unwinding goes on: the frame and m_cs are let go on the way, so the instance stays whole.
        throw;
    }
    catch (...)
    {
        // The host's exception must not unwind through the library's threads.
    }
}

void CQuillonSource::OnConnectRequested()
{
    const BYTE a = 1;
    const BYTE b = 2;
    SendConnectRequest(m_strUser, m_strPassword, a, b, -1, m_format, 0x10000);
}

void CQuillonSource::OnConnected()
{
    Notify([](CQuillonSink* pSink) { pSink->OnConnected(); });
}

void CQuillonSource::OnDisconnected()
{
}

void CQuillonSource::OnLinkClosed()
{
    Notify([](CQuillonSink* pSink) { pSink->OnDisconnected(); });
}

void CQuillonSource::OnXMLMessage(const void* data, std::size_t length)
{
    Notify([&](CQuillonSink* pSink) { pSink->OnReceive(data, length); });
}

CConnection* CQuillonSource::GetConnection()
{
    return this;
}

void CQuillonSource::LinkClosed(CConnection* pConnection, bool& bWasOnStack)
{
    (void)pConnection;
    bWasOnStack = true;
}

void CQuillonSource::OnTimeout()
{
    Notify([](CQuillonSink* pSink) { pSink->OnTimeout(); });
}
