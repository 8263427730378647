#include "encryptcompress/compression.h"

#include "encryptcompress/zlibcompressionimpl.h"
#include "platform/assertion.h"

#include <cstring>

namespace
{
const char* const g_szImplementationNames[] = {"ZLIB"};
constexpr int IMPLEMENTATION_COUNT = sizeof(g_szImplementationNames) / sizeof(g_szImplementationNames[0]);
} // namespace

std::atomic<bool> CCompression::s_bInitialized{false};

CCompression::CCompression(int nImplementation)
{
    // There is one implementation; every index selects it.
    (void)nImplementation;
    if (!s_bInitialized.load())
        Initialize();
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
    if (nIndex < 0 || nIndex >= IMPLEMENTATION_COUNT)
        return "";
    return g_szImplementationNames[nIndex];
}

int CCompression::GetImplementationIndex(const char* szName)
{
    if (szName == nullptr)
        return IMPLEMENTATION_COUNT;
    for (int i = 0; i < IMPLEMENTATION_COUNT; ++i)
        if (std::strcmp(szName, g_szImplementationNames[i]) == 0)
            return i;
    return IMPLEMENTATION_COUNT;
}
