// Shared set-up of the core runtime tests: the thread bookkeeping with its scrubber running as a
// low-priority kernel task, as the "Init" thread runs it on the device.
#pragma once

#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>

#include <functional>
#include <utility>

namespace molt::testing {

inline constexpr uint32_t kScrubberPriority = 4;

// From the test task: scrub queue, then the scrubber named "Scrub".
inline void start_thread_runtime() {
    molt_thread_init();
    spawn("Scrub", kScrubberPriority, [] { molt_thread_scrub(); });
}

// Runs `body` in a MoltThread named "Worker" (priority Normal) and joins it.
inline void run_in_thread(std::function<void()> body, uint32_t stack_size = 8192) {
    auto* fn = new std::function<void()>(std::move(body));
    MoltThread* thread = molt_thread_alloc_ex(
        "Worker", stack_size,
        [](void* context) -> int32_t {
            (*static_cast<std::function<void()>*>(context))();
            return 0;
        },
        fn);
    molt_thread_start(thread);
    molt_thread_join(thread);
    molt_thread_free(thread);
    delete fn;
}

}  // namespace molt::testing
