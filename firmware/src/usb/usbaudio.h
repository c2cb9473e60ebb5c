// Audio stream geometry shared by the descriptors and the sample ring.
#ifndef USBAUDIO_H
#define USBAUDIO_H

#define DATA_FREQ 32000u    // samples per second
#define P_S 32              // samples per packet (one 1 ms frame)
#define P_C 1               // channels
#define B_S (8 * P_C * P_S) // ring size in samples: 256

#endif
