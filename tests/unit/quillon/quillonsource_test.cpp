// Instance object: process-wide start-up and shut-down with the count of live instances.
#include "communication/comms.h"
#include "encryptcompress/compression.h"
#include "encryptcompress/encryption.h"
#include "quillon/quillonsource.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
TEST(CQuillonSource, FirstInstanceStartsTheLibraryAndTheLastShutsItDown)
{
    // The count must start at zero: an instance left alive elsewhere would keep the library up and
    // hide the shut-down checked below.
    ASSERT_EQ(CQuillonSource::LiveInstances(), 0);
    QuillonFormat format{false, true, 1, 0};
    {
        // Made on the heap so the first can be deleted while the second still lives, which shows
        // that shut-down follows the count and not the order of creation.
        auto* pFirst = new CQuillonSource(nullptr, "", "", &format);
        EXPECT_TRUE(CComms::IsInitialized());
        EXPECT_TRUE(CEncryption::IsInitialized());
        EXPECT_TRUE(CCompression::IsInitialized());
        auto* pSecond = new CQuillonSource(nullptr, "u", "p", &format);
        EXPECT_EQ(CQuillonSource::LiveInstances(), 2);
        delete pFirst;
        // The second instance keeps the library up.
        EXPECT_TRUE(CComms::IsInitialized());
        // Deleting the second brings the count from one to zero, and only this step shuts the
        // library down.
        delete pSecond;
    }
    EXPECT_EQ(CQuillonSource::LiveInstances(), 0);
    EXPECT_FALSE(CComms::IsInitialized());
    EXPECT_FALSE(CEncryption::IsInitialized());
    EXPECT_FALSE(CCompression::IsInitialized());
    // A new instance starts it again.
    {
        CQuillonSource again(nullptr, "", "", &format);
        EXPECT_TRUE(CComms::IsInitialized());
    }
    EXPECT_FALSE(CComms::IsInitialized());
}

TEST(CQuillonSource, InstancesMadeAndDestroyedOnManyThreadsBalanceTheCount)
{
    QuillonFormat format{false, true, 1, 0};
    std::vector<std::thread> threads;
    // Eight threads each make and destroy fifty instances, so 400 starts and ends race on the
    // shared count; one lost update would leave a nonzero count or the library still up.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
            {
                CQuillonSource source(nullptr, "", "", &format);
                EXPECT_TRUE(CComms::IsInitialized());
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(CQuillonSource::LiveInstances(), 0);
    EXPECT_FALSE(CComms::IsInitialized());
}

TEST(CQuillonSource, NotConnectedMessageForms)
{
    std::size_t nLength = 0;
    const char* p8 = static_cast<const char*>(CQuillonSource::NotConnectedMessage(1, nLength));
    ASSERT_EQ(nLength, 115u);
    EXPECT_EQ(p8[115], '\0');
    // Form 3 gives the same 115 characters at two bytes each, the character first and a zero
    // second, so 230 bytes ending in two zero bytes.
    const char* p16 = static_cast<const char*>(CQuillonSource::NotConnectedMessage(3, nLength));
    ASSERT_EQ(nLength, 230u);
    for (std::size_t i = 0; i < 115; ++i)
    {
        EXPECT_EQ(p16[2 * i], p8[i]);
        EXPECT_EQ(p16[2 * i + 1], '\0');
    }
    EXPECT_EQ(p16[230], '\0');
    EXPECT_EQ(p16[231], '\0');
}
} // namespace
