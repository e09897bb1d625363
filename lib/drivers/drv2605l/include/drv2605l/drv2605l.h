// DRV2605L haptic driver for the board's linear resonant actuator, on the control bus.
//
// Register access: a write is one transaction [register, value]; a read is a one-byte register
// address write (with a stop) followed by a one-byte read. Every transfer takes and gives back
// the bus and has a one-second time-out. Log lines use the tag "Drv2605l".
#pragma once

#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The fixed one-byte underlying type lets a register address go out unchanged as the first byte of
// a bus transaction. The values are the chip's own map, so an entry can't be renumbered. Two runs
// matter to the driver: 0x04-0x0B are the eight waveform slots, played in order, and 0x16-0x1A are
// the five calibration registers that Drv2605lCalibrationData mirrors.
typedef enum : uint8_t {
    Drv2605lRegStatus = 0x00,
    Drv2605lRegMode = 0x01,
    Drv2605lRegRtpInput = 0x02,
    Drv2605lRegLibSelect = 0x03,
    Drv2605lRegWaveSeq0 = 0x04,
    // A zero in a slot ends the sequence. The driver plays a single effect by filling slot 0 and
    // zeroing this one; without that, an old value here would be played after the effect.
    Drv2605lRegWaveSeq1 = 0x05,
    Drv2605lRegWaveSeq2 = 0x06,
    Drv2605lRegWaveSeq3 = 0x07,
    Drv2605lRegWaveSeq4 = 0x08,
    Drv2605lRegWaveSeq5 = 0x09,
    Drv2605lRegWaveSeq6 = 0x0A,
    Drv2605lRegWaveSeq7 = 0x0B,
    // Writing 1 starts whatever the Mode register selects, either playback or a calibration run.
    // The chip clears the bit when the run ends, and the calibration loop polls for that.
    Drv2605lRegGo = 0x0C,
    Drv2605lRegOverdrive = 0x0D,
    Drv2605lRegSustainTimePos = 0x0E,
    Drv2605lRegSustainTimeNeg = 0x0F,
    Drv2605lRegBreakTime = 0x10,
    Drv2605lRegAudioCtrl = 0x11,
    Drv2605lRegAudMinLvl = 0x12,
    Drv2605lRegAudMaxLvl = 0x13,
    Drv2605lRegAudMinDrive = 0x14,
    Drv2605lRegAudMaxDrive = 0x15,
    Drv2605lRegRatedVoltage = 0x16,
    Drv2605lRegOverdriveClamp = 0x17,
    Drv2605lRegAutoCalComp = 0x18,
    Drv2605lRegAutoCalBemf = 0x19,
    // This register is both an input and a result of auto-calibration: the run starts from the
    // gains and motor type written here and updates bemf_gain. It therefore has to be saved after
    // a run, not rebuilt from the starting constant.
    Drv2605lRegFeedback = 0x1A,
    Drv2605lRegControl1 = 0x1B,
    Drv2605lRegControl2 = 0x1C,
    Drv2605lRegControl3 = 0x1D,
    Drv2605lRegControl4 = 0x1E,
    Drv2605lRegControl5 = 0x1F,
    Drv2605lRegLraOpenLoopPeriod = 0x20,
    Drv2605lRegVBatMonitor = 0x21,
    Drv2605lRegLraResPeriod = 0x22,
} Drv2605lReg;

/* Status: over_current_flag b0, over_temperature_flag b1, diagnostic_result b3, device_id b5-7. */
typedef union {
    // Shares its storage with the bit-fields below, so a byte read from the bus into value can be
    // tested by name. This needs the first declared field in the lowest bit, as the usual ARM
    // compilers lay it out. For example, 0x08 gives diagnostic_result 1 and both over flags 0.
    uint8_t value;
    struct {
        uint8_t over_current_flag : 1;
        uint8_t over_temperature_flag : 1;
        // The unnamed field holds the place of b2; without it diagnostic_result would slide down
        // from b3 and read the wrong bit. The unnamed fields in the other unions do the same job.
        uint8_t : 1;
        // After an auto-calibration, 0 means the run converged and 1 means it failed. The end of
        // the run, shown by the Go bit, says nothing about success.
        uint8_t diagnostic_result : 1;
        uint8_t : 1;
        uint8_t device_id : 3;
    };
} Drv2605lStatus;

