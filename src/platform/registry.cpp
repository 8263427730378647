/*
 * Keeps registry-style keys as nested folders under a root folder, each key's values as files in
 * its ".values" subfolder, and each value file as a 4-byte little-endian type followed by the raw
 * data. Key and value names are stored in an encoded form: letters, digits, '-' and '_' stay as
 * they are, other ASCII becomes '%' and two hex digits, and the rest becomes UTF-8. Create must
 * succeed before QueryValue or SetValue, since both work from the folder it records. The root
 * folder is shared process-wide and read or changed only under the store's process lock.
 */
#include "platform/registry.h"

#include "platform/nodestructor.h"
#include "platform/processlocks.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon_platform
{
namespace
{
// Values live apart from subkeys; '.' is always escaped in a stored name, so none can clash.
constexpr const char* VALUES_FOLDER = "/.values";
constexpr const char* DEFAULT_VALUE_FILE = ".default";
constexpr const char* TEMP_FILE_PATTERN = "/.tmpXXXXXX";
constexpr std::size_t TYPE_SIZE = 4;

// Neither is ever destroyed, so a thread that reaches the store at the process's exit finds both.
CCriticalSection& RootLock()
{
    // The store shares this lock with the fork handlers, so a fork never copies the root
    // half-assigned.
    return GetProcessLock(PROCESS_LOCK_STORE);
}

// The folder set by SetRegistryRoot; none for the default. Built while the library is loaded, so no
// thread meets it half-built. Until a folder is set it holds no heap memory, the default being a
// literal.
QUILLON_BUILT_AT_LOAD CNoDestructor<std::optional<std::string>> g_strRoot;

// The characters kept as they are; every other one is escaped, which keeps '.' out of stored
// names.
bool IsPlain(std::uint32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Appends the stored form of one name; false for a character that is no Unicode scalar value.
bool EncodeName(const wchar_t* pBegin, const wchar_t* pEnd, std::string& strOut)
{
    static const char HEX[] = "0123456789ABCDEF";
    for (const wchar_t* p = pBegin; p != pEnd; ++p)
    {
        const auto c = static_cast<std::uint32_t>(*p);
        // Example: a space (0x20) becomes "%20"; 'é' (U+00E9) is below 0x800 and becomes the two
        // bytes 0xC3 0xA9 (0xC0|3, 0x80|0x29).
        if (IsPlain(c))
            strOut.push_back(static_cast<char>(c));
        else if (c < 0x80)
        {
            strOut.push_back('%');
            strOut.push_back(HEX[c >> 4]);
            strOut.push_back(HEX[c & 15]);
        }
        else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        else if (c < 0x800)
        {
            strOut.push_back(static_cast<char>(0xC0 | (c >> 6)));
            strOut.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        else if (c < 0x10000)
        {
            strOut.push_back(static_cast<char>(0xE0 | (c >> 12)));
            strOut.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            strOut.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        else
        {
            strOut.push_back(static_cast<char>(0xF0 | (c >> 18)));
            strOut.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            strOut.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            strOut.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

std::size_t WideLength(const wchar_t* sz)
{
    std::size_t n = 0;
    // A null string counts as empty, so callers can pass null names.
    while (sz != nullptr && sz[n] != 0)
        ++n;
    return n;
}

// Makes a folder unless it is there already; false when it cannot be made or a file is in its way.
bool MakeFolder(const std::string& strFolder, bool& bCreated)
{
    bCreated = false;
    if (::mkdir(strFolder.c_str(), 0755) == 0)
    {
        bCreated = true;
        return true;
    }
    struct stat st;
    // mkdir fails with EEXIST for a file as well as a folder, so stat decides which one is there.
    return errno == EEXIST && ::stat(strFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadFully(int fd, BYTE* pData, std::size_t nLength)
{
    while (nLength > 0)
    {
        ssize_t nRead = ::read(fd, pData, nLength);
        // A signal interrupting the read is retried; end of file before nLength bytes counts as
        // failure.
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead <= 0)
            return false;
        pData += nRead;
        nLength -= static_cast<std::size_t>(nRead);
    }
    return true;
}

bool WriteFully(int fd, const BYTE* pData, std::size_t nLength)
{
    while (nLength > 0)
    {
        ssize_t nWritten = ::write(fd, pData, nLength);
        if (nWritten < 0 && errno == EINTR)
            continue;
        if (nWritten <= 0)
            return false;
        pData += nWritten;
        nLength -= static_cast<std::size_t>(nWritten);
    }
    return true;
}

class CFileDescriptor
{
public:
    explicit CFileDescriptor(int fd) : m_fd(fd) {}
    ~CFileDescriptor() { Close(); }
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;
    int Get() const { return m_fd; }
    // m_fd is cleared first, so the destructor never closes the descriptor twice; an
    // already-closed one reports success.
    bool Close()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};
} // namespace

// @locks the registry root's lock.
void SetRegistryRoot(const std::string& strFolder)
{
    std::lock_guard<CCriticalSection> guard(RootLock());
    *g_strRoot = strFolder;
}

// @locks the registry root's lock.
std::string GetRegistryRoot()
{
    std::lock_guard<CCriticalSection> guard(RootLock());
    // Returned by value, so callers use the path after the lock is released.
    return g_strRoot->value_or(DEFAULT_REGISTRY_ROOT);
}

bool CRegistryKey::Create(const wchar_t* szPath, bool& bCreated)
{
    Close();
    bCreated = false;
    std::string strFolder = GetRegistryRoot();
    if (strFolder.empty())
        return false;
    std::error_code ec;
    std::filesystem::create_directories(strFolder, ec);
    if (!std::filesystem::is_directory(strFolder, ec))
        return false;

    std::vector<std::string> names;
    const wchar_t* pEnd = szPath + WideLength(szPath);
    // Splits on backslashes and skips empty pieces, so "A\\\\B\\" gives the two names "A" and "B";
    // a null or empty path opens the root itself.
    for (const wchar_t* pName = szPath; pName != nullptr && pName < pEnd;)
    {
        const wchar_t* pStop = pName;
        while (pStop != pEnd && *pStop != L'\\')
            ++pStop;
        if (pStop != pName)
        {
            names.emplace_back();
            if (!EncodeName(pName, pStop, names.back()))
                return false;
        }
        pName = pStop + 1;
    }

    for (const std::string& strName : names)
    {
        strFolder += '/';
        strFolder += strName;
        // bCreated is overwritten for each level, so it ends up telling only whether the deepest
        // folder was made now.
        if (!MakeFolder(strFolder, bCreated))
        {
            bCreated = false;
            return false;
        }
    }
    m_strFolder = strFolder;
    return true;
}

bool CRegistryKey::ValuePath(const wchar_t* szName, std::string& strPath) const
{
    if (!IsOpen())
        return false;
    strPath = m_strFolder + VALUES_FOLDER + '/';
    const std::size_t nLength = WideLength(szName);
    if (nLength == 0)
    {
        strPath += DEFAULT_VALUE_FILE;
        return true;
    }
    return EncodeName(szName, szName + nLength, strPath);
}

bool CRegistryKey::QueryValue(const wchar_t* szName, DWORD* pType, BYTE* pData, DWORD& nLength) const
{
    std::string strPath;
    if (!ValuePath(szName, strPath))
        return false;
    CFileDescriptor file(::open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < static_cast<off_t>(TYPE_SIZE) || st.st_size - TYPE_SIZE > 0xFFFFFFFFu)
        return false;
    const auto nDataLength = static_cast<DWORD>(st.st_size - TYPE_SIZE);
    BYTE abyType[TYPE_SIZE];
    if (!ReadFully(file.Get(), abyType, TYPE_SIZE))
        return false;
    if (nDataLength > nLength)
    {
        // When the buffer is too small, nLength returns the size needed, so the caller can retry
        // with a bigger buffer.
        nLength = nDataLength;
        return false;
    }
    if (nDataLength > 0 && (pData == nullptr || !ReadFully(file.Get(), pData, nDataLength)))
        return false;
    nLength = nDataLength;
    if (pType != nullptr)
        *pType = static_cast<DWORD>(abyType[0]) | static_cast<DWORD>(abyType[1]) << 8 |
                 static_cast<DWORD>(abyType[2]) << 16 | static_cast<DWORD>(abyType[3]) << 24;
    return true;
}

bool CRegistryKey::SetValue(const wchar_t* szName, DWORD nType, const BYTE* pData, DWORD nLength)
{
    std::string strPath;
    bool bCreated = false;
    // The values folder is made lazily on the first write; a key with no values has no such
    // folder.
    if ((pData == nullptr && nLength > 0) || !ValuePath(szName, strPath) ||
        !MakeFolder(m_strFolder + VALUES_FOLDER, bCreated))
        return false;

    // Written to a fresh file and renamed over the old one, so that a value is never seen half
    // written, not even by a process that stops in the middle.
    std::string strTemp = m_strFolder + VALUES_FOLDER + TEMP_FILE_PATTERN;
    // The temporary file sits in the destination folder, so rename stays on one file system and
    // replaces the value in a single step.
    CFileDescriptor file(::mkostemp(strTemp.data(), O_CLOEXEC));
    if (file.Get() < 0)
        return false;
    const BYTE abyType[TYPE_SIZE] = {static_cast<BYTE>(nType), static_cast<BYTE>(nType >> 8),
                                     static_cast<BYTE>(nType >> 16), static_cast<BYTE>(nType >> 24)};
    // mkostemp creates the file with mode 0600, so it is widened to match the other values.
    bool bDone = ::fchmod(file.Get(), 0644) == 0 && WriteFully(file.Get(), abyType, TYPE_SIZE) &&
                 WriteFully(file.Get(), pData, nLength);
    // A failed close can still report a lost write, so it counts toward success.
    bDone = file.Close() && bDone;
    bDone = bDone && ::rename(strTemp.c_str(), strPath.c_str()) == 0;
    if (!bDone)
        ::unlink(strTemp.c_str());
    return bDone;
}

bool CRegistryKey::SetDwordValue(const wchar_t* szName, DWORD nValue)
{
    // Little-endian, the same byte order QueryValue uses for the type.
    const BYTE abyValue[4] = {static_cast<BYTE>(nValue), static_cast<BYTE>(nValue >> 8),
                              static_cast<BYTE>(nValue >> 16), static_cast<BYTE>(nValue >> 24)};
    return SetValue(szName, REG_DWORD, abyValue, sizeof abyValue);
}
} // namespace quillon_platform
