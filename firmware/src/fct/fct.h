// 64-point fixed-point fast cosine transform.
#ifndef FCT_H
#define FCT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Transforms 64 samples (16-bit range, one per 32-bit word) into 64
// coefficients, about 1/4 of the unnormalised DCT-II, lowest frequency
// first. x and y may be the same array: all of x is read before y is
// written. Uses 280 bytes of stack and no other memory; reentrant.
void FCT_fixed(const int32_t* x, int32_t* y);

#ifdef __cplusplus
}
#endif

#endif
