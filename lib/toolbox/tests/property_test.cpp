// Property output: key parts joined by the separator, formatted or plain values, the last flag.
#include <toolbox/property.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <molt/core/testing/testing.h>

namespace {

struct Seen {
    std::vector<std::string> lines;
};

// Builds a new string from each pair, because the key and value buffers are reused by the next
// property call.
void collect(const char* key, const char* value, bool last, void* context) {
    static_cast<Seen*>(context)->lines.push_back(std::string(key) + "=" + value +
                                                 (last ? " (last)" : ""));
}

TEST(PropertyTest, BuildsKeysAndValues) {
    molt::testing::run_ok([] {
        Seen seen;
        PropertyValueContext ctx = {molt_string_alloc(), molt_string_alloc(), &collect, '.', false,
                                    &seen};
        // Two key parts are taken first, so 3 is left for the format: "firmware" and "major"
        // become "firmware.major" with the value "3".
        property_value_out(&ctx, "%d", 2, "firmware", "major", 3);
        property_value_out(&ctx, nullptr, 3, "hardware", "otp", "vid", "0x37C1");
        // A single part gets no separator.
        property_value_out(&ctx, "%s-%02X", 1, "name", "tern", 0xAB);
        // The separator and the last flag are read on each call, so changing them affects only the
        // lines that follow.
        ctx.sep = '_';
        ctx.last = true;
        property_value_out(&ctx, nullptr, 2, "a", "b", "");
        EXPECT_EQ(seen.lines, (std::vector<std::string>{"firmware.major=3",
                                                        "hardware.otp.vid=0x37C1", "name=tern-AB",
                                                        "a_b= (last)"}));
        molt_string_free(ctx.key);
        molt_string_free(ctx.value);
    });
}

}  // namespace
