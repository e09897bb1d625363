// IQS7211E trackpad controller on an I2C bus with its ready line (RDY, open drain, low while the
// chip holds a communication window open).
//
// The chip is only talked to inside a window; the driver's state machine does one step per
// window (iqs7211e_run while iqs7211e_get_ready): product check, reset handling, settings upload,
// acknowledge of the reset, ATI, one data read, event mode; then one block of finger data per
// window. A reset the chip reports while running starts the sequence again.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IQS7211E_PRODUCT_NUMBER 0x0458u

typedef enum : uint8_t {
    Iqs7211eRegProductNum = 0x00,
    Iqs7211eRegMajorVersion = 0x01,
    Iqs7211eRegMinorVersion = 0x02,
    Iqs7211eRegRelativeX = 0x0A,
    Iqs7211eRegRelativeY = 0x0B,
    Iqs7211eRegGestures = 0x0E,
    Iqs7211eRegInfoFlags = 0x0F,
    Iqs7211eRegFinger1X = 0x10,
    Iqs7211eRegFinger2X = 0x14,
    Iqs7211eRegAlpAtiCompA = 0x1F,
    Iqs7211eRegActiveModeReportRate = 0x28,
    Iqs7211eRegI2cTimeout = 0x32,
    Iqs7211eRegSysControl = 0x33,
    Iqs7211eRegConfigSettings = 0x34,
    Iqs7211eRegOtherSettings = 0x35,
    Iqs7211eRegXResolution = 0x43,
    Iqs7211eRegYResolution = 0x44,
    Iqs7211eRegSettingsVersion = 0x4A,
    Iqs7211eRegGestureEnable = 0x4B,
    Iqs7211eRegRxTxMapping0 = 0x56,
    Iqs7211eRegProxaCycle0 = 0x5D,
    Iqs7211eRegProxbCycle20 = 0x7C,
} Iqs7211eReg;

typedef enum : uint8_t {
    Iqs7211eStateNone = 0,
    Iqs7211eStateStart = 1,
    Iqs7211eStateInit = 2,
    Iqs7211eStateSwReset = 3,
    Iqs7211eStateCheckReset = 4,
    Iqs7211eStateRun = 5,
} Iqs7211eState;

typedef enum : uint8_t {
    Iqs7211eInitStateNone = 0,
    Iqs7211eInitStateVerifyProduct = 1,
    Iqs7211eInitStateReadReset = 2,
    Iqs7211eInitStateChipReset = 3,
    Iqs7211eInitStateUpdateSettings = 4,
    Iqs7211eInitStateCheckReset = 5,
    Iqs7211eInitStateAckReset = 6,
    Iqs7211eInitStateAti = 7,
    Iqs7211eInitStateWaitForAti = 8,
    Iqs7211eInitStateReadData = 9,
    Iqs7211eInitStateActivateEventMode = 10,
    Iqs7211eInitStateDone = 11,
} Iqs7211eInitState;

typedef struct {
    uint16_t single_tap : 1;
    uint16_t double_tap : 1;
    uint16_t triple_tap : 1;
    uint16_t press_and_hold : 1;
    uint16_t palm_gesture : 1;
    uint16_t unused : 3;
    uint16_t swipe_x_positive : 1;
    uint16_t swipe_x_negative : 1;
    uint16_t swipe_y_positive : 1;
    uint16_t swipe_y_negative : 1;
    uint16_t hold_x_positive : 1;
    uint16_t hold_x_negative : 1;
    uint16_t hold_y_positive : 1;
    uint16_t hold_y_negative : 1;
} Iqs7211eGestures;

typedef struct {
    uint16_t charging_mode : 3;
    uint16_t ati_error : 1;
    uint16_t re_ati_occurred : 1;
    uint16_t alp_ati_error : 1;
    uint16_t alp_re_ati_occurred : 1;
    uint16_t show_reset : 1;
    uint16_t num_of_fingers : 2;
    uint16_t tp_movement : 1;
    uint16_t reserved0 : 1;
    uint16_t too_many_fingers : 1;
    uint16_t reserved1 : 1;
    uint16_t alp_output : 1;
    uint16_t reserved2 : 1;
} Iqs7211eInfoFlags;

typedef struct {
    uint16_t abs_x;
    uint16_t abs_y;
    uint16_t touch_strength;
    uint16_t area;
} Iqs7211eFinger;

/* Registers 0x0E to 0x17 as read in one block. */
typedef struct {
    Iqs7211eGestures gesture;
    Iqs7211eInfoFlags info_flags;
    Iqs7211eFinger finger[2];
} Iqs7211eData;

typedef void (*Iqs7211eCallback)(void* context);

typedef struct Iqs7211e Iqs7211e;

/* Resets the chip through RDY, probes it; none when it does not answer (logged). */
Iqs7211e* iqs7211e_init(const MoltHalI2cBusHandle* i2c_handle, const GpioPin* pin_rdy,
                        uint8_t address);
/* `input_callback` runs in the RDY interrupt, `event_callback` after each finger data read. */
void iqs7211e_set_input_callback(Iqs7211e* iqs7211e, Iqs7211eCallback input_callback,
                                 Iqs7211eCallback event_callback, void* context);
/* A window is open and not yet served. */
bool iqs7211e_get_ready(Iqs7211e* iqs7211e);
/* One step of the state machine. */
void iqs7211e_run(Iqs7211e* iqs7211e);
Iqs7211eState iqs7211e_get_state(Iqs7211e* iqs7211e);
Iqs7211eInitState iqs7211e_get_init_state(Iqs7211e* iqs7211e);
/* The last data block. Fingers are 1 or 2; anything else is a fatal error. */
uint8_t iqs7211e_get_fingers_num(Iqs7211e* iqs7211e);
uint16_t iqs7211e_get_finger_abs_x(Iqs7211e* iqs7211e, uint8_t finger);
uint16_t iqs7211e_get_finger_abs_y(Iqs7211e* iqs7211e, uint8_t finger);
uint16_t iqs7211e_get_finger_touch_strength(Iqs7211e* iqs7211e, uint8_t finger);

#ifdef __cplusplus
}
#endif
