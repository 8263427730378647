#pragma once
// A small file-backed registry standing in for the machine-wide hive. Below a root folder, every
// key is a folder (a key path's backslash-separated names are nested folders) and every value is a
// file in the key's ".values" folder holding a 4-byte little-endian type followed by the value's
// bytes. Names are stored with every character other than ASCII letters, digits, '-' and '_'
// written as %XX (non-ASCII as UTF-8), so "..", "/" and the like stay names and never become paths,
// and no key name can meet the ".values" folder. Names are compared case-sensitively.
#include "platform/types.h"

#include <string>

namespace quillon_platform
{
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_QWORD = 11;

// The folder that holds the hive. Process-wide; safe from any thread. A key opened earlier keeps
// the folder it was opened in.
constexpr const char* DEFAULT_REGISTRY_ROOT = "/var/lib/quillon/registry";
void SetRegistryRoot(const std::string& strFolder);
std::string GetRegistryRoot();

// One open key. Not shared between threads; separate objects may work on the same key at once
// (each value write replaces the file whole, so a reader sees the old or the new value).
class CRegistryKey
{
public:
    CRegistryKey() = default;
    ~CRegistryKey() { Close(); }
    CRegistryKey(const CRegistryKey&) = delete;
    CRegistryKey& operator=(const CRegistryKey&) = delete;

    // Opens the key szPath below the root, creating it and any missing key on its way. bCreated
    // tells whether the key itself was new. Empty names in the path (doubled or outer backslashes)
    // are skipped. False when a folder cannot be made or a name holds an invalid character.
    bool Create(const wchar_t* szPath, bool& bCreated);

    // Reads a value. On entry nLength is the size of pData; on success it is the value's length and
    // *pType (when given) its type. Fails when the value is missing or unreadable, and when it is
    // longer than nLength, in which case nLength is set to the length needed.
    bool QueryValue(const wchar_t* szName, DWORD* pType, BYTE* pData, DWORD& nLength) const;

    // Stores a value, replacing one of the same name whatever its type or length.
    bool SetValue(const wchar_t* szName, DWORD nType, const BYTE* pData, DWORD nLength);
    bool SetDwordValue(const wchar_t* szName, DWORD nValue);

    void Close() { m_strFolder.clear(); }
    bool IsOpen() const { return !m_strFolder.empty(); }

private:
    bool ValuePath(const wchar_t* szName, std::string& strPath) const;

    std::string m_strFolder;
};
} // namespace quillon_platform
