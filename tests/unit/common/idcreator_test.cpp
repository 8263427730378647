/*
 * Tests CIDCreator's counting and its registry-backed form. The counting cases fix the wrap-around
 * at the maximum and the uniqueness of ids handed out across threads. The fixture points the
 * platform registry at a fresh temporary directory, so each test can read back what the counter
 * stored and when. Further cases cover how a stored value's length and type decide the start, an
 * unusable registry root, and over-long key and value names.
 */
#include "common/idcreator.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using quillon_platform::CRegistryKey;

TEST(CIDCreator, CountsAndWrapsAtTheMaximum)
{
    struct Case
    {
        DWORD nStart, nMax;
        std::vector<DWORD> expected;
    };
    // Ids follow the start, and the one after the maximum is 0: start 0xFFFFFFFB with maximum
    // 0xFFFFFFFC gives 0xFFFFFFFC, then 0. A start at or above the maximum wraps straight to 0,
    // and a maximum of 0 yields 0 every time.
    const std::vector<Case> cases = {
        {0, 0xFFFFFFFC, {1, 2, 3}}, {0xFFFFFFFB, 0xFFFFFFFC, {0xFFFFFFFC, 0, 1}},
        {5, 5, {0, 1, 2}},          {9, 5, {0, 1}},
        {0, 0, {0, 0, 0}},          {0xFFFFFFFF, 0xFFFFFFFF, {0, 1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nStart << "/" << c.nMax);
        CIDCreator creator(c.nStart, c.nMax);
        std::vector<DWORD> ids;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            ids.push_back(creator.NextId(false));
        EXPECT_EQ(ids, c.expected);
    }
}

TEST(CIDCreator, HandsOutEachIdOnceAcrossThreads)
{
    CIDCreator creator(0, 0xFFFFFFFC);
    constexpr int THREADS = 4, PER_THREAD = 5000;
    // Each thread fills its own vector, so only the creator is shared; the vectors are read after
    // every join.
    std::vector<std::vector<DWORD>> ids(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < PER_THREAD; ++i)
                    ids[t].push_back(creator.NextId(false));
            });
    for (std::thread& thread : threads)
        thread.join();
    std::vector<DWORD> all;
    for (const auto& v : ids)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
    // Sorted, the 20000 ids must be exactly 1..20000, with no id repeated and none skipped.
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], i + 1);
}

class CIDCreatorRegistry : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed.
        std::string strTemplate = (fs::temp_directory_path() / "quillon-ids-XXXXXX").string();
        ASSERT_NE(::mkdtemp(strTemplate.data()), nullptr);
        m_root = strTemplate;
        // The registry keys of these tests then live as directories under m_root.
        quillon_platform::SetRegistryRoot(m_root.string());
    }
    void TearDown() override
    {
        // The default root is restored before the directory goes. The error_code overload keeps a
        // failed removal from throwing.
        quillon_platform::SetRegistryRoot(quillon_platform::DEFAULT_REGISTRY_ROOT);
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // The stored value as (type, bytes); type 0 and no bytes when absent.
    static std::pair<DWORD, std::string> Stored(const wchar_t* szKey, const wchar_t* szName)
    {
        CRegistryKey key;
        bool bCreated = false;
        BYTE abyData[64];
        // nLength starts as the buffer size and is used afterwards as the length of the stored
        // bytes.
        DWORD nLength = sizeof abyData;
        DWORD nType = 0;
        if (!key.Create(szKey, bCreated) || !key.QueryValue(szName, &nType, abyData, nLength))
            return {0, std::string()};
        return {nType, std::string(reinterpret_cast<char*>(abyData), nLength)};
    }

    static void Store(const wchar_t* szKey, const wchar_t* szName, DWORD nType, const std::string& strBytes)
    {
        CRegistryKey key;
        bool bCreated = false;
        ASSERT_TRUE(key.Create(szKey, bCreated));
        ASSERT_TRUE(key.SetValue(szName, nType, reinterpret_cast<const BYTE*>(strBytes.data()),
                                 static_cast<DWORD>(strBytes.size())));
    }

    static std::string Dword(DWORD n)
    {
        // Four bytes, lowest first; stored REG_DWORD values are compared with this.
        return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 24)};
    }

    fs::path m_root;
};

constexpr const wchar_t* KEY = L"Software\\Quillon";
constexpr DWORD REG_DWORD = quillon_platform::REG_DWORD;

TEST_F(CIDCreatorRegistry, PlainFormNeverTouchesTheRegistry)
{
    {
        CIDCreator creator(0, 100);
        EXPECT_EQ(creator.NextId(true), 1u);
        EXPECT_EQ(creator.NextId(true), 2u);
    }
    // The plain form wrote nothing, even for NextId(true).
    EXPECT_TRUE(fs::is_empty(m_root));
}

