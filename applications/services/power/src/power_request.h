// The synchronous request, written once: a caller builds a message on its stack, the service
// thread runs the operation, the caller waits on its lock. Each public call of the power service
// is one line on top of these templates.
#pragma once

#include <power/power.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>

#include <type_traits>

namespace power_detail {

constexpr const char* kTag = "Power";

// Runs `function(context, param, result)` on the service thread and returns when it is done;
// false (nothing run) when the device is missing.
inline bool request(Power* power, PowerDevice device, const char* name, PowerFunction function,
                    void* context, void* param, void* result) {
    molt_check(power != nullptr);
    // The service empties the queue itself, and an interrupt cannot wait: either would hang.
    molt_check(!molt_kernel_is_irq_or_masked());
    molt_check(molt_thread_get_current_id() != power->thread_id);
    molt_check(result != nullptr);
    if ((power->devices & device) == 0) {
        molt_log_print_format(MoltLogLevelError, kTag, "Device not initialized for API call: %s",
                              name);
        return false;
    }
    PowerMessage message = {molt_api_lock_alloc_locked(), function, context, param, result};
    molt_check(molt_message_queue_put(power->message_queue, &message, MoltWaitForever) ==
               MoltStatusOk);
    molt_api_lock_wait_unlock_and_free(message.lock);
    return true;
}

// A driver getter `Status Fn(const Instance*, Out*)` as a PowerFunction.
template <auto Fn, typename Instance, typename Out, typename Status>
void run_getter(void* context, void* param, void* result) {
    *static_cast<Status*>(result) =
        Fn(static_cast<const Instance*>(context), static_cast<Out*>(param));
}

template <typename Instance, typename Out, typename Status>
Instance* instance_type(Status (*)(const Instance*, Out*));
template <typename Instance, typename Out, typename Status>
Out* out_type(Status (*)(const Instance*, Out*));
template <typename Instance, typename Out, typename Status>
Status status_type(Status (*)(const Instance*, Out*));

// A getter with an output: true when the driver said Ok (1).
template <auto Fn>
bool get(Power* power, PowerDevice device, const char* name, void* instance,
         decltype(out_type(Fn)) out) {
    using Instance = std::remove_pointer_t<decltype(instance_type(Fn))>;
    using Out = std::remove_pointer_t<decltype(out_type(Fn))>;
    using Status = decltype(status_type(Fn));
    molt_check(out != nullptr);
    Status status{};
    if (!request(power, device, name, run_getter<Fn, Instance, Out, Status>, instance, out,
                 &status)) {
        return false;
    }
    return static_cast<int>(status) == 1;
}

// An INA219 reading `float Fn(Ina219*)`: the value itself (0 without the chip).
template <float (*Fn)(Ina219*)>
float value(Power* power, const char* name) {
    float result = 0;
    (void)request(
        power, PowerDeviceIna219, name,
        [](void* context, void*, void* out) {
            *static_cast<float*>(out) = Fn(static_cast<Ina219*>(context));
        },
        power ? power->ina219_header : nullptr, nullptr, &result);
    return result;
}

}  // namespace power_detail

extern "C" {
/* The charger's defaults and working limits, on the service thread (also at start-up). */
Bq2579xStatus power_bq2579x_reset_and_load_config(Power* power);
}
