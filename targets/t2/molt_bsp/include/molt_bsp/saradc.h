// The SARADC identification output: a 2 kHz, 12-bit PWM on the application processor's ADC
// input 1 (GPIO 4), filtered on the board into one of eleven levels.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MoltBspSaradcId1 = 1,
    MoltBspSaradcId2,
    MoltBspSaradcId3,
    MoltBspSaradcId4,
    MoltBspSaradcId5,
    MoltBspSaradcId6,
    MoltBspSaradcId7,
    MoltBspSaradcId8,
    MoltBspSaradcId9,
    MoltBspSaradcId10,
    MoltBspSaradcId11,
    MoltBspSaradcIdMax,
} MoltBspSaradcId;

/* Once: the PWM at duty 0, ID 1. */
void molt_bsp_saradc_init(void);
/* An ID outside 1..11 is a failed check. */
void molt_bsp_saradc_set_id(MoltBspSaradcId id);
MoltBspSaradcId molt_bsp_saradc_get_id(void);
/* The 12-bit duty of an ID (1..11). */
uint16_t molt_bsp_saradc_duty(MoltBspSaradcId id);

#ifdef __cplusplus
}
#endif
