// The power world without firmware: what the charger does with the battery under its own
// registers, the interrupt pulses, ship mode and the board's supply, and persistence.
#include <sim/world/power_world.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/testing/testing.h>

#include <vector>

namespace {

using molt::testing::run_ok;

// Register writes as the bus carries them.
void write(sim::Chip& chip, uint8_t address, std::vector<uint8_t> bytes) {
    chip.bus_main.start();
    // `false` selects the write direction. The first byte sent is the register number and the rest
    // fill the registers from there on, high byte first for a 16-bit value: {0x03, 0x01, 0x2C}
    // sets ICHG to 0x012C, 300 steps of 10 mA.
    chip.bus_main.address(address, false);
    for (uint8_t b : bytes) {
        chip.bus_main.write(b);
    }
    chip.bus_main.stop();
}

TEST(PowerWorld, ChargingFollowsTheChargersLimits) {
    run_ok([] {
        sim::Chip chip;
        sim::PowerWorld w(chip);
        w.set_battery_charge(0.5);
        EXPECT_LT(w.charger().outputs().battery_a, 0) << "on battery the load discharges it";
        w.usb_plug(5.0, 3.0);
        // Power-on ICHG 1 A.
        EXPECT_NEAR(w.charger().outputs().battery_a, 1.0, 0.01);
        EXPECT_EQ(w.charger().charge_state(), 3);
        // ICHG 3 A: now the input (5 V x 3 A less the load) limits it.
        write(chip, 0x6B, {0x03, 0x01, 0x2C});
        // A register write alone does not recompute the outputs; without this call they would
        // change at the next one-second tick.
        w.step();
        // 15 W less the board's 0.6 W leaves 14.4 W, about 1.9 A at a pack voltage near 7.6 V.
        // That is well below the 3 A asked for.
        EXPECT_GT(w.charger().outputs().battery_a, 1.5);
        EXPECT_LT(w.charger().outputs().battery_a, 3.0);
        EXPECT_LE(w.charger().outputs().input_a, 3.0);
        EXPECT_GT(w.charger().outputs().input_a, 2.9);
        EXPECT_EQ(w.charger().reg(0x1B) & 0x80, 0x80) << "IINDPM status";
        // IINDPM 500 mA: less again.
        write(chip, 0x6B, {0x06, 0x00, 0x32});
        w.step();
        EXPECT_LE(w.charger().outputs().input_a, 0.5);
        EXPECT_GT(w.charger().outputs().input_a, 0.48);
        // 2.5 W less 0.6 W still leaves about 0.25 A for the battery.
        EXPECT_GT(w.charger().outputs().battery_a, 0.1);
        // EN_CHG off: no charging, the input still carries the load.
        write(chip, 0x6B, {0x0F, 0x82});
        w.step();
        EXPECT_EQ(w.charger().outputs().battery_a, 0);
        EXPECT_EQ(w.charger().charge_state(), 0);
        // HIZ: the battery carries the load although VBUS is there.
        write(chip, 0x6B, {0x0F, 0xA6});
        // 0xA6 differs from the previous 0x82 in two bits: charging is enabled again and HIZ is
        // set. The discharge therefore comes from HIZ and not from a disabled charger.
        w.step();
        EXPECT_LT(w.charger().outputs().battery_a, 0);
    });
}

TEST(PowerWorld, ConstantVoltageThenTermination) {
    run_ok([] {
        sim::Chip chip;
        sim::PowerWorld w(chip);
        write(chip, 0x6B, {0x01, 0x03, 0x61});  // VREG 8.65 V
        write(chip, 0x6B, {0x03, 0x01, 0x2C});  // ICHG 3 A
        // At 0.93 the open-circuit voltage is about 8.35 V, low enough to start in constant
        // current and close enough to 8.65 V to reach the taper soon.
        w.set_battery_charge(0.93);
        w.usb_plug(5.0, 3.0);
        EXPECT_EQ(w.charger().charge_state(), 3);
        unsigned seconds = 0;
        bool saw_cv = false;
        // The loop gives up after four simulated hours, within the five hours passed to run_ok(),
        // so a charge that does not terminate fails at the checks below.
        while (w.charger().charge_state() != 7 && seconds < 4 * 3600) {
            // Lets the world take ten of its own one-second steps between looks.
            molt_delay_ms(10000);
            seconds += 10;
            if (w.charger().charge_state() == 4) {
                saw_cv = true;
                // The small margin allows for floating-point rounding at the regulation voltage.
                EXPECT_LE(w.charger().outputs().vbat_v, 8.65 + 1e-6);
            }
        }
        EXPECT_TRUE(saw_cv);
        EXPECT_EQ(w.charger().charge_state(), 7);
        EXPECT_GT(w.battery().soc(), 0.99);
        EXPECT_EQ(w.gauge().word(0x0A) & 0x20, 0x20) << "the gauge reports fully charged";
        // The flags recorded each change of the charge state.
        EXPECT_NE(w.charger().reg(0x23) & 0x80, 0);
    }, molt::testing::kDefaultPriority, 5ull * 3600 * 1000000);
}

TEST(PowerWorld, ChargerInterruptPulsesTheMainExpanderInput) {
    run_ok([] {
        sim::Chip chip;
        sim::PowerWorld w(chip);
        std::vector<std::pair<unsigned, bool>> edges;
        // Connects the charger's interrupt output, so it has to come before the plug event whose
        // pulse is checked.
        w.set_main_input_listener([&](unsigned bit, bool a) { edges.emplace_back(bit, a); });
        w.usb_plug(5.0, 3.0);
        // No simulated time has passed since usb_plug(), so the pulse must begin inside that call.
        ASSERT_GE(edges.size(), 1u);
        EXPECT_EQ(edges[0], std::make_pair(2u, true));
        molt_delay_ms(1);
        EXPECT_EQ(edges.back(), std::make_pair(2u, false)) << "a 256 us pulse";
        // Masked flags still latch but pulse nothing.
        write(chip, 0x6B, {0x28, 0xFF, 0xFF, 0xFF, 0xFF});
        // Drops the edges from plugging in, so whatever is found below comes from the unplug.
        edges.clear();
        w.usb_unplug();
        EXPECT_TRUE(edges.empty());
        // The flags are set although their interrupts were masked, so masking must not stop the
        // latching.
        EXPECT_EQ(w.charger().reg(0x22) & 0x09, 0x09);
    });
}

TEST(PowerWorld, ShipModeCutsTheBoardOnceVbusIsGoneAndVbusWakesIt) {
    run_ok([] {
        sim::Chip chip;
        sim::PowerWorld w(chip);
        std::vector<sim::PowerWorld::PowerEvent> events;
        w.set_board_power_listener([&](sim::PowerWorld::PowerEvent e) { events.push_back(e); });
        w.usb_plug(5.0, 3.0);
        write(chip, 0x6B, {0x11, 0x05});  // ship mode, no delay
        // The charger accepts the ship request but cannot cut the supply while VBUS is there;
        // removing VBUS then takes effect within usb_unplug() itself.
        w.step();
        EXPECT_TRUE(w.board_powered()) << "VBUS still supplies the system";
        w.usb_unplug();
        EXPECT_FALSE(w.board_powered());
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], sim::PowerWorld::PowerEvent::Off);
        const double charge = w.battery().charge_mah;
        molt_delay_ms(10000);
        // The 0.6 W board load alone would take about 0.2 mAh in these 10 s, far more than the
        // margin allows.
        EXPECT_NEAR(w.battery().charge_mah, charge, 1e-6) << "nothing draws from the battery";
        w.usb_plug(5.0, 3.0);
        EXPECT_TRUE(w.board_powered());
        // Both the charger and usb_plug() can report the supply coming back; the board must hear
        // it once.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], sim::PowerWorld::PowerEvent::On);
        EXPECT_EQ(w.charger().reg(0x11), 0x40) << "woken with its power-on registers";
    });
}

