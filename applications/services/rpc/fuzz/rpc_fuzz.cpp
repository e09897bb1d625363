// libFuzzer target for the RPC session decoder: each input is a byte stream from a host, fed as
// a flaky stream to a fresh session (tests/rpc_fuzz_core.h). libFuzzer runs inside the firmware
// task (LLVMFuzzerRunDriver), so the simulated core boots once.
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>

#include <cli/testing/cli_testing.h>

#include "../tests/rpc_fuzz_core.h"

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*user_callback)(const uint8_t* data, size_t size));

namespace {
Rpc* g_rpc = nullptr;
int one(const uint8_t* data, size_t size) {
    rpc_fuzz::run_one(g_rpc, data, size);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    int result = 0;
    molt::testing::run(
        [&] {
            cli_testing::start_runtime();
            rpc_fuzz::setup();
            g_rpc = rpc_alloc();
            result = LLVMFuzzerRunDriver(&argc, &argv, one);
        },
        molt::testing::kDefaultPriority, UINT64_MAX / 2);
    return result;
}
