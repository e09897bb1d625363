// The predefined colour batches.
#include <led/led.h>

namespace {

// Holds ready-made colour batches that callers can hand to the service without building their own.
// The item arrays are compile-time constants, and each is wrapped in a LedBatch that points at it,
// so the pointers stay valid however late the service thread reads them. The colours are unscaled;
// brightness is applied when the service handles the batch.
constexpr LedColor kRed = {255, 0, 0};
constexpr LedColor kGreen = {0, 255, 0};
constexpr LedColor kBlue = {0, 0, 255};
constexpr LedColor kYellow = {255, 255, 0};
constexpr LedColor kWhite = {255, 255, 255};

constexpr LedItem kAllOff[] = {{MoltBspLedTypeAllOff, {0, 0, 0}}};
constexpr LedItem kPowerRed[] = {{MoltBspLedTypePower, kRed}};
// Sixteen items reach all seventeen LEDs, because BatteryOutline covers two of them.
constexpr LedItem kAllOn[] = {
    {MoltBspLedTypeNet, kBlue},           {MoltBspLedTypeWiFi, kBlue},
    {MoltBspLedTypeEth2, kBlue},          {MoltBspLedTypeEth1, kBlue},
    {MoltBspLedTypePower, kGreen},        {MoltBspLedTypeBatteryOutline, kGreen},
    {MoltBspLedTypeBatteryWatt1, kRed},   {MoltBspLedTypeBatteryWatt2, kRed},
    {MoltBspLedTypeBatteryWatt3, kYellow}, {MoltBspLedTypeBatteryWatt4, kGreen},
    {MoltBspLedTypeUsbCharging, kRed},    {MoltBspLedTypeUsbWatt1, kRed},
    {MoltBspLedTypeUsbWatt2, kRed},       {MoltBspLedTypeUsbWatt3, kYellow},
    {MoltBspLedTypeUsbWatt4, kGreen},     {MoltBspLedTypeBatteryCenter, kGreen},
};
constexpr LedItem kAllWhite[] = {
    {MoltBspLedTypeNet, kWhite},           {MoltBspLedTypeWiFi, kWhite},
    {MoltBspLedTypeEth2, kWhite},          {MoltBspLedTypeEth1, kWhite},
    {MoltBspLedTypePower, kWhite},         {MoltBspLedTypeBatteryOutline, kWhite},
    {MoltBspLedTypeBatteryWatt1, kWhite},  {MoltBspLedTypeBatteryWatt2, kWhite},
    {MoltBspLedTypeBatteryWatt3, kWhite},  {MoltBspLedTypeBatteryWatt4, kWhite},
    {MoltBspLedTypeUsbCharging, kWhite},   {MoltBspLedTypeUsbWatt1, kWhite},
    {MoltBspLedTypeUsbWatt2, kWhite},      {MoltBspLedTypeUsbWatt3, kWhite},
    {MoltBspLedTypeUsbWatt4, kWhite},      {MoltBspLedTypeBatteryCenter, kWhite},
};

// Takes the count from the array's type, so adding or removing an item cannot leave a stale count
// behind.
template <size_t N>
constexpr LedBatch batch(const LedItem (&items)[N]) {
    return {items, N};
}

}  // namespace

extern "C" {
const LedBatch led_batch_all_off = batch(kAllOff);
const LedBatch led_batch_power_red = batch(kPowerRed);
const LedBatch led_batch_all_on = batch(kAllOn);
const LedBatch led_batch_all_white = batch(kAllWhite);
}
