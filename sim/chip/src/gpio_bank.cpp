/*
 * Turns pad settings, function outputs and overrides into a drive on each pin's net, and the net's
 * level back into an input and interrupt events. The setters change the pin state and call
 * apply(), which drives the net; the net's watcher calls sample(), which records edges. Changes
 * from other drivers on the net arrive through the same watcher. update_irq() folds all pins into
 * one interrupt line.
 */
#include <sim/chip/gpio_bank.h>

#include <sim/core/simcore.h>

#include <stdexcept>
#include <string>

namespace sim {

GpioBank::GpioBank() {
    for (unsigned p = 0; p < kGpioCount; p++) {
        nets_[p] = std::make_unique<Net>("GPIO" + std::to_string(p));
        pad_driver_[p] = nets_[p]->add_driver("pad");
        Net* net = nets_[p].get();
        net->watch([this, p](bool) { sample(p); });
    }
    // Last, since apply() needs the net and the pad driver of each pin. Later resets keep the
    // nets, so outside drivers and watchers stay attached.
    reset();
}

void GpioBank::reset() {
    for (unsigned p = 0; p < kGpioCount; p++) {
        pins_[p] = PinState{};
        apply(p);
        sample(p);
        // Going back to the defaults can itself change the input and record an edge; it is dropped
        // so that none is pending after a reset.
        pins_[p].irq_edges = 0;
    }
    update_irq();
}

void GpioBank::out_of_range(unsigned pin) {
    throw std::out_of_range("GPIO number out of range: " + std::to_string(pin));
}

Net& GpioBank::net(unsigned pin) {
    pin_checked(pin);
    return *nets_[pin];
}
const PinState& GpioBank::pin(unsigned pin) const { return pin_checked(pin); }

bool GpioBank::apply_override(Override o, bool value) {
    switch (o) {
    case Override::Normal: return value;
    case Override::Invert: return !value;
    case Override::Low: return false;
    case Override::High: return true;
    }
    return value;
}

Drive GpioBank::pad_drive(unsigned pin) const {
    const PinState& s = pin_checked(pin);
    bool out = false;
    bool oe = false;
    if (s.function == kFuncSio) {
        out = s.sio_out;
        oe = s.sio_oe;
    } else if (s.function < s.fn_out.size()) {
        out = s.fn_out[s.function];
        oe = s.fn_oe[s.function];
    }
    // The overrides act on the selected function's signals: a high output with Invert drives low,
    // and oeover High drives even if the function does not. Output disable and isolation win over
    // both.
    out = apply_override(s.outover, out);
    oe = apply_override(s.oeover, oe);
    if (s.pad.output_disable || s.pad.isolation || !oe) {
        return Drive::Release;
    }
    return out ? Drive::High : Drive::Low;
}

void GpioBank::apply(unsigned pin) {
    PinState& s = pins_[pin];
    Net& net = *nets_[pin];
    Pull pull = Pull::None;
    if (s.pad.pull_up && !s.pad.pull_down) {
        pull = Pull::Up;
    } else if (s.pad.pull_down && !s.pad.pull_up) {
        pull = Pull::Down;
    }
    net.pad_pull_ = pull;
    // Both pulls together mean a keeper, not two pulls against each other. Pull and keeper are set
    // before the net is resolved below, so that it uses the new values.
    net.pad_keeper_ = s.pad.pull_up && s.pad.pull_down;
    const Drive d = pad_drive(pin);
    if (net.driver_state(pad_driver_[pin]) != d) {
        net.drive(pad_driver_[pin], d);  // resolves, and samples through the watcher
    } else {
        // The pull or the input settings may have changed though the drive did not. An unchanged
        // level need not wake the watcher, so the pin is sampled here as well.
        net.resolve();
        sample(pin);
    }
}

void GpioBank::sample(unsigned pin) {
    PinState& s = pins_[pin];
    bool in = s.pad.input_enable && !s.pad.isolation ? nets_[pin]->level() : false;
    in = apply_override(s.inover, in);
    // An edge is a change of the input after its override. With irqover Invert, a rising input
    // records a fall.
    if (in != s.input) {
        s.input = in;
        // Edge detection sees the input after the interrupt override.
        const bool irq_in = apply_override(s.irqover, in);
        s.irq_edges |= irq_in ? kGpioEdgeRise : kGpioEdgeFall;
    }
    // Outside the condition, because a new irqover changes the level events even when the input
    // stays the same.
    update_irq();
}

void GpioBank::set_function(unsigned pin, uint8_t function) {
    PinState& s = pin_checked(pin);
    s.function = function;
    // Selecting a function also makes the pad usable: input on, output allowed, isolation off.
    // set_pad() can change these afterwards.
    s.pad.input_enable = true;
    s.pad.output_disable = false;
    s.pad.isolation = false;
    apply(pin);
}

void GpioBank::set_pad(unsigned pin, const PadState& pad) {
    pin_checked(pin).pad = pad;
    apply(pin);
}

void GpioBank::set_overrides(unsigned pin, Override out, Override oe, Override in, Override irq) {
    PinState& s = pin_checked(pin);
    s.outover = out;
    s.oeover = oe;
    s.inover = in;
    s.irqover = irq;
    apply(pin);
}

void GpioBank::set_sio(unsigned pin, bool out, bool oe) {
    PinState& s = pin_checked(pin);
    s.sio_out = out;
    s.sio_oe = oe;
    apply(pin);
}

void GpioBank::set_function_output(unsigned pin, uint8_t function, bool out, bool oe) {
    PinState& s = pin_checked(pin);
    if (function >= s.fn_out.size()) {
        throw std::out_of_range("no such pad function");
    }
    // Stored even while another function has the pin, so a later set_function() drives the latest
    // values at once.
    s.fn_out[function] = out;
    s.fn_oe[function] = oe;
    if (s.function == function) {
        apply(pin);
    }
}

bool GpioBank::input(unsigned pin) const { return pin_checked(pin).input; }

uint32_t GpioBank::irq_status(unsigned pin) const {
    const PinState& s = pin_checked(pin);
    const bool irq_in = apply_override(s.irqover, s.input);
    // Edges are latched until acknowledged; the level events are worked out afresh at each call.
    return s.irq_edges | (irq_in ? kGpioLevelHigh : kGpioLevelLow);
}

void GpioBank::irq_acknowledge(unsigned pin, uint32_t events) {
    // Level events cannot be acknowledged; they last as long as the level.
    pin_checked(pin).irq_edges &= ~(events & (kGpioEdgeFall | kGpioEdgeRise));
    update_irq();
}

void GpioBank::irq_set_enable(unsigned pin, uint32_t events, bool enabled) {
    PinState& s = pin_checked(pin);
    if (enabled) {
        s.irq_enable |= events & 0xF;
    } else {
        s.irq_enable &= ~(events & 0xF);
    }
    // An edge latched while disabled raises the interrupt as soon as it is enabled.
    update_irq();
}

void GpioBank::update_irq() {
    bool active = false;
    // One active pin is enough to raise the shared line, so the search stops there; the line drops
    // only when no pin has an enabled event.
    for (unsigned p = 0; p < kGpioCount && !active; p++) {
        active = pins_[p].irq_enable != 0 && (irq_status(p) & pins_[p].irq_enable) != 0;
    }
    if (active) {
        simcore::irq_raise(kIrqIoBank0);
    } else {
        simcore::irq_clear(kIrqIoBank0);
    }
}

}  // namespace sim
