// The board layer over the two PCAL6416 expanders and the "ExpanderMainWorker" thread.
#include <molt_bsp/expander.h>
#include <platform/rp2350/ram_func.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/mutex.h>
#include <molt/core/thread.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <molt_hal/resources.h>
#include <pcal6416/pcal6416.h>

#include <array>
#include <new>

namespace {

// Runs the two port expanders: the control one carries keys and LED power, the main one status
// inputs and supply outputs. An interrupt from the main expander only sets a thread flag; the
// worker then reads the inputs under the handle mutex and calls the slots whose inputs became
// asserted. Handing control to the application processor removes that interrupt callback, and
// taking control back or resetting the board restores it. Initialization must come first, because
// the other calls check for the control blocks. A chip that did not answer leaves a null handle,
// and calls on it log an error and do nothing.
constexpr const char* kTag = "BspExpander";
constexpr uint8_t kExpanderAddress = 0x20;
// A set bit in a mode mask makes the pin an input: 0x1FFF gives inputs on bits 0 to 12 and outputs
// on bits 13 to 15.
constexpr uint16_t kControlModeMask = 0x1FFF;  // keys in, LED power out
constexpr uint16_t kMainModeMask = 0x00FF;     // port 0 in, port 1 out
constexpr uint16_t kMainResetOutputs = OutputExpMainVcc5v0DevS0En;
constexpr uint32_t kWorkerFlag = 1u << 0;
constexpr uint32_t kWorkerStackSize = 1024;
constexpr uint32_t kResetAssertMs = 50;
constexpr uint32_t kResetReleaseMs = 10;

// Written by the attaching thread and read by the worker; volatile makes the worker load both
// pointers from memory at each use.
struct ExpanderCallbackStorage {
    volatile MoltCallback callback = nullptr;
    void* volatile context = nullptr;
};

// Each value is also the input's bit number on port 0, because the worker uses one index for both
// the bit test and the slot array. Reordering the entries would route inputs to the wrong
// callbacks. Bit 7 has no slot and is never reported.
enum Slot : size_t {
    SlotGpio5v0Flt,
    SlotGpio3v3Flt,
    SlotBq2579x,
    SlotFusb302,
    SlotMuxVconnFault,
    SlotTypeCUpSwPg,
    SlotTypeAUpSwPg,
    SlotCount,
};

struct ExpanderControl {
    Pcal6416* handle = nullptr;
    // Kept only to detect a second attach; the driver is given the pointer separately.
    MoltCallback callback = nullptr;
};

struct ExpanderMain {
    Pcal6416* handle = nullptr;
    MoltMutex* handle_mutex = nullptr;
    MoltThreadId thread_id = nullptr;
    uint8_t input_mask_old = 0;
    MoltBspControlExpanderMain control_state = MoltBspControlExpanderMainMcu;
    std::array<ExpanderCallbackStorage, SlotCount> slots{};
};

ExpanderControl* g_control = nullptr;
ExpanderMain* g_main = nullptr;

template <typename T>
T* make() {
    // molt_malloc supplies raw storage, so the constructor has to run here to set the null
    // defaults that later checks depend on.
    return new (molt_malloc(sizeof(T))) T();
}

// Holds the main expander's mutex for a scope. Code that already holds it calls the pcal6416
// functions directly, not the public wrappers, which would acquire the mutex a second time.
class MainLock {
public:
    explicit MainLock(ExpanderMain& m) : m_(m) {
        molt_check(molt_mutex_acquire(m_.handle_mutex, MoltWaitForever) == MoltStatusOk);
    }
    ~MainLock() { molt_check(molt_mutex_release(m_.handle_mutex) == MoltStatusOk); }
    MainLock(const MainLock&) = delete;
    MainLock& operator=(const MainLock&) = delete;

private:
    ExpanderMain& m_;
};

void log_main_missing() {
    molt_log_print_format(MoltLogLevelError, kTag, "Not initialized Main Expander");
}
void log_control_missing() {
    molt_log_print_format(MoltLogLevelError, kTag, "Not initialized Control Expander");
}

// Runs in interrupt context, where waiting for the mutex or a bus transfer is not possible, so it
// leaves all of that to the worker.
PLATFORM_RAM_FUNC void molt_bsp_expander_main_interrupt_handler(void* context) {
    auto* m = static_cast<ExpanderMain*>(context);
    molt_thread_flags_set(m->thread_id, kWorkerFlag);
}

// Reads the inputs and stores them inverted (1 = asserted) as the comparison base.
void main_refresh_input_mask(ExpanderMain& m) {
    // Takes no lock itself: init_main calls it before the worker exists, and the board reset calls
    // it with the mutex held.
    m.input_mask_old = static_cast<uint8_t>(~pcal6416_read_input(m.handle) & 0xFF);
}

int32_t molt_bsp_expander_callback_thread(void* context) {
    auto* m = static_cast<ExpanderMain*>(context);
    for (;;) {
        const uint32_t flags = molt_thread_flags_wait(kWorkerFlag, MoltFlagWaitAny, MoltWaitForever);
        molt_check(!(flags & MoltFlagError));
        uint16_t reading;
        {
            // The lock covers only the transfer. It is released before the callbacks run, so a
            // callback may itself use the main expander functions that take the mutex.
            MainLock lock(*m);
            reading = pcal6416_read_input(m->handle);
        }
        const auto now = static_cast<uint8_t>(~reading & 0xFF);
        // A bit fires if it was not asserted before and its pin now reads low. With an old mask of
        // 0x04 and a reading of 0xF3 (bits 2 and 3 low), the OR gives 0xF7 and its inverse 0x08,
        // so only bit 3 fires.
        const auto fire = static_cast<uint8_t>(~(m->input_mask_old | reading) & 0xFF);
        // Updated for inputs without a callback too, so an input seen asserted before its callback
        // was attached is reported only after it has been released and asserted again.
        m->input_mask_old = now;
        for (size_t bit = 0; bit < SlotCount; bit++) {
            if (!(fire & (1u << bit))) {
                continue;
            }
            // The volatile pointer is loaded once, so the value tested is the value called.
            const MoltCallback callback = m->slots[bit].callback;
            if (callback != nullptr) {
                callback(m->slots[bit].context);
            }
        }
    }
}

// A null callback, an attach before initialization or a second attach to a slot is fatal, whereas
// an absent chip is only logged. The checks come first, so a null callback is caught even on a
// board without the chip.
void attach_main(Slot slot, MoltCallback callback, void* context) {
    molt_check(callback != nullptr);
    molt_check(g_main != nullptr);
    molt_check(g_main->slots[slot].callback == nullptr);
    if (g_main->handle == nullptr) {
        log_main_missing();
        return;
    }
    // Without this the worker could run between the two stores and call the new callback with a
    // null context.
    molt::CriticalSection cs;
    g_main->slots[slot].callback = callback;
    g_main->slots[slot].context = context;
}

void init_control() {
    // Allocated before the chip is probed: a null block means initialization never ran and is
    // fatal later, while a null handle means the chip is absent and is tolerated.
    g_control = make<ExpanderControl>();
    g_control->handle = pcal6416_init(&molt_hal_i2c_handle_control, &gpio_expander_reset,
                                      &gpio_expander_int, kExpanderAddress);
    if (g_control->handle == nullptr) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to initialize Control Expander");
        return;
    }
    // The outputs are cleared before the mode is written, so the LED power pins are already set
    // low when they become outputs.
    molt_log_print_format(MoltLogLevelInfo, kTag, "Initializing Control Expander");
    (void)pcal6416_write_output(g_control->handle, 0x0000);
    (void)pcal6416_write_mode(g_control->handle, kControlModeMask);
}

