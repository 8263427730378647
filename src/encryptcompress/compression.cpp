/*
 * Holds one zlib implementation object per instance and forwards Compress and Decompress to it.
 * The first construction in the process runs the process-wide Initialize. If the object cannot be
 * made, both calls leave out empty instead of throwing.
 */
#include "encryptcompress/compression.h"

#include "encryptcompress/zlibcompressionimpl.h"
#include "encryptcompress/implementationtable.h"
#include "platform/assertion.h"


namespace
{
const char* const g_szImplementationNames[] = {"ZLIB"};
} // namespace

std::atomic<bool> CCompression::s_bInitialized{false};

CCompression::CCompression(int nImplementation)
{
    // There is one implementation; every index selects it.
    (void)nImplementation;
    // Check and set are two steps, so two threads constructing at once may both run Initialize;
    // the header allows repeated calls.
    if (!s_bInitialized.load())
        Initialize();
    // A failed allocation is swallowed, leaving m_pCompression null; QASSERT reports it and the
    // methods below fall back to an empty out.
    try
    {
        m_pCompression.reset(new CZLibCompressionImpl);
    }
    catch (...)
    {
    }
    QASSERT(m_pCompression);
}

CCompression::~CCompression() = default;

void CCompression::Compress(std::string& out, const std::string& in)
{
    if (m_pCompression)
        m_pCompression->Compress(out, in);
    else
        out.clear();
}

void CCompression::Decompress(std::string& out, const std::string& in)
{
    if (m_pCompression)
        m_pCompression->Decompress(out, in);
    else
        out.clear();
}

void CCompression::Initialize()
{
    CZLibCompressionImpl::Initialize();
    s_bInitialized.store(true);
}

void CCompression::Uninitialize()
{
    CZLibCompressionImpl::Uninitialize();
    s_bInitialized.store(false);
}

const char* CCompression::GetImplementationName(int nIndex)
{
    return ImplementationName(g_szImplementationNames, nIndex);
}

int CCompression::GetImplementationIndex(const char* szName)
{
    return ImplementationIndex(g_szImplementationNames, szName);
}
