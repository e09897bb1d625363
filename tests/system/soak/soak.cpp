// The soak: the whole firmware on the simulated board for simulated hours, with random keys,
// touches, application-processor register traffic, USB plug and unplug, headset insertions and
// its keys, firmware updates over the link (whole, or abandoned half way), watchdog resets and
// power cuts. Seeded and replayable: the same seed gives the same run.
//
// When the random keys power the device off from its menu (ship mode), the soak plugs USB in to
// wake it, as a user would, and goes on. After an update reached Done, the next boot must run the
// new image (its version read over the link).
//
// Every boot runs in a child process (a reset restarts the firmware as tern-sim does, with the
// flash and the board's state carried over in a state directory). The free heap is sampled every
// simulated minute for the curve; the check is on the home screen: once up, before any action,
// and at the end of the boot after Back has closed whatever the keys opened, it must be the same
// (and the same in every boot). The settings on flash are read with the store's own code from a copy of the
// partition at the end of each boot and again after the next start-up: every reset and power cut
// must leave them as they were. Any crash, failed check or halt other than the reset asked for
// ends the soak with an error.
//
//   tern_soak [--seed N] [--minutes M] [--csv FILE]
// With TERN_SOAK_TRACE set in the environment every action is printed with its time.
// The CSV has one line per sample: simulated minute, boot number, free heap in bytes.
#include <fwimage/fwimage.h>
#include <kvstore/kvstore.h>
#include <platform/rtt_host.h>
#include <sim/board/board.h>
#include <sim/chip/chip.h>
#include <sim/chip/i2c_controller.h>
#include <sim/endpoints/control_endpoint.h>
#include <sim/core/simcore.h>
#include <sim/usb/usb_port.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" void molt_firmware_main(void);
extern "C" size_t memmgr_get_free_heap(void);

namespace {

constexpr uint64_t kMinuteUs = 60'000'000;
// Free heap that comes and goes with requests in flight at the moment of a sample.
constexpr size_t kHeapBand = 64;
constexpr uint8_t kApAddress = 0x69;
constexpr const char* kKeys[] = {"Key2", "Key1", "Power", "Key4", "Key5", "Sw", "Back", "Down",
                                 "Right", "Ok", "Left", "Up", "Ptt"};

using Settings = std::map<std::string, std::vector<uint8_t>>;

// The settings as stored: the partition copied out of the flash and mounted with the store's own
// code (read only: the copy is what gets written, never the chip's flash).
struct PartitionCopy {
    std::vector<uint8_t> bytes;
    blockdevice_t device{};
    PartitionCopy(const uint8_t* data, size_t size) : bytes(data, data + size) {
        device.read = [](blockdevice_t* d, void* buffer, size_t address, size_t length) {
            auto& b = static_cast<PartitionCopy*>(d->context)->bytes;
            std::memcpy(buffer, b.data() + address, length);
            return int{BD_ERROR_OK};
        };
        device.program = [](blockdevice_t*, const void*, size_t, size_t) { return int{BD_ERROR_NOT_PERMITTED}; };
        device.erase = [](blockdevice_t*, size_t, size_t) { return int{BD_ERROR_NOT_PERMITTED}; };
        device.size = [](blockdevice_t* d) { return static_cast<PartitionCopy*>(d->context)->bytes.size(); };
        device.read_size = 1;
        device.program_size = 256;
        device.erase_size = 4096;
        device.context = this;
    }
};

// Reads every setting of the partition whose place the firmware logged at start-up.
bool read_settings(sim::Chip& chip, const std::string& log, Settings& out, std::string& error) {
    const size_t at = log.find("NVM partition: 0x");
    unsigned offset = 0;
    unsigned kib = 0;
    if (at == std::string::npos ||
        std::sscanf(log.c_str() + at, "NVM partition: 0x%x %uk", &offset, &kib) != 2) {
        error = "the firmware did not log its settings partition";
        return false;
    }
    PartitionCopy copy(chip.flash->data() + offset, size_t{kib} * 1024);
    kvs_t* store = kvs_logkvs_create(&copy.device);
    if (store == nullptr) {
        error = "the settings partition does not mount";
        return false;
    }
    kvs_t* previous = kvs_assigned();
    kvs_assign(store);
    kvs_find_t find;
    char key[KVSTORE_MAX_KEY_LENGTH + 1];
    out.clear();
    if (kvs_find(nullptr, &find) == KVSTORE_SUCCESS) {
        while (kvs_find_next(&find, key, sizeof key) == KVSTORE_SUCCESS) {
            size_t size = 0;
            (void)kvs_get(key, nullptr, 0, &size);
            std::vector<uint8_t> value(size);
            (void)kvs_get(key, value.data(), value.size(), nullptr);
            out[key] = value;
        }
        kvs_find_close(&find);
    }
    kvs_assign(previous);
    kvs_logkvs_free(store);
    return true;
}

std::string describe(const Settings& s) {
    std::string text;
    for (const auto& [key, value] : s) {
        text += key + "=";
        for (uint8_t b : value) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", b);
            text += hex;
        }
        text += " ";
    }
    return text;
}

