/*
 * Checks the fixed fields of the build's own record through null arguments, then checks that the
 * getters read a record passed to them.
 */
#include <gtest/gtest.h>
#include <version/version.h>

#include <cstring>

TEST(Version, BuildRecordHasFixedFields) {
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    // The literal, not VERSION_MAGIC, so a changed macro fails here.
    EXPECT_EQ(v->magic, 0xBE40);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 1);
    EXPECT_EQ(version_get_target(nullptr), 1);
    EXPECT_STREQ(version_get_firmware_origin(nullptr), "Official");
    EXPECT_STREQ(version_get_gitbranchnum(nullptr), "0");
    // year-month-day with dashes
    const char* date = version_get_builddate(nullptr);
    // Ends the test on a wrong length, so the indexes below stay inside the string.
    ASSERT_EQ(strlen(date), 10u);
    EXPECT_EQ(date[4], '-');
    EXPECT_EQ(date[7], '-');
}

TEST(Version, GettersReadTheGivenRecord) {
    // Initialised by position, so it also depends on the field order of Version.
    const Version fixed = {0xBE40, 1, 1, "abc123", "feature", "2026-01-02", "r174", 1, true,
                           "Official", "https://example.invalid/repo"};
    EXPECT_STREQ(version_get_githash(&fixed), "abc123");
    EXPECT_STREQ(version_get_gitbranch(&fixed), "feature");
    EXPECT_STREQ(version_get_builddate(&fixed), "2026-01-02");
    EXPECT_STREQ(version_get_version(&fixed), "r174");
    EXPECT_TRUE(version_get_dirty_flag(&fixed));
    EXPECT_STREQ(version_get_git_origin(&fixed), "https://example.invalid/repo");
}
