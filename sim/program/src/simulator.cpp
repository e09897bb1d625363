#include <errno.h>
#include <sim/core/input_log.h>
#include <sim/core/simcore.h>
#include <platform/rtt_host.h>
#include <pthread.h>
#include <signal.h>
#include <sim/board/board.h>
#include <sim/chip/chip.h>
#include <sim/endpoints/ap_endpoint.h>
#include <sim/endpoints/control_endpoint.h>
#include <sim/page/page_server.h>
#include <sim/program/simulator.h>
#include <sim/screen/screen.h>
#include <sim/endpoints/uart_pty.h>
#include <sim/trace/pin_trace.h>
#include <sim/usb/usb_port.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" void molt_firmware_main(void);
extern "C" size_t memmgr_get_total_heap(void);
extern "C" size_t memmgr_get_free_heap(void);
extern "C" size_t memmgr_get_minimum_free_heap(void);

namespace sim {
namespace {

// The firmware's heap figures when the run ends (read with the core paused).
void print_heap_figures() {
    const size_t total = memmgr_get_total_heap();
    if (total == 0) {
        return;
    }
    const size_t free = memmgr_get_free_heap();
    fprintf(stderr, "tern-sim: firmware heap: %zu of %zu bytes in use (%.1f %%), lowest free %zu\n",
            total - free, total,
            100.0 * static_cast<double>(total - free) / static_cast<double>(total),
            memmgr_get_minimum_free_heap());
}

// Names the UART1 terminal's master descriptor handed to the re-executed simulator.
constexpr const char* kUartPtyFdVariable = "TERN_SIM_UART1_PTY_FD";

// The debug log, byte for byte, on standard output. Whole lines are written at once so that
// a terminal and a pipe see the same thing.
class LogOut {
  public:
    void byte(uint8_t b) {
        buffer_.push_back(static_cast<char>(b));
        if (b == '\n' || buffer_.size() >= 4096) {
            flush();
        }
    }
    void flush() {
        size_t done = 0;
        while (done < buffer_.size()) {
            const ssize_t n = ::write(1, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (tee && !buffer_.empty()) {
            tee(buffer_.data(), buffer_.size());
        }
        buffer_.clear();
    }
    // A second reader of the log (the device page).
    std::function<void(const char*, size_t)> tee;

  private:
    std::string buffer_;
};

bool make_dirs(const std::string& path) {
    std::string partial;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
        if (i < path.size()) {
            partial.push_back(path[i]);
        }
    }
    return true;
}

ResetKind reset_from_text(const std::string& text) {
    for (ResetKind k : {ResetKind::Watchdog, ResetKind::UsbBoot, ResetKind::PowerCut}) {
        if (text == to_string(k)) {
            return k;
        }
    }
    return ResetKind::PowerOn;
}

// Ctrl+C or a termination request ends the run the ordinary way, so that the log is flushed and
// the links in the run directory are removed. The signals are blocked in every thread (set up
// before any thread starts) and taken by one watcher thread, which wakes the core.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&set_);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) {
            sigaddset(&set_, sig);
        }
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        signal(SIGPIPE, SIG_IGN);  // a reader of the log that goes away must not end the run
        thread_ = std::thread([this] {
            int sig = 0;
            while (sigwait(&set_, &sig) == 0 && !done_.load()) {
                if (sig != SIGUSR2) {
                    signal_ = sig;
                    simcore::post([] {});
                }
            }
        });
    }
    ~StopSignals() {
        done_ = true;
        pthread_kill(thread_.native_handle(), SIGUSR2);
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    int received() const { return signal_.load(); }

  private:
    sigset_t set_{};
    sigset_t previous_{};
    std::atomic<int> signal_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Where a link points, for the start-up block.
std::string describe_link(const std::string& link, const std::string& target) {
    if (target.empty()) {
        return "not available (no pseudo-terminal could be made)";
    }
    if (link.empty()) {
        return target + " (no link could be made in the run directory)";
    }
    return link + " -> " + target;
}

[[noreturn]] void restart(Options options, ResetKind cause, uint64_t elapsed_us,
                          uint16_t page_port) {
    if (page_port) {
        options.page_port = page_port;  // the open pages find the restarted simulator
    }
    options.reset_cause = to_string(cause);
    options.elapsed_us = elapsed_us;
    options.segment++;
    std::vector<std::string> args = to_arguments(options);
    std::vector<char*> argv;
    static char name[] = "tern-sim";
    argv.push_back(name);
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    fflush(nullptr);
    // The new program starts with the signal mask of this thread: give it the ordinary one.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execv("/proc/self/exe", argv.data());
    fprintf(stderr, "tern-sim: cannot restart: %s\n", strerror(errno));
    _exit(1);
}

}  // namespace

int run_simulator(const Options& options) {
    if (!make_dirs(options.state_dir) || !make_dirs(options.run_dir)) {
        fprintf(stderr, "tern-sim: cannot create %s or %s: %s\n", options.state_dir.c_str(),
                options.run_dir.c_str(), strerror(errno));
        return 2;
    }
    simcore::Config config;
    config.mode = options.virtual_time ? simcore::TimeMode::Virtual : simcore::TimeMode::Real;
    config.start_us = simcore::kDefaultStartUs + options.elapsed_us;
    simcore::init(config);
    if (!options.record_path.empty() && !options.replay_path.empty()) {
        fprintf(stderr, "tern-sim: --record and --replay cannot be used together\n");
        return 2;
    }
    if (!options.record_path.empty()) {
        simcore::input_log::Segment segment;
        segment.virtual_time = options.virtual_time;
        segment.cause = options.reset_cause;
        segment.elapsed_us = options.elapsed_us;
        std::string error;
        if (!simcore::input_log::start_recording(options.record_path, !options.reset_cause.empty(),
                                                 segment, &error)) {
            fprintf(stderr, "tern-sim: cannot record: %s\n", error.c_str());
            return 2;
        }
    }
    if (!options.replay_path.empty()) {
        std::string error;
        if (!simcore::input_log::start_replay(options.replay_path, options.segment, &error)) {
            fprintf(stderr, "tern-sim: cannot replay: %s\n", error.c_str());
            return 2;
        }
    }

    ChipConfig chip_config;
    chip_config.state_dir = options.state_dir;
    Chip chip(chip_config);
    LogOut log;
    chip.set_debug_log_sink([&log](uint8_t b) { log.byte(b); });
    const ResetKind cause = reset_from_text(options.reset_cause);
    chip.boot_rom.provision_factory_image(*chip.flash);
    chip.prepare_boot(cause);

    const uint64_t start = simcore::now_us();
    const uint64_t run_for = options.run_for_us ? (*options.run_for_us > options.elapsed_us
                                                       ? *options.run_for_us - options.elapsed_us
                                                       : 0)
                                                : UINT64_MAX;
    uint64_t end = run_for == UINT64_MAX ? UINT64_MAX : start + run_for;
    // A replay stops where its recording stopped (a reset or a halt it reaches by itself).
    const bool replay_stops = simcore::input_log::replaying() &&
                              simcore::input_log::replay_stop_us() != UINT64_MAX;
    if (replay_stops && simcore::input_log::replay_stop_us() < end) {
        end = simcore::input_log::replay_stop_us();
    }

    if (cause == ResetKind::UsbBoot) {
        log.flush();
        fprintf(stderr,
                "tern-sim: the device is in its boot ROM (USB boot mode); the firmware "
                "does not run until the next power cycle\n");
        if (end == UINT64_MAX) {
            pause();
        }
        return 0;
    }

    StopSignals stop;

    // ---- board set-up ----
    // The board's wiring and device models, and the application processor's endpoint. After an
    // MCU reset (not a power cut) the expanders keep what they had.
    const std::string run_dir = options.run_dir.empty() ? std::string(".") : options.run_dir;
    BoardConfig board_config;
    board_config.run_dir = run_dir;
    board_config.state_dir = options.state_dir;
    board_config.restore_state = !options.reset_cause.empty() && cause != ResetKind::PowerCut;
    std::unique_ptr<Board> board;
    try {
        board = Board::attach(chip, board_config);
    } catch (const std::exception& e) {
        fprintf(stderr, "tern-sim: the board could not be set up: %s\n", e.what());
        return 2;
    }
    const std::string ap_where = run_dir + "/ap.sock";
    ApEndpoint ap_endpoint(*board, ap_where);
    if (std::string error; !ap_endpoint.start(&error)) {
        fprintf(stderr, "tern-sim: the board could not be set up: application-processor endpoint: %s\n",
                error.c_str());
        return 2;
    }

    // The pin trace: from the board's set-up on, so that the firmware's first edges are in it.
    std::unique_ptr<trace::PinTrace> pin_trace;
    if (!options.trace_path.empty()) {
        std::vector<trace::PinName> pins;
        std::string error;
        std::string list = options.trace_pins;
        if (list.empty()) {
            for (const std::string& name : trace::pin_group_names()) {
                list += (list.empty() ? "" : ",") + name;
            }
        }
        if (!trace::parse_pin_list(list, &pins, &error)) {
            fprintf(stderr, "tern-sim: --pins: %s\n", error.c_str());
            return 2;
        }
        // A traced frame link shows every clock edge: the processor sends on the pins.
        for (const trace::PinName& p : pins) {
            if (p.gpio == 26 || p.gpio == 28) {
                board->ap().link().set_path(FrameLinkSender::Path::Pins);
            }
        }
        // The runs after a restart go on in FILE.1.vcd, FILE.2.vcd, ...
        std::string path = options.trace_path;
        if (options.segment) {
            const size_t dot = path.rfind('.');
            const size_t slash = path.rfind('/');
            const std::string suffix = "." + std::to_string(options.segment);
            if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
                path.insert(dot, suffix);
            } else {
                path += suffix;
            }
        }
        try {
            pin_trace = std::make_unique<trace::PinTrace>(chip, path, std::move(pins));
        } catch (const std::exception& e) {
            fprintf(stderr, "tern-sim: %s\n", e.what());
            return 2;
        }
    }

