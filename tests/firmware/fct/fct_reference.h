// The transform in its plain form, step by step: the oracle for FCT_fixed.
#ifndef FCT_REFERENCE_H
#define FCT_REFERENCE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Same contract as FCT_fixed (x and y may be the same array).
void fct_reference(const int32_t* x, int32_t* y);

#ifdef __cplusplus
}
#endif

#endif