TEST_F(CIDCreatorRegistry, AbsentKeyIsCreatedAndEveryPersistedIdStored)
{
    {
        CIDCreator creator(KEY, L"NextId", 7, 100);
        // The start value is stored as soon as the counter exists.
        EXPECT_EQ(Stored(KEY, L"NextId"), std::make_pair(REG_DWORD, Dword(7)));
        EXPECT_EQ(creator.NextId(true), 8u);
        EXPECT_EQ(Stored(KEY, L"NextId"), std::make_pair(REG_DWORD, Dword(8)));
        EXPECT_EQ(creator.NextId(false), 9u);
        // NextId(false) leaves the stored value at 8.
        EXPECT_EQ(Stored(KEY, L"NextId"), std::make_pair(REG_DWORD, Dword(8)));
    }
    // The destructor writes back the last id; the next counter carries on from it.
    EXPECT_EQ(Stored(KEY, L"NextId"), std::make_pair(REG_DWORD, Dword(9)));
    CIDCreator next(KEY, L"NextId", 7, 100);
    // The stored 9 wins over the start argument 7.
    EXPECT_EQ(next.NextId(false), 10u);
}

TEST_F(CIDCreatorRegistry, StoredValueDecidesTheStartByItsLength)
{
    struct Case
    {
        const char* szName;
        bool bStore;
        DWORD nType;
        std::string strStored;
        DWORD nFirstId;
        std::pair<DWORD, std::string> afterConstruction;
    };
    // A stored value of exactly 4 bytes becomes the start whatever its type, and is left as it
    // was. Values of 8 and 40 bytes are left alone, but the start argument 3 is used. A 41-byte
    // value and a missing value are both overwritten with the start as a REG_DWORD.
    const std::vector<Case> cases = {
        {"4-byte value", true, REG_DWORD, Dword(40), 41, {REG_DWORD, Dword(40)}},
        {"4 bytes of another type",
         true,
         quillon_platform::REG_BINARY,
         Dword(50),
         51,
         {quillon_platform::REG_BINARY, Dword(50)}},
        {"8-byte value stays",
         true,
         quillon_platform::REG_QWORD,
         std::string(8, '\x01'),
         4,
         {quillon_platform::REG_QWORD, std::string(8, '\x01')}},
        {"40 bytes stay",
         true,
         quillon_platform::REG_BINARY,
         std::string(40, 'x'),
         4,
         {quillon_platform::REG_BINARY, std::string(40, 'x')}},
        {"41 bytes are replaced",
         true,
         quillon_platform::REG_BINARY,
         std::string(41, 'x'),
         4,
         {REG_DWORD, Dword(3)}},
        {"missing value in an existing key", false, 0, "", 4, {REG_DWORD, Dword(3)}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.szName);
        // Clears the key tree between cases. The Other value then recreates the key, so the last
        // case has a key without an Id value.
        fs::remove_all(m_root / "Software");
        Store(KEY, L"Other", REG_DWORD, Dword(1));
        if (c.bStore)
            Store(KEY, L"Id", c.nType, c.strStored);
        CIDCreator creator(KEY, L"Id", 3, 1000);
        EXPECT_EQ(Stored(KEY, L"Id"), c.afterConstruction);
        EXPECT_EQ(creator.NextId(false), c.nFirstId);
    }
}

TEST_F(CIDCreatorRegistry, UnusableRegistryLeavesACountingCounter)
{
    fs::path file = m_root / "file";
    {
        std::ofstream(file) << "x";
    }
    // With a regular file as the root, no key can be created, yet the counter still counts from
    // its start argument.
    quillon_platform::SetRegistryRoot(file.string());
    CIDCreator creator(KEY, L"Id", 3, 1000);
    EXPECT_EQ(creator.NextId(true), 4u);
    EXPECT_EQ(creator.NextId(true), 5u);
}

TEST_F(CIDCreatorRegistry, TooLongNamesAreReportedAndCut)
{
    std::wstring strKey;
    // Segments of ten characters are added until the key reaches at least 1200, which makes 120
    // segments.
    while (strKey.size() < 1200)
        strKey += L"abcdefghi\\";
    const std::wstring strName(300, L'n');
    // The over-long names are reported on stderr with the failed check's expression.
    testing::internal::CaptureStderr();
    {
        CIDCreator creator(strKey.c_str(), strName.c_str(), 12, 1000);
        EXPECT_EQ(creator.NextId(true), 13u);
    }
    const std::string strReport = testing::internal::GetCapturedStderr();
    EXPECT_NE(strReport.find(
                  "(_tcslen(strRegEntryName)<REG_ENTRY_NAME_LENGTH)&&(_tcslen(strIDName)<ID_NAME_LENGTH)"),
              std::string::npos)
        << strReport;

    // Stored under the names cut to 1023 and 255 characters.
    const std::wstring strCutKey = strKey.substr(0, REG_ENTRY_NAME_LENGTH - 1);
    const std::wstring strCutName = strName.substr(0, ID_NAME_LENGTH - 1);
    EXPECT_EQ(Stored(strCutKey.c_str(), strCutName.c_str()), std::make_pair(REG_DWORD, Dword(13)));
    // 1023 characters are 102 full segments of ten (nine letters and a backslash) plus the first
    // three letters of the next; each segment is a directory.
    fs::path cutPath = m_root;
    for (int i = 0; i < 102; ++i)
        cutPath /= "abcdefghi";
    cutPath /= "abc";
    // The value itself is a file under .values, named by the cut value name.
    EXPECT_TRUE(fs::is_regular_file(cutPath / ".values" / std::string(ID_NAME_LENGTH - 1, 'n')));
}
} // namespace
