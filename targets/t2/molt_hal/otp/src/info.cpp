// The device's identity: the build's version record, the API version and the chip's unique id.
#include <molt/core/check.h>
#include <molt/core/string.h>
#include <molt_hal/otp.h>
#include <platform/rp2350/unique_id.h>
#include <toolbox/hex.h>
#include <version/version.h>

namespace {

constexpr uint16_t kApiMajor = 0;
constexpr uint16_t kApiMinor = 0;

// Filled on the first call of molt_hal_version_uid and kept for the rest of the run, because that
// function returns a pointer into it.
pico_unique_board_id_t g_uid;
bool g_uid_read = false;

}  // namespace

// Reads the id once and then returns the same static buffer on each call, so the caller must not
// free it. The bytes are raw and have no terminating zero; take the length from
// molt_hal_version_uid_size.
extern "C" const uint8_t* molt_hal_version_uid(void) {
    if (!g_uid_read) {
        pico_get_unique_board_id(&g_uid);
        g_uid_read = true;
    }
    return g_uid.id;
}

extern "C" size_t molt_hal_version_uid_size(void) {
    return PICO_UNIQUE_BOARD_ID_SIZE_BYTES;
}

extern "C" void molt_hal_info_get_api_version(uint16_t* major, uint16_t* minor) {
    molt_check(major != nullptr && minor != nullptr);
    *major = kApiMajor;
    *minor = kApiMinor;
}

// Sends each pair through one property context, whose key and value strings are allocated here and
// freed at the end. Only `last` changes between calls.
extern "C" void molt_hal_info_get(PropertyValueCallback out, char sep, void* context) {
    molt_check(out != nullptr);
    const Version* version = version_get();
    // Returning before the allocations leaves nothing to free. In this case `out` gets no pair at
    // all, so a receiver can't count on seeing one with `last` set.
    if (version == nullptr) {
        return;
    }
    PropertyValueContext property = {};
    property.key = molt_string_alloc();
    property.value = molt_string_alloc();
    property.out = out;
    property.sep = sep;
    property.last = false;
    property.context = context;

    // With '.' the commit hash and branch keys get a fourth part, so that "commit" and "branch"
    // can also hold children ("commit.dirty").
    if (sep == '.') {
        // The number is the count of key parts that follow it, and the argument after those parts
        // is the value. It must be changed whenever a part is added or removed. Here the key
        // becomes "rp2350.firmware.commit.hash".
        property_value_out(&property, nullptr, 4, "rp2350", "firmware", "commit", "hash",
                           version_get_githash(version));
        property_value_out(&property, nullptr, 4, "rp2350", "firmware", "branch", "name",
                           version_get_gitbranch(version));
    } else {
        // With another separator such as '_', the key is just "rp2350_firmware_commit", next to
        // "rp2350_firmware_commit_dirty" below.
        property_value_out(&property, nullptr, 3, "rp2350", "firmware", "commit",
                           version_get_githash(version));
        property_value_out(&property, nullptr, 3, "rp2350", "firmware", "branch",
                           version_get_gitbranch(version));
    }
    property_value_out(&property, nullptr, 4, "rp2350", "firmware", "commit", "dirty",
                       version_get_dirty_flag(version) ? "true" : "false");
    property_value_out(&property, nullptr, 3, "rp2350", "firmware", "version",
                       version_get_version(version));
    property_value_out(&property, nullptr, 3, "rp2350", "firmware", "builddate",
                       version_get_builddate(version));
    // Numbers pass a "%d" format and are cast to int to match it; the text values pass no format.
    property_value_out(&property, "%d", 3, "rp2350", "firmware", "target",
                       static_cast<int>(version_get_target(version)));
    property_value_out(&property, "%d", 4, "rp2350", "firmware", "api", "major",
                       static_cast<int>(kApiMajor));
    property_value_out(&property, "%d", 4, "rp2350", "firmware", "api", "minor",
                       static_cast<int>(kApiMinor));
    property_value_out(&property, nullptr, 4, "rp2350", "firmware", "origin", "fork",
                       version_get_firmware_origin(version));
    property_value_out(&property, nullptr, 4, "rp2350", "firmware", "origin", "git",
                       version_get_git_origin(version));

    // The hex text needs a string of its own, which has to live until the pair has been sent.
    MoltString* uid = molt_string_alloc();
    hex_bytes_to_string(molt_hal_version_uid(), molt_hal_version_uid_size(), uid);
    // Must be set before the final pair is sent, so new pairs belong above this line.
    property.last = true;
    property_value_out(&property, nullptr, 3, "rp2350", "hardware", "uid",
                       molt_string_get_cstr(uid));
    molt_string_free(uid);

    molt_string_free(property.key);
    molt_string_free(property.value);
}