TEST(PowerWorld, ChipsAndWorldSurviveASaveAndRestore) {
    run_ok([] {
        sim::Chip chip;
        std::string world, chips;
        {
            // The inner scope destroys this world, and so frees its bus addresses, before the next
            // one attaches its own chips there.
            sim::PowerWorld w(chip);
            write(chip, 0x6B, {0x01, 0x03, 0x61});
            w.set_battery_charge(0.4);
            w.set_battery_temperature(50);
            w.usb_plug(5.0, 3.0);
            world = w.serialize_world();
            chips = w.serialize_chips();
        }
        sim::PowerWorld again(chip);
        // The world goes first, so that the step after loading the chips already runs with the
        // saved battery and source.
        ASSERT_TRUE(again.deserialize_world(world));
        ASSERT_TRUE(again.deserialize_chips(chips));
        EXPECT_NEAR(again.battery().soc(), 0.4, 0.001);
        EXPECT_EQ(again.battery().temperature_c, 50);
        EXPECT_TRUE(again.usb().present);
        EXPECT_EQ(again.charger().reg16(0x01), 0x0361);
        EXPECT_FALSE(again.deserialize_world("garbage"));
        // Too short to hold the charger's registers, so it is refused before either chip is
        // loaded.
        EXPECT_FALSE(again.deserialize_chips("00"));
    });
}

}  // namespace
