/*
 * Builds the simulated board around a chip: expanders, display supply, touchpad and processor are
 * put on their buses and their pins tied to GPIO nets. Net levels reach the devices through
 * watchers, and the expanders' interrupts come back as drivers on nets. The main expander's output
 * word powers the processor, and the control expander's feeds the LED supplies. attach()
 * constructs and then wires; wiring powers the parts up, loads saved state over that, and only
 * then connects listeners, each started with the present level. The chip must outlive the board,
 * whose destructor still uses its nets and buses.
 */
#include <sim/board/board.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sim/core/simcore.h>

namespace sim {
namespace {
// Both are bit numbers in the main expander's 16-bit level word: 0x1900 has bit 12 set and bit 15
// clear, 0x9900 has both set.
constexpr unsigned kSysS5Pin = 12;   // VCC5V0_SYS_S5_EN
constexpr unsigned kMaskromPin = 15; // EXPANDER_P17
}  // namespace

// ---- the board ----

Board::Board(Chip& chip, const BoardConfig& config)
    : chip_(chip), config_(config), ap_(chip.i2c_1, chip.gpio) {
    ap_.set_software(config.ap_software);
}

// wire() installs callbacks that capture this, so the board lives on the heap at one fixed
// address.
std::unique_ptr<Board> Board::attach(Chip& chip, const BoardConfig& config) {
    std::unique_ptr<Board> board(new Board(chip, config));
    board->wire();
    return board;
}

// Feedback goes first because it holds a reference to control_ and unhooks itself from the chip's
// nets and bus.
Board::~Board() {
    feedback_.reset();
    power_.reset();
    for (auto [pin, id] : watches_) {
        chip_.gpio.net(pin).unwatch(id);
    }
    chip_.bus_control.detach(0x20);
    chip_.bus_control.detach(0x47);
    chip_.bus_control.detach(0x56);
    chip_.bus_main.detach(0x20);
}

void Board::wire() {
    using namespace board_pins;
    using BP = Pcal6416::BoardPull;
    // Key and status inputs idle high and are pulled low when active. The upper pins (13 to 15 on
    // control, 8 to 15 on main) idle low, so supplies stay off while an expander's pins float.
    for (unsigned pin = 0; pin < 16; pin++) {
        control_.set_board_pull(pin, pin < 13 ? BP::Up : BP::Down);
        main_.set_board_pull(pin, pin < 8 ? BP::Up : BP::Down);
    }
    // Power-on defaults come before load_state(), which would otherwise have its restored
    // registers overwritten.
    control_.power_on();
    main_.power_on();
    power_ = std::make_unique<PowerWorld>(chip_);
    // The battery and what is plugged in are physical: they are kept across every restart; the
    // chips' registers only across an MCU reset.
    load_state(config_.restore_state);
    chip_.bus_control.attach(0x20, &control_);
    chip_.bus_control.attach(0x47, &vci_);
    chip_.bus_main.attach(0x20, &main_);
    chip_.bus_control.attach(0x56, &touchpad_);

    GpioBank& gpio = chip_.gpio;
    // Pull-ups of the open-drain lines; the expanders' resets are held high by the board so an
    // MCU reset (its pads released, their pull-downs on) leaves the expanders alone.
    for (unsigned pin : {kExpanderReset, kMainBoardReset, kExpanderInt, kMainExpanderInt, kCpuInt}) {
        gpio.net(pin).set_external_pull(Pull::Up);
    }
    control_int_driver_ = gpio.net(kExpanderInt).add_driver("pcal6416 control INT");
    main_int_driver_ = gpio.net(kMainExpanderInt).add_driver("pcal6416 main INT");
    // Open drain: the line is pulled low or let go, never driven high, and the pull-up makes the
    // high level.
    auto drive_int = [this](unsigned pin, Net::DriverId id, bool asserted) {
        chip_.gpio.net(pin).drive(id, asserted ? Drive::Low : Drive::Release);
    };
    control_.set_interrupt_listener(
        [=, id = control_int_driver_](bool a) { drive_int(kExpanderInt, id, a); });
    main_.set_interrupt_listener(
        [=, id = main_int_driver_](bool a) { drive_int(kMainExpanderInt, id, a); });
    // A restored expander may already be asserting its interrupt, and the listener reports only
    // later changes.
    drive_int(kExpanderInt, control_int_driver_, control_.interrupt_asserted());
    drive_int(kMainExpanderInt, main_int_driver_, main_.interrupt_asserted());

    // Hands fn the current level before watching, so a device starts in step with its line. The
    // watch id is kept for the destructor.
    auto follow = [this](unsigned pin, std::function<void(bool)> fn) {
        fn(chip_.gpio.net(pin).level());
        watches_.emplace_back(pin, chip_.gpio.net(pin).watch(std::move(fn)));
    };
    // The reset line is active low. An expander already in the matching state is left untouched,
    // so starting with the line high does not disturb restored registers.
    follow(kExpanderReset, [this](bool high) {
        if (control_.in_reset() != !high) {
            control_.set_reset(!high);
        }
    });
    follow(kMainBoardReset, [this](bool high) {
        if (main_.in_reset() != !high) {
            main_.set_reset(!high);
        }
    });
    follow(kVciEnable, [this](bool high) { vci_.set_enable(high); });
    follow(kCpuInt, [this](bool high) { ap_.line(high); });

    // The trackpad's RDY/MCLR: its own pull-up; the chip and the MCU pull it low.
    gpio.net(kTouchpadRdy).set_external_pull(Pull::Up);
    touchpad_.connect_rdy(gpio.net(kTouchpadRdy));
    touchpad_.power_on();
    power_->set_main_input_listener(
        [this](unsigned bit, bool asserted) { set_main_input(bit, asserted); });
    power_->set_board_power_listener([this](PowerWorld::PowerEvent e) {
        if (e == PowerWorld::PowerEvent::On) {
            return;
        }
        // Device context, after the transfer that asked for it has ended.
        simcore::schedule_in(1, [this] { chip_.request_reset(ResetKind::PowerCut); });
    });

    auto supply = [this](uint16_t levels) {
        ap_.supply((levels >> kSysS5Pin) & 1, (levels >> kMaskromPin) & 1);
    };
    main_.set_levels_listener(supply);
    // A restored main expander may already hold the supply bit, in which case the processor powers
    // up here without any bus write.
    supply(main_.levels());

    // Feedback reads the restored control levels as it is built, and the listener below
    // dereferences it, so it has to exist first.
    feedback_ = std::make_unique<Feedback>(chip_, control_);
    control_.set_levels_listener([this](uint16_t levels) { feedback_->power_lines(levels); });
}

// Keys are active low on pins 0 to 12. Higher bits are the LED supply lines and are ignored here.
void Board::set_key(unsigned bit, bool held) {
    if (bit < 13) {
        control_.set_pin(bit, held ? Pcal6416::PinDrive::Low : Pcal6416::PinDrive::Release);
    }
}

void Board::set_main_input(unsigned bit, bool asserted) {
    if (bit < 8) {
        main_.set_pin(bit, asserted ? Pcal6416::PinDrive::Low : Pcal6416::PinDrive::Release);
    }
}

uint16_t Board::led_power_lines() const { return control_.levels() & 0xE000; }
uint16_t Board::main_outputs() const { return main_.levels() & 0xFF00; }

double Board::identification_duty() const { return chip_.pwm.duty(board_pins::kSaradc); }
// Full duty stands for 3.3 V, so a duty of 2048/4095 gives about 1.65 V.
double Board::identification_volts() const { return 3.3 * identification_duty(); }

// An empty path means that nothing is saved or loaded.
std::string Board::state_path() const {
    return config_.state_dir.empty() ? std::string() : config_.state_dir + "/board.state";
}

// Writes one line per part, a name, a space and its data. load_state() looks for the same names,
// so the two must change together.
bool Board::save_state() const {
    const std::string path = state_path();
    if (path.empty()) {
        return false;
    }
    std::ofstream out(path, std::ios::trunc);
    // The faults staged on the buses are board state too (a missing chip stays missing).
    out << "control " << control_.serialize() << "\n"
        << "main " << main_.serialize() << "\n"
        << "faults-control " << chip_.bus_control.save_faults() << "\n"
        << "faults-main " << chip_.bus_main.save_faults() << "\n"
        << "faults-cpu " << chip_.bus_cpu.save_faults() << "\n"
        << "world " << power_->serialize_world() << "\n"
        << "chips " << power_->serialize_chips() << "\n";
    return static_cast<bool>(out);
}

// Without chips only the "world" line is applied. A missing file returns false, which wire()
// ignores, leaving the power-on defaults.
bool Board::load_state(bool chips) {
    const std::string path = state_path();
    std::ifstream in(path);
    if (path.empty() || !in) {
        return false;
    }
    std::string line;
    bool ok = true;
    while (std::getline(in, line)) {
        // Only the first space separates, so the data may contain more of them.
        const auto space = line.find(' ');
        if (space == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, space), rest = line.substr(space + 1);
        if (name == "world") {
            // The call stands left of && so that a failure on an earlier line does not skip this
            // one.
            ok = power_->deserialize_world(rest) && ok;
        } else if (!chips) {
            continue;
        } else if (name == "control") {
            ok = control_.deserialize(rest) && ok;
        } else if (name == "main") {
            ok = main_.deserialize(rest) && ok;
        } else if (name == "faults-control") {
            ok = chip_.bus_control.restore_faults(rest) && ok;
        } else if (name == "faults-main") {
            ok = chip_.bus_main.restore_faults(rest) && ok;
        } else if (name == "faults-cpu") {
            ok = chip_.bus_cpu.restore_faults(rest) && ok;
        } else if (name == "chips") {
            ok = power_->deserialize_chips(rest) && ok;
        }
    }
    return ok;
}

}  // namespace sim
