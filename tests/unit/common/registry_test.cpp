#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace
{
namespace fs = std::filesystem;
using namespace quillon_platform;

class RegistryTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string strTemplate = (fs::temp_directory_path() / "quillon-registry-XXXXXX").string();
        ASSERT_NE(::mkdtemp(strTemplate.data()), nullptr);
        m_base = strTemplate;
        m_root = m_base / "root";
        SetRegistryRoot(m_root.string());
    }
    void TearDown() override
    {
        SetRegistryRoot(DEFAULT_REGISTRY_ROOT);
        std::error_code ec;
        fs::remove_all(m_base, ec);
    }

    static std::string ReadFile(const fs::path& path)
    {
        std::ifstream file(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }

    fs::path m_base;
    fs::path m_root;
};

TEST_F(RegistryTest, CreatesKeysAndTellsWhetherTheyAreNew)
{
    CRegistryKey key;
    bool bCreated = false;
    ASSERT_TRUE(key.Create(L"Software\\Quillon\\Ids", bCreated));
    EXPECT_TRUE(bCreated);
    EXPECT_TRUE(fs::is_directory(m_root / "Software" / "Quillon" / "Ids"));

    // Empty names in the path are skipped, so this is the same key.
    CRegistryKey same;
    ASSERT_TRUE(same.Create(L"\\Software\\\\Quillon\\Ids\\", bCreated));
    EXPECT_FALSE(bCreated);

    // A parent that came into being on the way is not new when opened itself.
    ASSERT_TRUE(same.Create(L"Software\\Quillon", bCreated));
    EXPECT_FALSE(bCreated);
    key.Close();
    EXPECT_FALSE(key.IsOpen());
}

TEST_F(RegistryTest, StoresAndReadsValues)
{
    CRegistryKey key;
    bool bCreated = false;
    ASSERT_TRUE(key.Create(L"K", bCreated));
    ASSERT_TRUE(key.SetDwordValue(L"Counter", 0x11223344));

    // On disk: the type, then the bytes, both little-endian.
    EXPECT_EQ(ReadFile(m_root / "K" / ".values" / "Counter"), std::string("\x04\0\0\0\x44\x33\x22\x11", 8));

    BYTE abyData[8] = {};
    DWORD nLength = sizeof abyData;
    DWORD nType = REG_NONE;
    ASSERT_TRUE(key.QueryValue(L"Counter", &nType, abyData, nLength));
    EXPECT_EQ(nType, REG_DWORD);
    EXPECT_EQ(nLength, 4u);
    EXPECT_EQ(abyData[0], 0x44);
    EXPECT_EQ(abyData[3], 0x11);

    // A value of another type and length replaces it whole, zero bytes included.
    const BYTE abyLong[6] = {1, 0, 2, 0, 0, 3};
    ASSERT_TRUE(key.SetValue(L"Counter", REG_BINARY, abyLong, sizeof abyLong));
    nLength = 5;
    EXPECT_FALSE(key.QueryValue(L"Counter", &nType, abyData, nLength));
    EXPECT_EQ(nLength, 6u);
    nLength = sizeof abyData;
    ASSERT_TRUE(key.QueryValue(L"Counter", &nType, abyData, nLength));
    EXPECT_EQ(nType, REG_BINARY);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(abyData), nLength), std::string("\1\0\2\0\0\3", 6));

    // Missing values fail; the unnamed value is a value like any other.
    nLength = sizeof abyData;
    EXPECT_FALSE(key.QueryValue(L"Absent", nullptr, abyData, nLength));
    ASSERT_TRUE(key.SetValue(L"", REG_SZ, nullptr, 0));
    nLength = sizeof abyData;
    EXPECT_TRUE(key.QueryValue(L"", &nType, abyData, nLength));
    EXPECT_EQ(nLength, 0u);
    EXPECT_EQ(nType, REG_SZ);

    // Only the value files are left in the folder: no temporary file stays behind.
    std::size_t nFiles = 0;
    for (const auto& entry : fs::directory_iterator(m_root / "K" / ".values"))
        nFiles += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(nFiles, 2u);
}

TEST_F(RegistryTest, NamesNeverBecomePaths)
{
    CRegistryKey key;
    bool bCreated = false;
    ASSERT_TRUE(key.Create(L"..\\..\\.\\a/b\\.values\\\x00e9t\x00e9", bCreated));
    ASSERT_TRUE(key.SetDwordValue(L"../../escape", 1));
    ASSERT_TRUE(key.SetDwordValue(L"x/y", 2));

    // Everything stays below the root ...
    for (const auto& entry : fs::recursive_directory_iterator(m_base))
    {
        const std::string strPath = entry.path().string();
        EXPECT_EQ(strPath.rfind(m_root.string(), 0), 0u) << strPath;
    }
    // ... and the names read back as they were given.
    CRegistryKey again;
    ASSERT_TRUE(again.Create(L"..\\..\\.\\a/b\\.values\\\x00e9t\x00e9", bCreated));
    EXPECT_FALSE(bCreated);
    BYTE abyData[4];
    DWORD nLength = sizeof abyData;
    ASSERT_TRUE(again.QueryValue(L"x/y", nullptr, abyData, nLength));
    EXPECT_EQ(abyData[0], 2);

    // A subkey and a value may share a name.
    CRegistryKey sub;
    ASSERT_TRUE(sub.Create(L"..\\..\\.\\a/b\\.values\\\x00e9t\x00e9\\x/y", bCreated));
    EXPECT_TRUE(bCreated);
    nLength = sizeof abyData;
    EXPECT_TRUE(again.QueryValue(L"x/y", nullptr, abyData, nLength));

    // A character that is no Unicode scalar value is refused.
    EXPECT_FALSE(key.Create(L"bad\\\xD800", bCreated));
    EXPECT_FALSE(key.IsOpen());
}

TEST_F(RegistryTest, UnusableRootFailsCleanly)
{
    std::ofstream(m_base / "file") << "x";
    SetRegistryRoot((m_base / "file").string());
    CRegistryKey key;
    bool bCreated = true;
    EXPECT_FALSE(key.Create(L"K", bCreated));
    EXPECT_FALSE(bCreated);
    EXPECT_FALSE(key.SetDwordValue(L"V", 1));
    BYTE abyData[4];
    DWORD nLength = sizeof abyData;
    EXPECT_FALSE(key.QueryValue(L"V", nullptr, abyData, nLength));

    // The setting is process-wide and takes effect for the next key opened.
    SetRegistryRoot((m_base / "other").string());
    EXPECT_EQ(GetRegistryRoot(), (m_base / "other").string());
    ASSERT_TRUE(key.Create(L"K", bCreated));
    EXPECT_TRUE(fs::is_directory(m_base / "other" / "K"));
}
} // namespace