    // What the board's feedback models see change (LED colours, string power, backlight, haptic
    // enable) is logged at debug level: TERN_SIM_LOG_LEVEL=debug.
    if (const char* level = getenv("TERN_SIM_LOG_LEVEL"); level && strcmp(level, "debug") == 0) {
        board->feedback().set_log([](const std::string& text) {
            fprintf(stderr, "tern-sim: debug: %llu us: %s\n",
                    static_cast<unsigned long long>(simcore::now_us()), text.c_str());
        });
    }

    // The debugger channel (RTT up-channel 0) is recorded in the run directory.
    const std::string rtt_path = run_dir + "/rtt.log";
    FILE* rtt_file = fopen(rtt_path.c_str(), options.reset_cause.empty() ? "w" : "a");
    if (rtt_file) {
        setvbuf(rtt_file, nullptr, _IOLBF, 0);
        rtt_host_set_sink(
            [](unsigned channel, const void* data, size_t size, void* context) {
                if (channel == 0) {
                    fwrite(data, 1, size, static_cast<FILE*>(context));
                }
            },
            rtt_file);
    }

    // ---- endpoints ----
    std::string usb_where;
    usb::UsbPort usb_port;
    usb_port.set_log(
        [](const std::string& text) { fprintf(stderr, "tern-sim: usb host: %s\n", text.c_str()); });
    {
        const std::string link = run_dir + "/usb";
        const bool linked = usb_port.set_link_path(link);
        usb_where = describe_link(linked ? link : std::string(), usb_port.pty_path());
    }
    // The USB cable that is in from the start is a host port: it supplies VBUS too (unless a
    // source is already there from the last run, or the board waits without power).
    if (board->power().board_powered() && !board->power().usb().present) {
        board->power().usb_plug(5.0, 0.5);
    }
    ControlEndpoint control(chip, board.get(), &usb_port, run_dir + "/control.sock");
    control.set_crash_allowed(options.allow_crash);
    std::string control_error;
    const std::string control_where =
        control.start(&control_error) ? control.path() : "not available (" + control_error + ")";
    // Across a restart at a chip reset the UART line stays as it is, as a USB-serial adapter on
    // the pins would: the terminal's side is handed over to the new process.
    int uart_adopt_fd = -1;
    if (const char* handed = getenv(kUartPtyFdVariable)) {
        uart_adopt_fd = atoi(handed);
        unsetenv(kUartPtyFdVariable);
    }
    serial::UartPty uart_pty(chip.uart_1, uart_adopt_fd);
    std::unique_ptr<PageServer> page;
    std::string page_where = "off (--no-page)";
    {
        const std::string link = run_dir + "/uart";
        const bool linked = uart_pty.set_link_path(link);
        if (options.page) {
            PageServer::Config page_config;
            page_config.port = options.page_port;
            page_config.assets_dir = TERN_PAGE_WEB_DIR;
            page_config.xterm_dir = std::string(TERN_PAGE_WEB_DIR) + "/node_modules/@xterm/xterm";
            page_config.usb_path = run_dir + "/usb";
            page_config.uart_path = linked ? link : uart_pty.pty_path();
            page = std::make_unique<PageServer>(control, *board, page_config);
            std::string page_error;
            if (page->start(&page_error)) {
                page_where = page->url();
                log.tee = [&page](const char* data, size_t size) { page->log(data, size); };
            } else {
                page_where = "not available (" + page_error + ")";
                page.reset();
            }
        }
        if (!uart_pty.ok()) {
            fprintf(stderr, "tern-sim: no pseudo-terminal could be made for UART1\n");
        }
        const std::string uart_where =
            describe_link(linked ? link : std::string(), uart_pty.pty_path());
        fprintf(stderr,
                "tern-sim: where everything is\n"
                "  debug log (GPIO 41, 1500000 baud)      standard output\n"
                "  USB serial port (command line)         %s\n"
                "  UART1 command line (GPIO 36/37)        %s\n"
                "  application processor (I2C, INT, ID)   %s\n"
                "  control endpoint (keys, USB, reset)    %s\n"
                "  device page (display, keys, world)     %s\n"
                "  debugger channel (RTT 0)               %s\n"
                "  state (flash, OTP, board)              %s\n"
                "  run directory                          %s\n"
                "  time                                   %s\n"
                "tern-sim: running\n",
                usb_where.c_str(), uart_where.c_str(), ap_where.c_str(), control_where.c_str(),
                page_where.c_str(),
                rtt_path.c_str(), options.state_dir.c_str(), run_dir.c_str(),
                options.virtual_time ? "virtual (--virtual)" : "real");
    }