/* Mode: mode_select b0-2, standby b6, device_reset b7. */
typedef union {
    uint8_t value;
    struct {
        // Takes a Drv2605lModeTrigger value, or 7 for auto-calibration, which the driver writes as
        // the raw byte 0x07.
        uint8_t mode_select : 3;
        uint8_t : 3;
        // Writing the whole Mode byte with this bit clear, as 0x00 or 0x07, also wakes the chip
        // from software standby. No separate wake-up write is needed before playing or
        // calibrating.
        uint8_t standby : 1;
        // Set alone it makes the byte 0x80. The reset puts the registers back to their defaults,
        // so the board's settings have to be written again afterwards.
        uint8_t device_reset : 1;
    };
} Drv2605lMode;

/* Library Select: library_sel b0-2, hi_z_mode b4. */
typedef union {
    uint8_t value;
    struct {
        // The board's byte 0x06 gives library 6 here and leaves hi_z_mode at 0. The effect numbers
        // in Drv2605lEffect are played from the library chosen by this field.
        uint8_t library_sel : 3;
        uint8_t : 1;
        uint8_t hi_z_mode : 1;
        uint8_t : 3;
    };
} Drv2605lLibSelect;

/* Go: go_bit b0. */
typedef union {
    uint8_t value;
    struct {
        uint8_t go_bit : 1;
        uint8_t : 7;
    };
} Drv2605lGo;

/* Feedback: bemf_gain b0-1, loop_gain b2-3, brake_factor b4-6, n_erm_lra b7. */
typedef union {
    uint8_t value;
    struct {
        // Calibration starts from 0xB6, binary 1011 0110: bemf_gain 2, loop_gain 1, brake_factor 3
        // and n_erm_lra 1.
        uint8_t bemf_gain : 2;
        uint8_t loop_gain : 2;
        uint8_t brake_factor : 3;
        // 1 selects a linear resonant actuator and 0 an eccentric-mass motor. It must be 1 before
        // calibration starts, since the chip drives and measures the two kinds differently.
        uint8_t n_erm_lra : 1;
    };
} Drv2605lFeedback;

/* Control1: drive_time b0-4, ac_couple b5, startup_boost b7. */
typedef union {
    uint8_t value;
    struct {
        // Five bits, so 0-31. The board's 0x93, binary 1001 0011, gives 19 here, with ac_couple 0
        // and startup_boost 1. For a resonant actuator this is the chip's first guess at half the
        // resonance period, so it belongs to the fitted part.
        uint8_t drive_time : 5;
        uint8_t ac_couple : 1;
        uint8_t : 1;
        uint8_t startup_boost : 1;
    };
} Drv2605lControl1;

/* Control2: idiss_time b0-1, blanking_time b2-3, sample_time b4-5, brake_stabilizer b6,
 * bidir_input b7. */
typedef union {
    uint8_t value;
    struct {
        // The board's 0xB5, binary 1011 0101, splits into idiss_time 1, blanking_time 1,
        // sample_time 3, brake_stabilizer 0 and bidir_input 1.
        uint8_t idiss_time : 2;
        uint8_t blanking_time : 2;
        uint8_t sample_time : 2;
        uint8_t brake_stabilizer : 1;
        uint8_t bidir_input : 1;
    };
} Drv2605lControl2;

/* Control3: lra_open_loop b0, n_pwm_analog b1, lra_drive_mode b2, data_fomat_rtp b3,
 * supply_comp_dis b4, erm_open_loop b5, ng_thresh b6-7. */
typedef union {
    uint8_t value;
    struct {
        // 0 keeps the drive in closed loop, where the chip follows the actuator's resonance. The
        // board's 0x80 leaves this and the next five fields at 0 and sets ng_thresh to 2.
        uint8_t lra_open_loop : 1;
        uint8_t n_pwm_analog : 1;
        uint8_t lra_drive_mode : 1;
        uint8_t data_fomat_rtp : 1;
        uint8_t supply_comp_dis : 1;
        uint8_t erm_open_loop : 1;
        uint8_t ng_thresh : 2;
    };
} Drv2605lControl3;

/* Control4: otp_program b0, otp_status b2, auto_cal_time b4-5, zc_det_time b6-7. */
typedef union {
    uint8_t value;
    struct {
        // Setting this bit burns settings into the chip's one-time memory, which can't be undone.
        // The board's Control4 value 0x20 keeps it 0, and any new value for that register must do
        // so too.
        uint8_t otp_program : 1;
        uint8_t : 1;
        uint8_t otp_status : 1;
        uint8_t : 1;
        // Sets the length of an auto-calibration run. The board's 0x20 gives 2 here; a larger
        // value lengthens the run and uses up more of the driver's two-second limit.
        uint8_t auto_cal_time : 2;
        uint8_t zc_det_time : 2;
    };
} Drv2605lControl4;

