/*
 * Joins the peripheral models into one chip and connects them: PIO requests go to the DMA, and a
 * flash power cut becomes a reset request. A reset request stores its kind and halts the
 * simulation; prepare_boot() then puts the peripherals back to their start state for the next run,
 * while flash contents and OTP stay. The VCD recorder at the end hangs on the GPIO nets and writes
 * their level changes to a file.
 */
#include <sim/chip/chip.h>

#include <kernel/krn.h>
#include <sim/chip/pio_ws2812.h>
#include <sim/core/simcore.h>
#include <sim/chip/pio_frame_rx.h>

#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {
// Set as the last step of the constructor, so a constructor that throws leaves it null and another
// chip can be tried.
Chip* g_chip = nullptr;
}

const char* to_string(ResetKind kind) {
    switch (kind) {
    case ResetKind::None: return "none";
    case ResetKind::PowerOn: return "power on";
    case ResetKind::Watchdog: return "watchdog reboot";
    case ResetKind::UsbBoot: return "USB boot";
    case ResetKind::PowerCut: return "power cut";
    }
    return "?";
}

Chip::Chip(ChipConfig config) : config_(std::move(config)) {
    if (g_chip) {
        throw std::logic_error("one sim::Chip at a time");
    }
    // Programs whose behaviour the chip knows by their shape.
    (void)PioFrameRxModel::instance();
    for (unsigned i = 0; i < pio.size(); i++) {
        pio[i] = std::make_unique<PioBlock>(i, gpio);
        // The callback holds this chip's address, so the chip must not move while its PIO blocks
        // can call it.
        pio[i]->dreq_ready = [this](unsigned dreq) { dma.dreq_ready(static_cast<uint8_t>(dreq)); };
    }
    const std::string dir = config_.state_dir;
    // With an empty state_dir the path stays empty and Flash uses a memory file that vanishes with
    // the chip; "run" gives "run/flash.bin".
    flash = std::make_unique<Flash>(dir.empty() ? std::string() : dir + "/flash.bin",
                                    config_.flash_size, config_.map_flash_window);
    otp = std::make_unique<Otp>(dir.empty() ? std::string() : dir + "/otp.bin");
    flash->set_timing(config_.flash_erase_us, config_.flash_program_us);
    // Flash calls this after it has damaged the image, so the next boot finds the torn contents.
    flash->set_power_cut_handler([this]() { request_reset(ResetKind::PowerCut); });
    i2c_pins_ = {{22, 23, &bus_main}, {20, 21, &bus_control}, {2, 3, &bus_cpu}};
    // The board's pull-up resistors on the I2C lines.
    for (const I2cPins& p : i2c_pins_) {
        gpio.net(p.sda).set_external_pull(Pull::Up);
        gpio.net(p.scl).set_external_pull(Pull::Up);
        const bool cpu = p.bus == &bus_cpu;
        i2c_wires_.push_back(std::make_unique<I2cWire>(
            gpio.net(p.sda), gpio.net(p.scl),
            cpu ? "application processor" : p.bus->name() + " bus master",
            cpu ? "I2C1 slave" : p.bus->name() + " bus devices"));
    }
    g_chip = this;
}

Chip::~Chip() {
    if (g_chip == this) {
        g_chip = nullptr;
    }
}

Chip* Chip::current() { return g_chip; }

// The order of the pins matters: 22, 23 finds bus_main, while 23, 22 gives null.
I2cBus* Chip::i2c_bus_for_pins(unsigned sda, unsigned scl) {
    for (const I2cPins& p : i2c_pins_) {
        if (p.sda == sda && p.scl == scl) {
            return p.bus;
        }
    }
    return nullptr;
}

void Chip::set_pio_uart_sink(unsigned pin, std::function<void(uint8_t)> sink) {
    pio_uart_sinks_[pin] = std::move(sink);
}

void Chip::set_pin_level(unsigned pin, bool on) {
    for (size_t i = 0; i < i2c_pins_.size(); i++) {
        if (pin == i2c_pins_[i].sda || pin == i2c_pins_[i].scl) {
            // Either pin of a pair switches the wire of the whole bus, and the last call wins: pin
            // 22 on, then pin 23 off, leaves bus_main without a wire.
            i2c_pins_[i].bus->set_wire(on ? i2c_wires_[i].get() : nullptr);
        }
    }
    struct UartPins {
        unsigned tx, rx;
        Uart* uart;
    };
    for (const UartPins& u : {UartPins{0, 1, &uart_0}, UartPins{36, 37, &uart_1}}) {
        if (pin == u.tx || pin == u.rx) {
            u.uart->set_wire(on ? &gpio : nullptr, u.tx, u.rx);
        }
    }
    PioWs2812Model::instance().set_pin_level(pin, on);
    pwm.set_pin_level(pin, on);
}

