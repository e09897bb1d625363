/*
 * Serves build information from one compile-time record; the getters that read a field go through
 * pick, which chooses between the caller's record and that one.
 */
#include <version/version.h>

#include "version_values.h"

namespace {
// The values are positional, so their order must follow the fields of Version.
constexpr Version kBuild = {
    VERSION_MAGIC,     1, 1, MOLT_BUILD_GIT_HASH, MOLT_BUILD_GIT_BRANCH, MOLT_BUILD_DATE,
    MOLT_BUILD_VERSION, 1, MOLT_BUILD_DIRTY != 0, "Official", MOLT_BUILD_GIT_ORIGIN,
};
// Returns a reference, so no record is copied and a caller's record must outlive the call.
const Version& pick(const Version* v) { return v ? *v : kBuild; }
}  // namespace

extern "C" {
const Version* version_get(void) { return &kBuild; }
const char* version_get_githash(const Version* v) { return pick(v).git_hash; }
const char* version_get_gitbranch(const Version* v) { return pick(v).git_branch; }
// A constant: the argument is ignored.
const char* version_get_gitbranchnum(const Version*) { return "0"; }
const char* version_get_builddate(const Version* v) { return pick(v).build_date; }
const char* version_get_version(const Version* v) { return pick(v).version; }
uint8_t version_get_target(const Version* v) { return pick(v).target; }
bool version_get_dirty_flag(const Version* v) { return pick(v).build_is_dirty; }
const char* version_get_firmware_origin(const Version* v) { return pick(v).firmware_origin; }
const char* version_get_git_origin(const Version* v) { return pick(v).git_origin; }
}