// Values for mode_select, saying what starts or shapes the output. They fit its three bits and
// leave standby and device_reset clear when written as a whole Mode byte. Auto-calibration, mode
// 7, has no name here.
typedef enum : uint8_t {
    Drv2605lModeTriggerGo = 0,
    Drv2605lModeTriggerExternalEdge = 1,
    Drv2605lModeTriggerExternalLevel = 2,
    Drv2605lModeTriggerPWM = 3,
    Drv2605lModeTriggerAudioVibe = 4,
    Drv2605lModeTriggerRealtime = 5,
} Drv2605lModeTrigger;

/* The chip's built-in effects (LRA library): 1-123; 0 none, 124 the count. */
typedef enum : uint8_t {
    // Zero in a waveform slot is the end mark, so playing this gives an empty sequence and no
    // vibration.
    Drv2605lEffectNone = 0,
    Drv2605lEffectStrongClick_100 = 1,
    Drv2605lEffectStrongClick_60 = 2,
    Drv2605lEffectStrongClick_30 = 3,
    Drv2605lEffectSharpClick_100 = 4,
    Drv2605lEffectSharpClick_60 = 5,
    Drv2605lEffectSharpClick_30 = 6,
    Drv2605lEffectSoftBump_100 = 7,
    Drv2605lEffectSoftBump_60 = 8,
    Drv2605lEffectSoftBump_30 = 9,
    Drv2605lEffectDoubleClick_100 = 10,
    Drv2605lEffectDoubleClick_60 = 11,
    Drv2605lEffectTripleClick_100 = 12,
    Drv2605lEffectSoftFuzz_60 = 13,
    Drv2605lEffectStrongBuzz_100 = 14,
    Drv2605lEffectAlert750ms_100 = 15,
    Drv2605lEffectAlert1000ms_100 = 16,
    Drv2605lEffectStrongClick1_100 = 17,
    Drv2605lEffectStrongClick2_80 = 18,
    Drv2605lEffectStrongClick3_60 = 19,
    Drv2605lEffectStrongClick4_30 = 20,
    Drv2605lEffectMediumClick1_100 = 21,
    Drv2605lEffectMediumClick2_80 = 22,
    Drv2605lEffectMediumClick3_60 = 23,
    Drv2605lEffectSharpTick1_100 = 24,
    Drv2605lEffectSharpTick2_80 = 25,
    Drv2605lEffectSharpTick3_60 = 26,
    Drv2605lEffectShortDoubleClickStrong1_100 = 27,
    Drv2605lEffectShortDoubleClickStrong2_80 = 28,
    Drv2605lEffectShortDoubleClickStrong3_60 = 29,
    Drv2605lEffectShortDoubleClickStrong4_30 = 30,
    Drv2605lEffectShortDoubleClickMedium1_100 = 31,
    Drv2605lEffectShortDoubleClickMedium2_80 = 32,
    Drv2605lEffectShortDoubleClickMedium3_60 = 33,
    Drv2605lEffectShortDoubleSharpTick1_100 = 34,
    Drv2605lEffectShortDoubleSharpTick2_80 = 35,
    Drv2605lEffectShortDoubleSharpTick3_60 = 36,
    Drv2605lEffectLongDoubleSharpClickStrong1_100 = 37,
    Drv2605lEffectLongDoubleSharpClickStrong2_80 = 38,
    Drv2605lEffectLongDoubleSharpClickStrong3_60 = 39,
    Drv2605lEffectLongDoubleSharpClickStrong4_30 = 40,
    Drv2605lEffectLongDoubleSharpClickMedium1_100 = 41,
    Drv2605lEffectLongDoubleSharpClickMedium2_80 = 42,
    Drv2605lEffectLongDoubleSharpClickMedium3_60 = 43,
    Drv2605lEffectLongDoubleSharpTick1_100 = 44,
    Drv2605lEffectLongDoubleSharpTick2_80 = 45,
    Drv2605lEffectLongDoubleSharpTick3_60 = 46,
    Drv2605lEffectBuzz1_100 = 47,
    Drv2605lEffectBuzz2_80 = 48,
    Drv2605lEffectBuzz3_60 = 49,
    Drv2605lEffectBuzz4_40 = 50,
    Drv2605lEffectBuzz5_20 = 51,
    Drv2605lEffectPulsingStrong1_100 = 52,
    Drv2605lEffectPulsingStrong2_60 = 53,
    Drv2605lEffectPulsingMedium1_100 = 54,
    Drv2605lEffectPulsingMedium2_60 = 55,
    Drv2605lEffectPulsingSharp1_100 = 56,
    Drv2605lEffectPulsingSharp2_60 = 57,
    Drv2605lEffectTransitionClick1_100 = 58,
    Drv2605lEffectTransitionClick2_80 = 59,
    Drv2605lEffectTransitionClick3_60 = 60,
    Drv2605lEffectTransitionClick4_40 = 61,
    Drv2605lEffectTransitionClick5_20 = 62,
    Drv2605lEffectTransitionClick6_10 = 63,
    Drv2605lEffectTransitionHum1_100 = 64,
    Drv2605lEffectTransitionHum2_80 = 65,
    Drv2605lEffectTransitionHum3_60 = 66,
    Drv2605lEffectTransitionHum4_40 = 67,
    Drv2605lEffectTransitionHum5_20 = 68,
    Drv2605lEffectTransitionHum6_10 = 69,
    Drv2605lEffectTransitionRampDownLongSmooth1_100to0 = 70,
    Drv2605lEffectTransitionRampDownLongSmooth2_100to0 = 71,
    Drv2605lEffectTransitionRampDownMediumSmooth1_100to0 = 72,
    Drv2605lEffectTransitionRampDownMediumSmooth2_100to0 = 73,
    Drv2605lEffectTransitionRampDownShortSmooth1_100to0 = 74,
    Drv2605lEffectTransitionRampDownShortSmooth2_100to0 = 75,
    Drv2605lEffectTransitionRampDownLongSharp1_100to0 = 76,
    Drv2605lEffectTransitionRampDownLongSharp2_100to0 = 77,
    Drv2605lEffectTransitionRampDownMediumSharp1_100to0 = 78,
    Drv2605lEffectTransitionRampDownMediumSharp2_100to0 = 79,
    Drv2605lEffectTransitionRampDownShortSharp1_100to0 = 80,
    Drv2605lEffectTransitionRampDownShortSharp2_100to0 = 81,
    Drv2605lEffectTransitionRampUpLongSmooth1_0to100 = 82,
    Drv2605lEffectTransitionRampUpLongSmooth2_0to100 = 83,
    Drv2605lEffectTransitionRampUpMediumSmooth1_0to100 = 84,
    Drv2605lEffectTransitionRampUpMediumSmooth2_0to100 = 85,
    Drv2605lEffectTransitionRampUpShortSmooth1_0to100 = 86,
    Drv2605lEffectTransitionRampUpShortSmooth2_0to100 = 87,
    Drv2605lEffectTransitionRampUpLongSharp1_0to100 = 88,
    Drv2605lEffectTransitionRampUpLongSharp2_0to100 = 89,
    Drv2605lEffectTransitionRampUpMediumSharp1_0to100 = 90,
    Drv2605lEffectTransitionRampUpMediumSharp2_0to100 = 91,
    Drv2605lEffectTransitionRampUpShortSharp1_0to100 = 92,
    Drv2605lEffectTransitionRampUpShortSharp2_0to100 = 93,
    Drv2605lEffectTransitionRampDownLongSmooth1_50to0 = 94,
    Drv2605lEffectTransitionRampDownLongSmooth2_50to0 = 95,
    Drv2605lEffectTransitionRampDownMediumSmooth1_50to0 = 96,
    Drv2605lEffectTransitionRampDownMediumSmooth2_50to0 = 97,
    Drv2605lEffectTransitionRampDownShortSmooth1_50to0 = 98,
    Drv2605lEffectTransitionRampDownShortSmooth2_50to0 = 99,
    Drv2605lEffectTransitionRampDownLongSharp1_50to0 = 100,
    Drv2605lEffectTransitionRampDownLongSharp2_50to0 = 101,
    Drv2605lEffectTransitionRampDownMediumSharp1_50to0 = 102,
    Drv2605lEffectTransitionRampDownMediumSharp2_50to0 = 103,
    Drv2605lEffectTransitionRampDownShortSharp1_50to0 = 104,
    Drv2605lEffectTransitionRampDownShortSharp2_50to0 = 105,
    Drv2605lEffectTransitionRampUpLongSmooth1_0to50 = 106,
    Drv2605lEffectTransitionRampUpLongSmooth2_0to50 = 107,
    Drv2605lEffectTransitionRampUpMediumSmooth1_0to50 = 108,
    Drv2605lEffectTransitionRampUpMediumSmooth2_0to50 = 109,
    Drv2605lEffectTransitionRampUpShortSmooth1_0to50 = 110,
    Drv2605lEffectTransitionRampUpShortSmooth2_0to50 = 111,
    Drv2605lEffectTransitionRampUpLongSharp1_0to50 = 112,
    Drv2605lEffectTransitionRampUpLongSharp2_0to50 = 113,
    Drv2605lEffectTransitionRampUpMediumSharp1_0to50 = 114,
    Drv2605lEffectTransitionRampUpMediumSharp2_0to50 = 115,
    Drv2605lEffectTransitionRampUpShortSharp1_0to50 = 116,
    Drv2605lEffectTransitionRampUpShortSharp2_0to50 = 117,
    // A long buzz meant to be cut short by the caller: drv2605l_trigger_go(instance, false) clears
    // the Go bit and stops it.
    Drv2605lEffectLongBuzzProgrammaticStop100 = 118,
    Drv2605lEffectSmoothHum1_50 = 119,
    Drv2605lEffectSmoothHum2_40 = 120,
    Drv2605lEffectSmoothHum3_30 = 121,
    Drv2605lEffectSmoothHum4_20 = 122,
    Drv2605lEffectSmoothHum5_10 = 123,
    // Not an effect but the bound for a loop, which runs from 1 to below 124. The effects stay
    // under 0x80 because the top bit of a waveform slot turns its value into a pause.
    Drv2605lEffectCountMax = 124,
} Drv2605lEffect;

