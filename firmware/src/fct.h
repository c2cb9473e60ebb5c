// 64-point fixed-point fast cosine transform.
#ifndef FCT_H
#define FCT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Transforms 64 samples (16-bit range, one per 32-bit word) into 64
// coefficients, about 1/4 of the unnormalised DCT-II, lowest frequency
// first. x and y may be the same array. Not reentrant.
void FCT_fixed(const int32_t *x, int32_t *y);

// The three stages FCT_fixed runs, passing their data through temp.
void pre_align_f(const int32_t *x);
void P_FCT_f(void);
void post_add_f(int32_t *y);

// ip with its 6 low bits reversed; higher bits are ignored.
uint32_t bit_reserve_f(uint32_t ip);

// Working vector shared by the stages.
extern int32_t temp[64];

#ifdef __cplusplus
}
#endif

#endif
