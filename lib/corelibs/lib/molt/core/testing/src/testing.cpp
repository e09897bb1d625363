/*
 * Runs test bodies on the simulated core and turns the outcome into a Run. Both run and run_main
 * clear the shared log buffer, register the interrupt lookup, execute the body with a capturing
 * log handler and copy the result out; run_ok and run_crash add test expectations on top of run.
 * Helpers let a body start further tasks or execute a function in interrupt context. The log
 * buffer and the interrupt bodies are globals, so they carry state between calls within one
 * process.
 */
#include <molt/core/testing/testing.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>
#include <cctype>

#include <kernel/krn.h>
#include <kernel/simcore.h>
#include <molt/core/crash.h>
#include <molt/core/log.h>

namespace molt::testing {
namespace {

constexpr unsigned kTestLines = 8;
constexpr uint32_t kFirstIrqException = 16;

std::string g_log;
// Indexed by interrupt line; a body stays stored after its interrupt, until the next in_interrupt
// call on that line replaces it.
std::array<std::function<void()>, kTestLines> g_irq_bodies;

void capture(const uint8_t* data, size_t size, void*) {
    g_log.append(reinterpret_cast<const char*>(data), size);
}

bool interrupt_lookup(uint32_t* number, const char** name) {
    const int line = simcore::irq_current();
    if (line < 0) {
        return false;
    }
    *number = kFirstIrqException + static_cast<uint32_t>(line);
    *name = nullptr;
    return true;
}

// The handler takes no argument, so each line gets its own instantiation, which knows its index at
// compile time.
template <unsigned Line>
void irq_trampoline() {
    g_irq_bodies[Line]();
}

template <unsigned... Lines>
constexpr std::array<simcore::IrqHandler, sizeof...(Lines)> make_trampolines(
    std::integer_sequence<unsigned, Lines...>) {
    return {&irq_trampoline<Lines>...};
}
constexpr auto kTrampolines = make_trampolines(std::make_integer_sequence<unsigned, kTestLines>{});

}  // namespace

Run run(std::function<void()> body, uint32_t priority, uint64_t timeout_us) {
    g_log.clear();
    molt_crash_set_interrupt_name_lookup(&interrupt_lookup);
    molt_crash_install_fault_entry();  // host faults in the body give the hard-fault report
    // If the body halts the core, the removal after it is not reached; the log is still complete
    // because it is read from g_log, not from the handler.
    auto wrapped = [body = std::move(body)] {
        const MoltLogHandler handler = {&capture, nullptr};
        molt_log_add_handler(handler);
        body();
        molt_log_remove_handler(handler);
    };
    const simcore::TaskRun task = simcore::run_task(std::move(wrapped), priority, timeout_us);
    Run result;
    result.finished = task.finished;
    result.halted = task.halted;
    result.message = task.message;
    // A copy, so a later run that clears the buffer leaves this result intact.
    result.log = g_log;
    return result;
}

Run run_ok(std::function<void()> body, uint32_t priority, uint64_t timeout_us) {
    Run result = run(std::move(body), priority, timeout_us);
    EXPECT_FALSE(result.halted) << "halted: " << result.message << "\nlog:\n" << result.log;
    EXPECT_TRUE(result.finished) << "the body did not finish\nlog:\n" << result.log;
    return result;
}

Run run_crash(std::function<void()> body, const std::string& message, uint32_t priority,
              uint64_t timeout_us) {
    Run result = run(std::move(body), priority, timeout_us);
    // Halted and finished are checked separately, so a timeout, where neither is set, fails here
    // as well.
    EXPECT_TRUE(result.halted) << "expected the crash \"" << message << "\"\nlog:\n" << result.log;
    EXPECT_FALSE(result.finished);
    EXPECT_EQ(result.message, message) << "log:\n" << result.log;
    return result;
}

Run run_main(std::function<void()> main_body, uint64_t timeout_us) {
    g_log.clear();
    molt_crash_set_interrupt_name_lookup(&interrupt_lookup);
    simcore::init({});
    // Shared by the boot closure and the stop condition, so the flag lives as long as either of
    // them.
    auto done = std::make_shared<bool>(false);
    simcore::boot([body = std::move(main_body), done] {
        molt_log_add_handler({&capture, nullptr});
        body();
        *done = true;
    });
    // If the body never returns, the run ends by a halt or the timeout, and finished stays false.
    simcore::run_until_condition([done] { return *done; }, timeout_us);
    Run result;
    result.finished = *done;
    result.halted = simcore::halted();
    result.message = simcore::halted() ? simcore::halt_message() : std::string();
    result.log = g_log;
    return result;
}

namespace {

// Holds all the memory the task uses, so it must stay at a fixed address while the kernel knows
// the task.
struct Spawned {
    std::function<void()> body;
    KrnTcb tcb{};
    std::unique_ptr<uint32_t[]> stack;
};

void spawned_entry(void* param) {
    static_cast<Spawned*>(param)->body();
    krn_task_delete(nullptr);
}

}  // namespace

KrnTask spawn(const char* name, uint32_t priority, std::function<void()> body,
              uint32_t stack_words) {
    // Lives for good: an abandoned run may still refer to it.
    static auto* const spawned = new std::vector<Spawned*>();
    auto* s = new Spawned();
    // The vector stores pointers, so its growth does not move a control block in use.
    spawned->push_back(s);
    s->body = std::move(body);
    s->stack = std::make_unique<uint32_t[]>(stack_words);
    return krn_task_create_static(&spawned_entry, name, stack_words, s, priority, s->stack.get(),
                                  &s->tcb);
}

void in_interrupt(unsigned line, std::function<void()> fn) {
    // A bad line is recorded as a test failure and fn is not run; the check also guards both array
    // accesses below.
    if (line >= kTestLines) {
        ADD_FAILURE() << "interrupt line " << line << " is not a test line";
        return;
    }
    // The body, handler and enable must be in place before the line is raised, because the switch
    // point lets the core take the interrupt at once.
    g_irq_bodies[line] = std::move(fn);
    simcore::irq_set_handler(line, kTrampolines[line]);
    simcore::irq_set_enabled(line, true);
    simcore::irq_raise(line);
    simcore::switch_point();
}

// Refers to the live buffer: it grows with further logging and is emptied by the next run.
const std::string& captured_log() { return g_log; }

std::string plain(const std::string& log) {
    std::string out;
    bool line_start = true;
    for (size_t i = 0; i < log.size();) {
        // Only sequences made of digits and semicolons and ending in 'm' are dropped; others are
        // copied through. Skipping one leaves line_start alone, so a tick behind a colour at the
        // start of a line is still found.
        if (log[i] == '\033' && i + 1 < log.size() && log[i + 1] == '[') {
            size_t j = i + 2;
            while (j < log.size() && (isdigit(static_cast<unsigned char>(log[j])) || log[j] == ';')) {
                j++;
            }
            if (j < log.size() && log[j] == 'm') {
                i = j + 1;
                continue;
            }
        }
        // Only the first number of a line is removed, and only if a space follows: "12 34 x"
        // becomes "34 x", while "12ab" is kept.
        if (line_start && isdigit(static_cast<unsigned char>(log[i]))) {
            size_t j = i;
            while (j < log.size() && isdigit(static_cast<unsigned char>(log[j]))) {
                j++;
            }
            if (j < log.size() && log[j] == ' ') {
                i = j + 1;
                line_start = false;
                continue;
            }
        }
        line_start = log[i] == '\n';
        out += log[i++];
    }
    return out;
}

}  // namespace molt::testing