/* The actuator's calibration as kept in the settings store ("HapticCalibrationData"): the raw
 * content of registers 0x16-0x1A, in this order. */
typedef struct {
    // Byte i of the struct belongs to register 0x16 + i, so index 0 is this field and index 4 is
    // feedback_reg. The driver copies by index, and saved records have the same layout, so moving
    // or adding a field would put stored bytes into the wrong registers.
    uint8_t rated_voltage_reg;
    uint8_t overdrive_clamp_reg;
    // This byte and the next are measured by the chip during auto-calibration, while the two
    // before are inputs chosen for the actuator. Restoring all five spares a new run.
    uint8_t auto_cal_comp_reg;
    uint8_t auto_cal_bemf_reg;
    uint8_t feedback_reg;
} Drv2605lCalibrationData;

// Created on the heap by drv2605l_init and passed to every call except the size query. It keeps
// the caller's bus and pin pointers without copying what they point to, so those objects must
// outlive it.
typedef struct {
    const MoltHalI2cBusHandle* i2c_handle;
    const GpioPin* pin_en;      /* high: enabled */
    const GpioPin* pin_trigger; /* IN/TRIG; not driven */
    uint8_t address;
} Drv2605l;

/* Powers the chip up, probes it, resets it and loads the board's settings, then disables it.
 * None when the chip does not answer (its pins are then returned to unconfigured inputs). */
