#include "snapshot.h"

#include <sim/chip/boot_rom.h>
#include <sim/chip/flash.h>
#include <sim/core/simcore.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <algorithm>

// libFuzzer's inline 8-bit counters: the linker's bounds of their section (absent in a build
// without coverage).
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker's own names for the section's bounds
extern uint8_t __start___sancov_cntrs[] __attribute__((weak));
// NOLINTNEXTLINE(bugprone-reserved-identifier): as above
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Freed host memory waits in AddressSanitizer's quarantine; a big one makes every fork copy it.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer runtime's own hook
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif
#endif

#if !defined(MADV_COLLAPSE)
#define MADV_COLLAPSE 25  // the kernel's number (Linux 6.1 on); older libc headers lack it
#endif

namespace firmware_fuzz {

namespace {

constexpr uint8_t kAddress = 0x69;
constexpr size_t kMessageBytes = 4096;
constexpr size_t kMaxInputBytes = size_t{4} << 20;  // shared memory: pages only as used
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The simulated core's handlers of host faults (a fault in firmware code is the processor's
// hard fault): the children run firmware and get them back; this process leaves the signals to
// libFuzzer, which keeps the input that made a child fail.
struct sigaction g_core_handlers[std::size(kFaultSignals)];

// The private memory of this process in huge pages where the kernel allows it: a fork copies one
// entry per 2 MiB page instead of 512, and most of the process (libFuzzer's tables, the heap of
// the core thread) is never written by a child. Run once libFuzzer has set up (its corpus tables
// are the biggest part).
void use_huge_pages() {
#if defined(MADV_HUGEPAGE)
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        return;
    }
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long lo = 0, hi = 0;
        char perms[5] = {};
        int name_at = 0;
        if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &lo, &hi, perms, &name_at) < 3) {
            continue;
        }
        const bool anonymous = line[name_at] == '\0' || line[name_at] == '\n' ||
                               std::strncmp(line + name_at, "[heap]", 6) == 0;
        if (std::strcmp(perms, "rw-p") != 0 || !anonymous) {
            continue;
        }
        const uintptr_t from = (lo + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t to = hi & ~(kHuge - 1);
        if (to <= from) {
            continue;
        }
        void* at = reinterpret_cast<void*>(from);
        (void)madvise(at, to - from, MADV_HUGEPAGE);
        (void)madvise(at, to - from, MADV_COLLAPSE);  // refused by older kernels: no harm
    }
    std::fclose(maps);
#endif
}

size_t counter_bytes() {
    if (__start___sancov_cntrs == nullptr || __stop___sancov_cntrs == nullptr) {
        return 0;
    }
    return static_cast<size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
}

}  // namespace

// Memory shared with the children: what they report.
struct Snapshot::Shared {
    char message[kMessageBytes];
    size_t input_size;
    uint32_t touched_count;
    uint32_t touched[16 * 1024 * 1024 / sim::kFlashSectorSize];
    uint8_t counters[];  // counter_bytes() of them
};

