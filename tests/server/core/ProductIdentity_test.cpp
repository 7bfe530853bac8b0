/*
 * Runs eight product types, and three numbers that stand for none, through SetProductIdentity and
 * reads the result back through the getters. The identity is state that outlives the call, so each
 * row overwrites what the row before it left. The last three rows show that an unlisted type is
 * still recorded, while both section names become empty and the caller's profile string stays
 * untouched.
 */
#include "server/core/ProductIdentity.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(ProductIdentity, TableOfTypes)
{
    struct Case {
        int type;
        const char* profile; // nullptr: left as it was
        const char* section;
        const char* debugSection;
    };
    const Case cases[] = {
        {PRODUCT_TYPE_MESSAGING, "Tarnwick", "Windows Messaging", "Windows Messaging\\Debug"},
        {PRODUCT_TYPE_MESSAGING_LITE, "Tarnwick Lite", "Windows Messaging", "Windows Messaging\\Debug"},
        {PRODUCT_TYPE_CLIENT, "Tarnwick", "Settings", "Debug"},
        {PRODUCT_TYPE_CLIENT_LITE, "Tarnwick Lite", "Settings", "Debug"},
        {PRODUCT_TYPE_WARDVALE_WORKSHOP, "Wardvale Workshop", "Settings", "Debug"},
        {PRODUCT_TYPE_ADMINISTRATOR, "Tarnwick Administrator", "Settings", "Debug"},
        {PRODUCT_TYPE_SERVER, "Tarnwick Server", "Settings", "Debug"},
        {PRODUCT_TYPE_WARDVALE_SERVER, "Wardvale Server", "Settings", "Debug"},
        {0, nullptr, "", ""},
        {9, nullptr, "", ""},
        {-1, nullptr, "", ""},
    };
    for (const Case& c : cases) {
        std::string key = "old key", profile = "old profile";
        SetProductIdentity(c.type, &key, &profile);
        EXPECT_EQ(GetProductType(), c.type);
        EXPECT_EQ(key, "Quorvane");
        EXPECT_EQ(profile, c.profile ? c.profile : "old profile") << c.type;
        EXPECT_EQ(GetSettingsSectionName(false), c.section) << c.type;
        EXPECT_EQ(GetSettingsSectionName(true), c.debugSection) << c.type;
        char buffer[256];
        // The filler leaves no zero byte in the buffer, so the string comparison below depends on
        // GetSettingsSection writing its own terminator.
        std::memset(buffer, 'x', sizeof buffer);
        // The returned length counts the terminator: "Settings" gives 9 and the empty section
        // gives 1.
        EXPECT_EQ(GetSettingsSection(buffer, false), static_cast<int>(std::strlen(c.section)) + 1);
        EXPECT_STREQ(buffer, c.section);
    }
    // Both output pointers may be null; the type is set all the same.
    SetProductIdentity(PRODUCT_TYPE_SERVER, nullptr, nullptr);
}
