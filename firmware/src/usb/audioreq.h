// Audio class control requests: mute and volume of feature unit 2.
#ifndef AUDIOREQ_H
#define AUDIOREQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint8_t Mute;    // last mute byte the host set
extern uint16_t VolCur; // last volume the host set
extern const uint16_t VolMin;
extern const uint16_t VolMax;
extern const uint16_t VolRes;

uint32_t ADC_IF_GetRequest(void);
uint32_t ADC_IF_SetRequest(void);
uint32_t ADC_EP_GetRequest(void);
uint32_t ADC_EP_SetRequest(void);

#ifdef __cplusplus
}
#endif

#endif