Drv2605l* drv2605l_init(const MoltHalI2cBusHandle* i2c_handle, const GpioPin* pin_en,
                        const GpioPin* pin_trigger, uint8_t address);
// Sets the pin high with no delay and no bus traffic. Since drv2605l_init leaves the chip
// disabled, this has to come before the first effect, calibration or register access.
void drv2605l_enable(Drv2605l* instance);
void drv2605l_disable(Drv2605l* instance);
/* The bus result: negative on failure. */
int drv2605l_read_reg(Drv2605l* instance, uint8_t reg, uint8_t* value);
/* The chip must be enabled. Up to about two seconds. */
bool drv2605l_auto_calibration(Drv2605l* instance);
// Fills the struct register by register and stops at the first failed read. The struct may then
// hold a mix: a failure on the third read leaves two new bytes and three untouched. Use it after a
// true result.
bool drv2605l_get_calibration_data(Drv2605l* instance, Drv2605lCalibrationData* data);
// Stops at the first failed write and does not roll back, so after false the chip may hold some
// new and some old values. The chip must be enabled.
bool drv2605l_set_calibration_data(Drv2605l* instance, const Drv2605lCalibrationData* data);
size_t drv2605l_size_calibration_data(void);
// True starts the sequence already in the slots, false stops a running one. There is no result; a
// failed write can show up in the log.
void drv2605l_trigger_go(Drv2605l* instance, bool play);
// Returns once the start command is sent, without waiting for the effect to end.
void drv2605l_trigger_set_effect_and_play(Drv2605l* instance, Drv2605lEffect effect);

#ifdef __cplusplus
}
#endif
