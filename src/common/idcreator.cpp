#include "common/idcreator.h"

#include "platform/assertion.h"
#include "platform/registry.h"

using quillon_platform::CRegistryKey;

namespace
{
// The value a counter reads back may be up to this long; only one of exactly 4 bytes is taken.
constexpr DWORD VALUE_BUFFER_SIZE = 40;

std::size_t WideLength(const wchar_t* sz)
{
    std::size_t n = 0;
    while (sz != nullptr && sz[n] != 0)
        ++n;
    return n;
}

// Copies at most nCapacity - 1 characters and always terminates.
template <std::size_t nCapacity> void CopyName(wchar_t (&szTarget)[nCapacity], const wchar_t* szSource)
{
    std::size_t n = 0;
    for (; szSource != nullptr && n + 1 < nCapacity && szSource[n] != 0; ++n)
        szTarget[n] = szSource[n];
    szTarget[n] = 0;
}
} // namespace

CIDCreator::CIDCreator(DWORD nStart, DWORD nMax) : m_nMaxId(nMax)
{
    *CLockedPtr<DWORD>(m_lastId) = nStart;
}

// @locks the counter's lock, held across the registry calls.
CIDCreator::CIDCreator(const wchar_t* strRegEntryName, const wchar_t* strIDName, DWORD nStart, DWORD nMax)
    : m_nMaxId(nMax)
{
    QASSERT_TEXT((WideLength(strRegEntryName) < REG_ENTRY_NAME_LENGTH) &&
                     (WideLength(strIDName) < ID_NAME_LENGTH),
                 "(_tcslen(strRegEntryName)<REG_ENTRY_NAME_LENGTH)&&(_tcslen(strIDName)<ID_NAME_LENGTH)");
    CopyName(m_szRegEntryName, strRegEntryName);
    CopyName(m_szIDName, strIDName);

    CLockedPtr<DWORD> pLastId(m_lastId);
    *pLastId = nStart;
    CRegistryKey key;
    bool bCreated = false;
    if (!key.Create(m_szRegEntryName, bCreated))
        return;
    if (bCreated)
    {
        key.SetDwordValue(m_szIDName, nStart);
        return;
    }
    BYTE abyValue[VALUE_BUFFER_SIZE];
    DWORD dwValueLength = VALUE_BUFFER_SIZE;
    if (!key.QueryValue(m_szIDName, nullptr, abyValue, dwValueLength))
        key.SetDwordValue(m_szIDName, nStart);
    else if (dwValueLength == 4)
        *pLastId = static_cast<DWORD>(abyValue[0]) | static_cast<DWORD>(abyValue[1]) << 8 |
                   static_cast<DWORD>(abyValue[2]) << 16 | static_cast<DWORD>(abyValue[3]) << 24;
}

// @locks the counter's lock, held across the registry write.
CIDCreator::~CIDCreator()
{
    if (m_szIDName[0] == 0)
        return;
    CLockedPtr<DWORD> pLastId(m_lastId);
    WriteValue(*pLastId);
}

DWORD CIDCreator::NextId(bool bPersist)
{
    CLockedPtr<DWORD> pLastId(m_lastId);
    if (*pLastId < m_nMaxId)
        ++*pLastId;
    else
        *pLastId = 0;
    if (bPersist && m_szIDName[0] != 0)
        WriteValue(*pLastId);
    return *pLastId;
}

// Failures are ignored: the counter goes on in memory and the next write tries again.
void CIDCreator::WriteValue(DWORD nValue)
{
    CRegistryKey key;
    bool bCreated = false;
    if (key.Create(m_szRegEntryName, bCreated))
        key.SetDwordValue(m_szIDName, nValue);
}