// What one boot reports to the soak.
struct BootReport {
    bool up = false;
    std::string error;
    std::vector<size_t> heap;     // one sample per simulated minute
    uint64_t ran_us = 0;
    std::string ended_by;         // "watchdog", "power cut", "end", or what the menus chose:
                                  // "power off", "reboot", "usb boot"
    bool woken = false;           // the board had no power until USB was plugged in
    Settings at_start;
    Settings at_end;
    unsigned version = 0;         // the running image's version, read over the link
    unsigned staged = 0;          // the version of an update that reached Done (0: none)
    unsigned updates = 0;         // updates started
    size_t home_start = 0;        // free heap on the home screen once up, before any action
    size_t home_end = 0;          // and at the end, back on the home screen (0: not taken)
    bool rolled_back = false;     // the debug menu's rollback invalidated the running slot
};

void write_settings(std::ostream& out, const char* tag, const Settings& s) {
    for (const auto& [key, value] : s) {
        out << tag << " " << key;
        for (uint8_t b : value) {
            out << " " << unsigned{b};
        }
        out << "\n";
    }
}

// One boot, in this (child) process: start-up, then random activity until `run_us` has passed,
// then the reset this boot ends with.
BootReport run_boot(const std::string& state_dir, bool mcu_reset, uint64_t seed, uint64_t run_us,
                    const std::string& end_with) {
    BootReport report;
    std::mt19937_64 rng(seed);
    auto pick = [&rng](uint64_t n) { return static_cast<uint64_t>(rng() % n); };

    simcore::Config config;
    config.mode = simcore::TimeMode::Virtual;
    simcore::init(config);
    sim::ChipConfig chip_config;
    chip_config.state_dir = state_dir;
    chip_config.uart_instant = true;
    sim::Chip chip(chip_config);
    std::string log;
    chip.set_debug_log_sink([&log](uint8_t b) { log.push_back(static_cast<char>(b)); });
    // The debugger channel has the log from its first line on (the partition's place).
    std::string rtt;
    rtt_host_set_sink(
        [](unsigned channel, const void* data, size_t size, void* context) {
            if (channel == 0) {
                static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
            }
        },
        &rtt);
    chip.bus_cpu.set_log_enabled(false);
    chip.boot_rom.provision_factory_image(*chip.flash);  // a fresh flash, as tern-sim does
    chip.prepare_boot(mcu_reset ? sim::ResetKind::Watchdog : sim::ResetKind::PowerOn);
    sim::BoardConfig board_config;
    board_config.state_dir = state_dir;
    board_config.restore_state = mcu_reset;
    std::unique_ptr<sim::Board> board = sim::Board::attach(chip, board_config);
    sim::usb::UsbPort::Options usb_options;
    usb_options.create_pty = false;
    usb_options.plugged = false;
    sim::usb::UsbPort usb(usb_options);
    sim::ControlEndpoint control(chip, board.get(), &usb, "");
    sim::I2cExternalMaster ap(chip.i2c_1, 1'000'000);

    const bool trace = std::getenv("TERN_SOAK_TRACE") != nullptr;  // each action on stderr
    auto request = [&](const std::string& line) {
        if (trace) {
            std::fprintf(stderr, "%.1f min: %s (free heap %zu)\n",
                         double(simcore::now_us() - simcore::boot_time_us()) / double(kMinuteUs),
                         line.c_str(), memmgr_get_free_heap());
        }
        // Requests are handled in device context, as the endpoint's socket thread posts them.
        auto reply = std::make_shared<std::string>();
        auto handled = std::make_shared<bool>(false);
        simcore::post([&control, line, reply, handled] {
            control.handle_line(line, [reply](const std::string& r) { *reply = r; });
            *handled = true;
        });
        for (int i = 0; i < 1000 && !*handled && !simcore::halted(); i++) {
            simcore::run_for(1000);
        }
        if (simcore::halted()) {
            return;
        }
        if (!*handled) {
            report.error = "control request \"" + line + "\" never handled";
            return;
        }
        if (reply->rfind("ok", 0) != 0 && reply->rfind("error not", 0) != 0) {
            report.error = "control request \"" + line + "\" answered \"" + *reply + "\"";
        }
    };
    // A register read from the application processor's side: address, repeated start, read.
    auto ap_read = [&](uint16_t address, size_t n, std::vector<uint8_t>& out) {
        bool done = false;
        bool ok = false;
        ap.submit(kApAddress,
                  {sim::I2cExternalMaster::Segment{false,
                                                   {static_cast<uint8_t>(address >> 8),
                                                    static_cast<uint8_t>(address)},
                                                   0},
                   sim::I2cExternalMaster::Segment{true, {}, n}},
                  [&](const sim::I2cExternalMaster::Outcome& o) {
                      done = true;
                      ok = o.status == sim::I2cExternalMaster::Status::Ok;
                      out = o.read;
                  });
        for (int i = 0; i < 200 && !done && !simcore::halted(); i++) {
            simcore::run_for(1000);
        }
        return done && ok;
    };

    if (!board->power().board_powered()) {
        // Shipped or shut down: nothing runs until a source is plugged in; then the firmware
        // starts from power-on.
        board->power().usb_plug(5.0, 3.0);
        report.woken = true;
        if (!board->power().board_powered()) {
            report.error = "plugging USB did not wake the device";
            return report;
        }
    }
    simcore::boot([] { molt_firmware_main(); });
    report.up = simcore::run_until_condition(
        [&log] { return log.find("Startup complete") != std::string::npos; }, 10'000'000, 10'000);
    if (!report.up) {
        report.error = "no start-up: " + (simcore::halted() ? simcore::halt_message() : log);
        return report;
    }
    std::string error;
    if (!read_settings(chip, rtt, report.at_start, error)) {
        report.error = error;
        return report;
    }

    // A register write from the application processor's side.
    auto ap_write = [&](uint16_t address, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
        bytes.insert(bytes.end(), data.begin(), data.end());
        bool done = false;
        bool ok = false;
        ap.submit(kApAddress, {sim::I2cExternalMaster::Segment{false, bytes, 0}},
                  [&](const sim::I2cExternalMaster::Outcome& o) {
                      done = true;
                      ok = o.status == sim::I2cExternalMaster::Status::Ok;
                  });
        for (int i = 0; i < 200 && !done && !simcore::halted(); i++) {
            simcore::run_for(1000);
        }
        return done && ok;
    };
    auto ap_read16 = [&](uint16_t address, unsigned& value) {
        std::vector<uint8_t> bytes;
        if (!ap_read(address, 2, bytes) || bytes.size() != 2) {
            return false;
        }
        value = bytes[0] | bytes[1] << 8;
        return true;
    };
    // The updater's status once it has left Busy (0xFFFF: it did not answer).
    auto update_status = [&]() {
        unsigned status = 0xFFFF;
        for (int i = 0; i < 2000 && !simcore::halted(); i++) {
            if (!ap_read16(0xF000, status)) {
                return 0xFFFFu;
            }
            if ((status & 0xFF) != 2) {
                break;
            }
            simcore::run_for(1000);
        }
        return status;
    };
    // An update as the application processor sends it: the running version or the next one,
    // sometimes abandoned half way by an abort.
    auto update = [&]() {
        report.updates++;
        if (trace) {
            std::fprintf(stderr, "%.1f min: update (free heap %zu)\n",
                         double(simcore::now_us() - simcore::boot_time_us()) / double(kMinuteUs),
                         memmgr_get_free_heap());
        }
        unsigned running = 0;
        if (!ap_read16(0xF002, running)) {
            report.error = "the running version does not read";
            return;
        }
        std::vector<uint8_t> payload(256 * (1 + pick(8)));
        for (uint8_t& b : payload) {
            b = static_cast<uint8_t>(rng());
        }
        const auto version = static_cast<uint16_t>(running + pick(2));
        const std::vector<uint8_t> image = fwimage::build(version, 0, payload);
        const auto blocks = static_cast<uint16_t>(image.size() / 256);
        const uint16_t crc = fwimage::crc16(image);
        const size_t abandon_at = pick(4) == 0 ? pick(blocks) : SIZE_MAX;
        if (!ap_write(0xF004, {2, 0}) || !ap_write(0xF020, {uint8_t(crc), uint8_t(crc >> 8)}) ||
            !ap_write(0xF022, {uint8_t(blocks), uint8_t(blocks >> 8)}) || !ap_write(0xF004, {1, 0})) {
            report.error = "the update's registers do not take writes";
            return;
        }
        report.staged = 0;  // the other slot is being erased
        unsigned status = update_status();
        for (size_t i = 0; i < blocks && (status & 0xFF) == 1; i++) {
            if (i == abandon_at) {
                (void)ap_write(0xF004, {2, 0});
                return;
            }
            std::vector<uint8_t> frame(image.begin() + static_cast<long>(i * 256),
                                       image.begin() + static_cast<long>((i + 1) * 256));
            const uint16_t block_crc = fwimage::crc16(frame);
            frame.insert(frame.end(), {uint8_t(i), uint8_t(i >> 8), uint8_t(block_crc), uint8_t(block_crc >> 8)});
            if (!ap_write(0xF040, frame)) {
                report.error = "a block frame was refused";
                return;
            }
            status = update_status();
        }
        if (status != 3) {
            report.error = "the update ended with status " + std::to_string(status);
            return;
        }
        report.staged = version;
    };
    unsigned one = 0;
    for (int i = 0; i < 100 && !(ap_read16(0x0080, one) && one == 1) && !simcore::halted(); i++) {
        simcore::run_for(100'000);  // the map is declared once every service runs
    }
    if (!ap_read16(0xF002, report.version)) {
        report.error = "the running version does not read";
        return report;
    }
    const int running_slot = chip.boot_rom.boot_partition();
    auto running_slot_valid = [&] {
        const auto& table = chip.boot_rom.partition_table();
        return running_slot >= 0 && static_cast<size_t>(running_slot) < table.size() &&
               sim::BootRom::find_image(*chip.flash, table[static_cast<size_t>(running_slot)].base());
    };
    simcore::run_for(1'000'000);
    report.home_start = memmgr_get_free_heap();

    const uint64_t start = simcore::now_us();
    uint64_t next_sample = start;
    bool usb_in = false;
    bool headset_in = false;
    while (report.error.empty() && simcore::now_us() - start < run_us) {
        if (simcore::now_us() >= next_sample) {
            report.heap.push_back(memmgr_get_free_heap());
            next_sample += kMinuteUs;
        }
        // The next thing a user or the application processor does, 0.1 to 20 s from now.
        simcore::run_for(100'000 + pick(20'000'000));
        if (simcore::halted()) {
            break;
        }
        switch (pick(10)) {
        case 0:
        case 1: request(std::string("key ") + kKeys[pick(std::size(kKeys))] + " tap"); break;
        case 2: {  // a swipe
            request("touch start " + std::to_string(20 + pick(280)) + " " + std::to_string(20 + pick(140)));
            for (uint64_t i = 0, n = pick(5); i < n; i++) {
                simcore::run_for(20'000);
                request("touch move " + std::to_string(20 + pick(280)) + " " + std::to_string(20 + pick(140)));
            }
            simcore::run_for(20'000);
            request("touch end");
            break;
        }
        case 3:
        case 4: {  // the application processor polls its registers
            std::vector<uint8_t> bytes;
            if (!ap_read(0x0080, 2, bytes)) {
                report.error = "register read failed";
            } else if (bytes != std::vector<uint8_t>{1, 0}) {
                report.error = "the constant register reads " + std::to_string(bytes[0] | bytes[1] << 8);
            }
            const uint16_t others[] = {0x0000, 0x0100, 0x0200, 0x0202, 0x0204};
            if (report.error.empty() && !ap_read(others[pick(std::size(others))], 2 + pick(6), bytes)) {
                report.error = "register read failed";
            }
            break;
        }
        case 5:
            request(usb_in ? "usb unplug" : "usb plug 5V 3A");
            usb_in = !usb_in;
            break;
        case 6:
            request(headset_in ? "headset remove" : (pick(2) ? "headset insert" : "headset insert nomic"));
            headset_in = !headset_in;
            break;
        case 7:
            if (headset_in) {
                request("headset key " + std::to_string(pick(5)));
            }
            break;
        case 8:
            if (pick(4) == 0) {
                update();
            }
            break;
        default: break;  // quiet
        }
    }
    report.ran_us = simcore::now_us() - start;
    // The keys chose a reset from the device's menus: "Power Off" (ship mode: the next boot waits
    // for USB), a reboot, or the boot ROM's USB mode (left by a power cycle). The settings as the
    // firmware left them.
    auto menu_reset = [&]() {
        const sim::ResetKind kind = chip.reset_request();
        if (kind == sim::ResetKind::PowerCut && !board->power().board_powered()) {
            report.ended_by = "power off";
        } else if (kind == sim::ResetKind::Watchdog) {
            report.ended_by = "reboot";
        } else if (kind == sim::ResetKind::UsbBoot) {
            report.ended_by = "usb boot";
        } else {
            report.ended_by = "power cut";
        }
        if (!read_settings(chip, rtt, report.at_end, error)) {
            report.error = error;
        }
        if (log.find("[CRASH]") != std::string::npos) {
            report.error = "a crash report in the log";
        }
        report.rolled_back = !running_slot_valid();
        board->save_state();
        return report;
    };
    if (simcore::halted() && chip.reset_request() != sim::ResetKind::None) {
        return menu_reset();
    }
    if (simcore::halted()) {
        report.error = "the firmware halted: " + simcore::halt_message();
        return report;
    }
    if (log.find("[CRASH]") != std::string::npos) {
        report.error = "a crash report in the log";
        return report;
    }
    if (!report.error.empty()) {
        return report;
    }
    // Back to the home screen (whatever the keys opened lets go of its memory), settle (no
    // request in flight), read the free heap and the settings as they are on flash, then the
    // reset.
    for (int i = 0; i < 6 && report.error.empty() && !simcore::halted(); i++) {
        request("key Back tap");
        simcore::run_for(500'000);
    }
    simcore::run_for(2'000'000);
    if (simcore::halted() && chip.reset_request() != sim::ResetKind::None) {
        return menu_reset();  // a key pressed just before asked for it
    }
    if (simcore::halted()) {
        report.error = "the firmware halted: " + simcore::halt_message();
        return report;
    }
    report.home_end = memmgr_get_free_heap();
    report.rolled_back = !running_slot_valid();
    if (!read_settings(chip, rtt, report.at_end, error)) {
        report.error = error;
        return report;
    }
    report.ended_by = end_with;
    if (end_with != "end") {
        request(end_with == "watchdog" ? "reset watchdog" : "power cut");
        simcore::run_for(10'000);
        if (!simcore::halted() || chip.reset_request() == sim::ResetKind::None) {
            report.error = "the reset did not happen";
        }
    }
    board->save_state();
    return report;
}

void save(const std::string& path, const BootReport& r) {
    std::ofstream out(path);
    out << "up " << r.up << "\nran " << r.ran_us << "\nended " << (r.ended_by.empty() ? "-" : r.ended_by)
        << "\nwoken " << r.woken << "\nversion " << r.version << "\nstaged " << r.staged
        << "\nupdates " << r.updates << "\nhome " << r.home_start << " " << r.home_end
        << "\nrolled " << r.rolled_back << "\n";
    for (size_t h : r.heap) {
        out << "heap " << h << "\n";
    }
    write_settings(out, "start", r.at_start);
    write_settings(out, "end", r.at_end);
    std::string error = r.error;
    std::replace(error.begin(), error.end(), '\n', '|');
    std::replace(error.begin(), error.end(), '\r', ' ');
    out << "error " << error << "\n";
}

bool load(const std::string& path, BootReport& r) {
    std::ifstream in(path);
    std::string line;
    bool complete = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "up") {
            words >> r.up;
        } else if (tag == "ran") {
            words >> r.ran_us;
        } else if (tag == "ended") {
            words >> r.ended_by;
            std::string rest;
            if (words >> rest) {
                r.ended_by += " " + rest;
            }
        } else if (tag == "woken") {
            words >> r.woken;
        } else if (tag == "version") {
            words >> r.version;
        } else if (tag == "staged") {
            words >> r.staged;
        } else if (tag == "updates") {
            words >> r.updates;
        } else if (tag == "home") {
            words >> r.home_start >> r.home_end;
        } else if (tag == "rolled") {
            words >> r.rolled_back;
        } else if (tag == "heap") {
            size_t h = 0;
            words >> h;
            r.heap.push_back(h);
        } else if (tag == "start" || tag == "end") {
            std::string key;
            words >> key;
            std::vector<uint8_t> value;
            unsigned b = 0;
            while (words >> b) {
                value.push_back(static_cast<uint8_t>(b));
            }
            (tag == "start" ? r.at_start : r.at_end)[key] = value;
        } else if (tag == "error") {
            r.error = line.size() > 6 ? line.substr(6) : "";
            complete = true;
        }
    }
    return complete;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t seed = 1;
    uint64_t minutes = 60;
    std::string csv_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seed") {
            seed = std::strtoull(argv[i + 1], nullptr, 0);
        } else if (option == "--minutes") {
            minutes = std::strtoull(argv[i + 1], nullptr, 0);
        } else if (option == "--csv") {
            csv_path = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: tern_soak [--seed N] [--minutes M] [--csv FILE]\n");
            return 2;
        }
    }
    char dir_template[] = "/tmp/tern-soak-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string state = std::string(dir) + "/state";
    std::filesystem::create_directories(state);
    std::FILE* csv = csv_path.empty() ? nullptr : std::fopen(csv_path.c_str(), "w");
    if (csv) {
        std::fprintf(csv, "minute,boot,free_heap\n");
    }

    std::mt19937_64 rng(seed);
    const uint64_t total_us = minutes * kMinuteUs;
    uint64_t elapsed_us = 0;
    uint64_t minute = 0;
    bool mcu_reset = false;
    bool have_model = false;
    Settings model;
    unsigned expected_version = 0;  // what the next boot must run (0: not known yet)
    int failures = 0;
    size_t resets = 0;
    size_t cuts = 0;
    size_t power_offs = 0;
    size_t menu_resets = 0;
    size_t rollbacks = 0;
    size_t wakes = 0;
    size_t updates = 0;
    size_t staged = 0;
    size_t low = SIZE_MAX;
    size_t high = 0;
    std::vector<size_t> homes;  // the free heap on the home screen at the start of each boot
    for (unsigned boot = 0; elapsed_us < total_us && failures == 0; boot++) {
        // Boots of 3 to 30 simulated minutes, each ended by a watchdog reset or a power cut.
        const uint64_t run_us = std::min<uint64_t>(total_us - elapsed_us, (3 + rng() % 28) * kMinuteUs);
        const bool last = elapsed_us + run_us >= total_us;
        const std::string end_with = last ? "end" : (rng() % 2 ? "watchdog" : "power cut");
        const uint64_t boot_seed = rng();
        const std::string report_path = std::string(dir) + "/boot.txt";
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            save(report_path, run_boot(state, mcu_reset, boot_seed, run_us, end_with));
            std::fflush(nullptr);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        BootReport r;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !load(report_path, r)) {
            std::fprintf(stderr, "soak: boot %u died (status %d)\n", boot, status);
            failures++;
            break;
        }
        if (!r.error.empty()) {
            std::fprintf(stderr, "soak: boot %u: %s\n", boot, r.error.c_str());
            failures++;
        }
        if (expected_version != 0 && r.version != expected_version) {
            std::fprintf(stderr, "soak: boot %u runs version %04X, not %04X\n", boot, r.version,
                         expected_version);
            failures++;
        }
        if (have_model && r.at_start != model) {
            std::fprintf(stderr, "soak: boot %u: the settings changed across the reset\n  before: %s\n  after:  %s\n",
                         boot, describe(model).c_str(), describe(r.at_start).c_str());
            failures++;
        }
        for (size_t h : r.heap) {
            if (csv) {
                std::fprintf(csv, "%llu,%u,%zu\n", static_cast<unsigned long long>(minute), boot, h);
            }
            minute++;
            low = std::min(low, h);
            high = std::max(high, h);
        }
        if (r.home_start != 0) {
            homes.push_back(r.home_start);
        }
        // Back on the home screen at the end of a boot the free heap is what it was there at
        // its start: what a screen, a session or an update took has come back (a leak has not).
        if (r.home_end != 0 && r.home_end + kHeapBand < r.home_start) {
            std::fprintf(stderr, "soak: boot %u: the free heap on the home screen fell from %zu to %zu\n",
                         boot, r.home_start, r.home_end);
            failures++;
        }
        model = r.at_end;
        have_model = true;
        // After an update reached Done the boot ROM starts the new image at any reset; after the
        // debug menu's rollback, whichever image the other slot holds.
        expected_version = r.rolled_back ? 0 : (r.staged ? r.staged : r.version);
        rollbacks += r.rolled_back;
        wakes += r.woken;
        resets += r.ended_by == "watchdog";
        cuts += r.ended_by == "power cut";
        power_offs += r.ended_by == "power off";
        menu_resets += r.ended_by == "reboot" || r.ended_by == "usb boot";
        updates += r.updates;
        staged += r.staged != 0;
        elapsed_us += r.ran_us;
        mcu_reset = r.ended_by == "watchdog" || r.ended_by == "reboot";
        std::printf("boot %u: %llu simulated minutes, version %04X, %u updates%s, %zu settings, ended by %s\n",
                    boot, static_cast<unsigned long long>(r.ran_us / kMinuteUs), r.version, r.updates,
                    r.staged ? " (one staged)" : "", r.at_end.size(), r.ended_by.c_str());
    }
    if (!homes.empty()) {
        const auto [lo, hi] = std::minmax_element(homes.begin(), homes.end());
        if (*hi - *lo > kHeapBand) {
            std::fprintf(stderr, "soak: the free heap at home after start-up differs between boots: %zu to %zu\n",
                         *lo, *hi);
            failures++;
        }
    }
    if (csv) {
        std::fclose(csv);
    }
    std::filesystem::remove_all(dir);
    std::printf("soak: seed %llu, %llu simulated minutes, %zu watchdog resets, %zu power cuts, "
                "%zu power-offs (%zu woken by USB), %zu reboots from the menus (%zu rollbacks), %zu updates (%zu "
                "boots ended with one staged), free heap %zu..%zu, %s\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(minute), resets,
                cuts, power_offs, wakes, menu_resets, rollbacks, updates, staged, low == SIZE_MAX ? 0 : low, high,
                failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