void init_main() {
    molt_check(g_main == nullptr);
    g_main = make<ExpanderMain>();
    g_main->handle_mutex = molt_mutex_alloc(MoltMutexTypeNormal);
    g_main->handle = pcal6416_init(&molt_hal_i2c_handle_main, &gpio_main_board_reset,
                                   &gpio_main_expander_int, kExpanderAddress);
    if (g_main->handle == nullptr) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to initialize Main Expander");
        return;
    }
    molt_log_print_format(MoltLogLevelInfo, kTag, "Initializing Main Expander");
    g_main->control_state = MoltBspControlExpanderMainMcu;

    // Keep what the outputs drive now (a restart of this controller must not cut the application
    // processor's power) and force VCC5V0_DEVICE_S0_EN on. When the present levels cannot be
    // read, nothing is known about them: fall back to the reset state instead of guessing.
    uint16_t outputs = 0;
    // With 0x1100 driven at restart, the value written back is 0x1100 | 0x0800 = 0x1900. The
    // public helpers work at this point because the block, its mutex and its handle are already
    // set.
    if (!molt_bsp_expander_main_read_output_ex(&outputs)) {
        outputs = 0;
    }
    (void)molt_bsp_expander_main_write_output(outputs | kMainResetOutputs);
    (void)pcal6416_write_mode(g_main->handle, kMainModeMask);
    // Inputs that are already asserted here become part of the comparison base, so they trigger no
    // callback when the worker first looks.
    main_refresh_input_mask(*g_main);

    MoltThread* worker = molt_thread_alloc_ex("ExpanderMainWorker", kWorkerStackSize,
                                              molt_bsp_expander_callback_thread, g_main);
    g_main->thread_id = molt_thread_get_id(worker);
    molt_thread_start(worker);
    // Only now may an edge wake the worker: the handler needs its thread id. An input that
    // changed since the reading above has already pulled the line low without an edge anyone
    // heard; one wake-up reads it and lets the line go again.
    pcal6416_set_input_callback(g_main->handle, molt_bsp_expander_main_interrupt_handler, g_main);
    molt_thread_flags_set(g_main->thread_id, kWorkerFlag);
}

}  // namespace

