// Cosine factors of the fixed-point cosine transform.
#ifndef COS_H
#define COS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 2*cos factors with 7 fraction bits, packed stage after stage
// (32, 16, 8, 4, 2 and 1 factors); the last word is 0 and unused.
extern const int32_t ct[64];

#ifdef __cplusplus
}
#endif

#endif