void Chip::pio_uart_byte(unsigned pin, uint8_t byte) {
    auto it = pio_uart_sinks_.find(pin);
    if (it != pio_uart_sinks_.end() && it->second) {
        it->second(byte);
    }
}

void Chip::request_reset(ResetKind kind) {
    reset_request_ = kind;
    if (kind == ResetKind::UsbBoot) {
        boot_rom.set_in_usb_boot(true);
    }
    // Static, so the pointer given to halt stays valid after this function returns; the next
    // request overwrites the text.
    static char message[64];
    snprintf(message, sizeof message, "reset: %s", to_string(kind));
    simcore::halt(message);
}

void Chip::prepare_boot(ResetKind cause) {
    last_reset_ = cause;
    reset_request_ = ResetKind::None;
    gpio.reset();
    i2c_0.reset();
    i2c_1.reset();
    uart_0.reset();
    uart_1.reset();
    uart_0.set_instant(config_.uart_instant);
    uart_1.set_instant(config_.uart_instant);
    for (auto& p : pio) {
        p->reset();
    }
    timers.reset();
    pwm.reset();
    adc.reset();
    dma.reset();
    clocks.reset();
    fifo.reset();
    hstx.reset();
    // A power cut armed for the last run but not reached must not strike in this one.
    flash->disarm_power_cut();
    boot_rom.set_boot_type(cause == ResetKind::UsbBoot ? BootRom::kBootBootsel
                                                       : BootRom::kBootNormal);
    boot_rom.set_in_usb_boot(cause == ResetKind::UsbBoot);
    // Chosen anew at each boot, because the previous run may have written or torn an image; the
    // highest version found wins.
    boot_rom.choose_boot_partition(*flash);
    boot_count_++;
}

bool Chip::interrupts_masked() { return krn_interrupts_masked(); }

// ---- VCD ----

VcdRecorder::VcdRecorder(Chip& chip, const std::string& path, const std::vector<unsigned>& pins)
    : chip_(chip), pins_(pins) {
    out_ = fopen(path.c_str(), "w");
    if (!out_) {
        throw std::runtime_error("cannot write " + path);
    }
    fprintf(out_, "$timescale 1us $end\n$scope module rp2350 $end\n");
    for (size_t i = 0; i < pins_.size(); i++) {
        fprintf(out_, "$var wire 1 p%zu GPIO%u $end\n", i, pins_[i]);
    }
    fprintf(out_, "$upscope $end\n$enddefinitions $end\n#%llu\n$dumpvars\n",
            (unsigned long long)simcore::now_us());
    for (size_t i = 0; i < pins_.size(); i++) {
        fprintf(out_, "%dp%zu\n", chip_.gpio.net(pins_[i]).level() ? 1 : 0, i);
    }
    fprintf(out_, "$end\n");
    // The header already carries this time stamp, so changes within the same microsecond follow
    // without a second one. The watches come last, which keeps changes out of the initial dump.
    last_time_ = simcore::now_us();
    for (size_t i = 0; i < pins_.size(); i++) {
        watch_ids_.push_back(chip_.gpio.net(pins_[i]).watch(
            [this, i](bool level) { change(static_cast<unsigned>(i), level); }));
    }
}

// The watchers write to out_, so they go before the file is closed. The chip must outlive the
// recorder, as its nets are used here.
VcdRecorder::~VcdRecorder() {
    for (size_t i = 0; i < pins_.size(); i++) {
        chip_.gpio.net(pins_[i]).unwatch(watch_ids_[i]);
    }
    if (out_) {
        fclose(out_);
    }
}

void VcdRecorder::change(unsigned index, bool level) {
    const uint64_t t = simcore::now_us();
    // A time stamp is written once per distinct time: two pins changing at 50 give one "#50" and
    // two value lines.
    if (t != last_time_) {
        fprintf(out_, "#%llu\n", (unsigned long long)t);
        last_time_ = t;
    }
    fprintf(out_, "%dp%u\n", level ? 1 : 0, index);
}

}  // namespace sim