extern "C" void molt_bsp_expander_init(void) {
    molt_check(g_control == nullptr && g_main == nullptr);
    init_control();
    init_main();
}

// May be called before initialization, when both chips count as missing. The device pointer may be
// null; otherwise it receives the bits of the chips found, even when the result is false.
extern "C" bool molt_bsp_expander_is_initialized(MoltBspDevice* device) {
    uint32_t bits = 0;
    if (g_control != nullptr && g_control->handle != nullptr) {
        bits |= MoltBspDeviceExpanderControl;
    }
    if (g_main != nullptr && g_main->handle != nullptr) {
        bits |= MoltBspDeviceExpanderMain;
    }
    if (device != nullptr) {
        *device = static_cast<MoltBspDevice>(bits);
    }
    return bits == MoltBspDeviceAllInit;
}

// Returns raw pin levels, so a held key reads as 0: with bits 0 and 12 held the result is 0x0FFE.
// Reading also releases the interrupt line, which the next key change needs to produce a new edge.
extern "C" uint16_t molt_bsp_expander_control_read_buttons(void) {
    molt_check(g_control != nullptr);
    if (g_control->handle == nullptr) {
        log_control_missing();
        return 0;
    }
    return pcal6416_read_input(g_control->handle) & MOLT_BSP_EXPANDER_KEY_MASK;
}

// Unlike the main expander's slots, this callback runs directly in interrupt context, so it should
// only signal a thread that then reads the buttons.
extern "C" void molt_bsp_expander_control_attach_buttons_callback(MoltCallback callback,
                                                                  void* context) {
    molt_check(callback != nullptr);
    molt_check(g_control != nullptr);
    molt_check(g_control->callback == nullptr);
    if (g_control->handle == nullptr) {
        log_control_missing();
        return;
    }
    g_control->callback = callback;
    pcal6416_set_input_callback(g_control->handle, callback, context);
}

// The mask is the complete new state, not a change: a string whose bit is absent loses its power.
extern "C" void molt_bsp_expander_control_led_power(uint16_t led_mask) {
    molt_check(g_control != nullptr);
    if (g_control->handle == nullptr) {
        log_control_missing();
        return;
    }
    (void)pcal6416_write_output(g_control->handle, led_mask & StatusLedPowerMask);
}

// Takes the outputs from the pin levels, so it also sees what was driven before this controller
// restarted. On failure the caller's variable is left untouched.
extern "C" bool molt_bsp_expander_main_read_output_ex(uint16_t* output) {
    molt_check(output != nullptr);
    molt_check(g_main != nullptr);
    if (g_main->handle == nullptr) {
        log_main_missing();
        return false;
    }
    uint16_t input = 0;
    bool ok;
    {
        MainLock lock(*g_main);
        ok = pcal6416_read_input_ex(g_main->handle, &input);
    }
    if (!ok) {
        return false;
    }
    *output = input & OutputExpMainMask;
    return true;
}

// A failed read looks the same as all outputs off, so code that modifies the value and writes it
// back needs the _ex form.
extern "C" uint16_t molt_bsp_expander_main_read_output(void) {
    uint16_t output = 0;
    return molt_bsp_expander_main_read_output_ex(&output) ? output : 0;
}