    // The scripted screenshot, at its time counted from the first start (across restarts).
    if (options.screenshot_at_us) {
        const uint64_t at = start - options.elapsed_us + *options.screenshot_at_us;
        if (at >= start) {
            simcore::schedule_at(at, [&board, &options] {
                std::string error;
                if (screen::write_png(options.screenshot_path, board->panel().screen(),
                                      Jd9853::kScreenWidth, Jd9853::kScreenHeight, &error)) {
                    fprintf(stderr, "tern-sim: screenshot written to %s\n",
                            options.screenshot_path.c_str());
                } else {
                    fprintf(stderr, "tern-sim: screenshot not written: %s\n", error.c_str());
                }
            });
        }
    }

    if (board->power().board_powered()) {
        simcore::boot([] { molt_firmware_main(); });
    } else {
        // Ship mode or shutdown cut the board's supply: nothing runs until a source is plugged
        // in on the control endpoint; then the device starts from power-on.
        fprintf(stderr,
                "tern-sim: the board has no power (ship mode or shutdown); plug a USB source to "
                "wake it (tern-ctl --sim %s usb plug 5V 3A)\n",
                run_dir.c_str());
        Board* unpowered = board.get();
        const bool virtual_time = options.virtual_time;
        simcore::boot([unpowered, virtual_time] {
            while (!unpowered->power().board_powered()) {
                if (!virtual_time) {
                    usleep(20000);
                }
                simcore::busy_wait_us(virtual_time ? 100000 : 1);
            }
            Chip::current()->request_reset(ResetKind::PowerOn);
        });
    }
    constexpr uint64_t kChunk = 100000;
    while (!simcore::halted() && simcore::now_us() < end && stop.received() == 0) {
        const uint64_t now = simcore::now_us();
        simcore::run_until(end - now > kChunk ? now + kChunk : end);
    }
    const std::string now_text = std::to_string(simcore::now_us());
    if (pin_trace) {
        pin_trace->close();  // before a restart replaces this process
    }
    if (stop.received() != 0 && !simcore::halted()) {
        log.flush();
        simcore::input_log::end_segment("stop " + now_text);
        fprintf(stderr, "tern-sim: stopped (%s)\n", strsignal(stop.received()));
        print_heap_figures();
        return 0;
    }
    log.flush();
    if (!simcore::halted()) {
        simcore::input_log::end_segment("stop " + now_text);
        if (replay_stops && simcore::now_us() >= end) {
            fprintf(stderr, "tern-sim: the replay reached the end of its recording\n");
        }
    }
    if (simcore::halted()) {
        const ResetKind request = chip.reset_request();
        if (request != ResetKind::None) {
            fprintf(stderr, "tern-sim: %s reset, restarting the firmware\n", to_string(request));
            simcore::input_log::end_segment("reset " + now_text + " " + to_string(request));
            // The battery and the source are kept across any restart; the chips' registers are
            // taken back only after an MCU reset (see Board).
            board->save_state();
            if (rtt_file) {
                fflush(rtt_file);
            }
            const int uart_fd = uart_pty.release();
            if (uart_fd >= 0) {
                setenv(kUartPtyFdVariable, std::to_string(uart_fd).c_str(), 1);
            }
            restart(options, request, options.elapsed_us + (simcore::now_us() - start),
                    page ? page->port() : 0);
        }
        std::string message = simcore::halt_message();
        for (char& c : message) {
            c = c == '\n' ? ' ' : c;
        }
        simcore::input_log::end_segment("halt " + now_text + " " + message);
        fprintf(stderr, "tern-sim: the firmware halted: %s\n", simcore::halt_message().c_str());
        return 1;
    }
    print_heap_figures();
    return 0;
}

}  // namespace sim