Snapshot::Snapshot(Check check)
    : check_(std::move(check)), device_(std::make_unique<system_test::Device>()) {
    system_test::Device& d = *device_;
    if (!d.boot_until("Startup complete")) {
        std::fprintf(stderr, "firmware fuzz: no start-up\n%s\n", d.log().c_str());
        std::abort();
    }
    // Until the negotiator has declared the map (the haptic service calibrates first) the
    // slave does not answer.
    Link link(d);
    uint16_t one = 0;
    for (int i = 0; i < 100 && !(link.read16(0x0080, one) && one == 1); i++) {
        d.run_for(100'000);
    }
    d.run_for(2'000'000);  // the services' first timers
    const std::string problem = check_device(d, link);
    if (!problem.empty()) {
        std::fprintf(stderr, "firmware fuzz: the booted device fails its own check: %s\n%s\n",
                     problem.c_str(), d.log().c_str());
        std::abort();
    }
    sim::Flash& flash = *d.chip().flash;
    flash_size_ = flash.size();
    void* copy = mmap(nullptr, flash_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const size_t bytes = sizeof(Shared) + counter_bytes();
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    void* input = mmap(nullptr, kMaxInputBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0);
    if (copy == MAP_FAILED || m == MAP_FAILED || input == MAP_FAILED ||
        madvise(copy, flash_size_, MADV_DONTFORK) != 0) {
        std::perror("firmware fuzz: mmap");
        std::abort();
    }
    flash_copy_ = static_cast<uint8_t*>(copy);
    std::memcpy(flash_copy_, flash.data(), flash_size_);
    flash.forget_touched();
    shared_ = static_cast<Shared*>(m);
    input_ = static_cast<uint8_t*>(input);
    for (size_t i = 0; i < std::size(kFaultSignals); i++) {
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(kFaultSignals[i], &plain, &g_core_handlers[i]);
    }
}

Snapshot::Spare Snapshot::fork_spare() {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("firmware fuzz: pipe");
        std::abort();
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("firmware fuzz: fork");
        std::abort();
    }
    if (pid > 0) {
        close(fds[0]);
        return {pid, fds[1]};
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a time-out or a failure in the parent ends the child too
    close(fds[1]);
    uint8_t go = 0;
    ssize_t got = 0;
    while ((got = read(fds[0], &go, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) {
        _exit(0);  // the parent is done: no input comes
    }
    for (size_t i = 0; i < std::size(kFaultSignals); i++) {
        sigaction(kFaultSignals[i], &g_core_handlers[i], nullptr);
    }
    // Forked while another input ran: what this process itself counted before is no part of
    // this input.
    if (const size_t n = counter_bytes()) {
        std::memset(__start___sancov_cntrs, 0, n);
    }
    const std::string message = check_(input_, shared_->input_size);
    std::snprintf(shared_->message, kMessageBytes, "%s", message.c_str());
    const std::vector<uint32_t> touched = device_->chip().flash->touched_sectors();
    for (size_t i = 0; i < touched.size(); i++) {
        shared_->touched[i] = touched[i];
    }
    shared_->touched_count = static_cast<uint32_t>(touched.size());
    if (const size_t n = counter_bytes()) {
        std::memcpy(shared_->counters, __start___sancov_cntrs, n);
    }
    _exit(message.empty() ? 0 : 1);
}

void Snapshot::run(const uint8_t* data, size_t size) {
    if (!huge_pages_) {
        use_huge_pages();
        huge_pages_ = true;
    }
    if (size > kMaxInputBytes) {
        std::fprintf(stderr, "firmware fuzz: an input of %zu bytes (at most %zu)\n", size,
                     kMaxInputBytes);
        std::abort();
    }
    if (spare_.pid < 0) {
        spare_ = fork_spare();
    }
    const Spare child = spare_;
    if (size > 0) {
        std::memcpy(input_, data, size);
    }
    shared_->input_size = size;
    shared_->message[0] = '\0';
    shared_->touched_count = UINT32_MAX;
    const uint8_t go = 1;
    while (write(child.go, &go, 1) < 0 && errno == EINTR) {
    }
    close(child.go);
    spare_ = fork_spare();  // while the child runs
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (const size_t n = counter_bytes(); n && WIFEXITED(status)) {
        std::memcpy(__start___sancov_cntrs, shared_->counters, n);
    }
    // Put back what the child changed in the shared flash (all of it when it could not say),
    // before the next child (waiting already) begins.
    sim::Flash& flash = *device_->chip().flash;
    if (shared_->touched_count == UINT32_MAX) {
        flash.write_raw(0, flash_copy_, flash_size_);
    } else {
        for (uint32_t i = 0; i < shared_->touched_count; i++) {
            const size_t at = size_t{shared_->touched[i]} * sim::kFlashSectorSize;
            flash.write_raw(static_cast<uint32_t>(at), flash_copy_ + at,
                            std::min<size_t>(sim::kFlashSectorSize, flash_size_ - at));
        }
    }
    flash.forget_touched();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (WIFSIGNALED(status)) {
            std::fprintf(stderr, "firmware fuzz: the run died of signal %d\n", WTERMSIG(status));
        } else {
            std::fprintf(stderr, "firmware fuzz: %s\n", shared_->message);
        }
        std::abort();
    }
}

std::optional<Link::Result> Link::run(std::vector<Op> ops) {
    std::optional<Result> result;
    device_.board().ap().master().run(std::move(ops), false,
                                      [&result](const Result& r) { result = r; });
    simcore::run_until_condition([&result] { return result.has_value(); }, 2'000'000, 50);
    return result;
}

bool Link::read(uint16_t reg, size_t n, std::vector<uint8_t>& out) {
    std::vector<Op> ops = sim::ApI2cMaster::transaction(
        kAddress, {{false, {uint8_t(reg >> 8), uint8_t(reg)}, 0}, {true, {}, n}});
    const std::optional<Result> r = run(std::move(ops));
    if (!r || r->status != sim::ApI2cMaster::Status::Ok || r->ops.size() < n + 1) {
        return false;
    }
    out.clear();
    for (size_t i = r->ops.size() - 1 - n; i < r->ops.size() - 1; i++) {
        out.push_back(r->ops[i].byte);
    }
    return true;
}

bool Link::write(uint16_t reg, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> data = {uint8_t(reg >> 8), uint8_t(reg)};
    data.insert(data.end(), bytes.begin(), bytes.end());
    const std::optional<Result> r = run(sim::ApI2cMaster::transaction(kAddress, {{false, data, 0}}));
    return r && r->status == sim::ApI2cMaster::Status::Ok;
}

bool Link::read16(uint16_t reg, uint16_t& value) {
    std::vector<uint8_t> bytes;
    if (!read(reg, 2, bytes)) {
        return false;
    }
    value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return true;
}

bool Link::interrupt_asserted() { return device_.board().ap().interrupt_asserted(); }
bool Link::in_transaction() { return device_.board().ap().master().in_transaction(); }

namespace {

std::string check_running(system_test::Device& device, Link& link) {
    auto crashed = [&device]() -> std::string {
        if (device.halted()) {
            return "the firmware halted: " + simcore::halt_message();
        }
        if (device.log().find("[CRASH]") != std::string::npos ||
            device.rtt().find("[CRASH]") != std::string::npos) {
            return "a crash report in the log";
        }
        return "";
    };
    if (std::string c = crashed(); !c.empty()) {
        return c;
    }
    if (link.in_transaction() && !link.run({{Link::Op::Kind::Stop}})) {
        return "the bus never finished the closing stop";
    }
    device.run_for(2'000);
    uint16_t value = 0;
    if (!link.read16(0x0080, value) || value != 1) {
        return "the constant register does not read 1 (" + std::to_string(value) + ")";
    }
    if (!link.read16(0xF002, value) || value != sim::BootRom::kFactoryFirmwareVersion) {
        return "the running version does not read back (" + std::to_string(value) + ")";
    }
    // The line against the status register, read between two looks at the line (an event may
    // raise an interrupt in between).
    const bool before = link.interrupt_asserted();
    uint16_t status = 0;
    if (!link.read16(0x0000, status)) {
        return "the status register does not read";
    }
    const bool after = link.interrupt_asserted();
    if (before == after && before != (status != 0)) {
        return "the interrupt line (" + std::string(before ? "low" : "high") +
               ") does not mirror the status register (" + std::to_string(status) + ")";
    }
    return crashed();
}

}  // namespace

std::string check_device(system_test::Device& device, Link& link, bool own_reset_allowed) {
    std::string problem = check_running(device, link);
    if (!problem.empty() && own_reset_allowed && device.halted() &&
        device.chip().reset_request() != sim::ResetKind::None) {
        return "";
    }
    return problem;
}

}  // namespace firmware_fuzz