// Replaces the whole of port 1, so changing a single supply means reading the outputs first and
// passing the others along.
extern "C" bool molt_bsp_expander_main_write_output(uint16_t output_mask) {
    molt_check(g_main != nullptr);
    if (g_main->handle == nullptr) {
        log_main_missing();
        return false;
    }
    MainLock lock(*g_main);
    return pcal6416_write_output(g_main->handle, output_mask & OutputExpMainMask);
}

extern "C" void molt_bsp_expander_main_set_control(MoltBspControlExpanderMain control) {
    molt_check(g_main != nullptr);
    molt_check(control == MoltBspControlExpanderMainMcu || control == MoltBspControlExpanderMainCpu);
    if (g_main->handle == nullptr) {
        log_main_missing();
        return;
    }
    MainLock lock(*g_main);
    if (control == g_main->control_state) {
        return;
    }
    if (control == MoltBspControlExpanderMainMcu) {
        pcal6416_set_input_callback(g_main->handle, molt_bsp_expander_main_interrupt_handler,
                                    g_main);
        // Changes while the application processor had the expander left its interrupt line
        // low: no further edge would come. One reading now reports them and releases the line.
        molt_thread_flags_set(g_main->thread_id, kWorkerFlag);
    } else {
        // Stops the wake-ups but leaves input_mask_old alone, so changes made during the hand-over
        // are still detected when control returns.
        pcal6416_set_input_callback(g_main->handle, nullptr, nullptr);
    }
    g_main->control_state = control;
}

extern "C" MoltBspControlExpanderMain molt_bsp_expander_main_get_control(void) {
    molt_check(g_main != nullptr);
    return g_main->control_state;
}

extern "C" void molt_bsp_expander_main_attach_gpio_5v0_flt_callback(MoltCallback callback,
                                                                    void* context) {
    attach_main(SlotGpio5v0Flt, callback, context);
}
extern "C" void molt_bsp_expander_main_attach_gpio_3v3_flt_callback(MoltCallback callback,
                                                                    void* context) {
    attach_main(SlotGpio3v3Flt, callback, context);
}
extern "C" void molt_bsp_expander_main_attach_bq2579x_callback(MoltCallback callback,
                                                               void* context) {
    attach_main(SlotBq2579x, callback, context);
}
extern "C" void molt_bsp_expander_main_attach_fusb302_callback(MoltCallback callback,
                                                               void* context) {
    attach_main(SlotFusb302, callback, context);
}
extern "C" void molt_bsp_expander_main_attach_mux_vconn_fault_callback(MoltCallback callback,
                                                                       void* context) {
    attach_main(SlotMuxVconnFault, callback, context);
}
extern "C" void molt_bsp_expander_main_attach_type_c_up_sw_pg_callback(MoltCallback callback,
                                                                       void* context) {
    attach_main(SlotTypeCUpSwPg, callback, context);
}
extern "C" void molt_bsp_expander_main_attach_type_a_up_sw_pg_callback(MoltCallback callback,
                                                                       void* context) {
    attach_main(SlotTypeAUpSwPg, callback, context);
}

extern "C" void molt_bsp_main_reset(void) {
    molt_check(g_main != nullptr);
    if (g_main->handle == nullptr) {
        log_main_missing();
        return;
    }
    // Held for the whole pulse and the recovery delay, at least 60 ms, so neither the worker nor
    // another caller addresses the chip while it is in reset.
    MainLock lock(*g_main);
    molt_hal_gpio_write_open_drain(&gpio_main_board_reset, false);
    molt_delay_ms(kResetAssertMs);
    molt_hal_gpio_write_open_drain(&gpio_main_board_reset, true);
    molt_delay_ms(kResetReleaseMs);
    pcal6416_set_input_callback(g_main->handle, molt_bsp_expander_main_interrupt_handler, g_main);
    g_main->control_state = MoltBspControlExpanderMainMcu;
    // Unlike init_main, this does not preserve earlier outputs: 0xFF00 before the reset becomes
    // 0x0800. The mode is written only if the output write succeeded, since otherwise the pins
    // would start driving whatever the output register holds.
    const bool ok = pcal6416_write_output(g_main->handle, kMainResetOutputs) &&
                    pcal6416_write_mode(g_main->handle, kMainModeMask);
    if (ok) {
        main_refresh_input_mask(*g_main);
    } else {
        log_main_missing();
    }
}
