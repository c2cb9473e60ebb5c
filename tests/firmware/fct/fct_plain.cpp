// The transform's plain steps on the firmware's factor table, compiled the way the firmware
// compiles code: the cost of the plain form beside FCT_fixed's on the bare Cortex-M0.
#include "cos.h"
#include "sim/frames/reference_transform.h"

extern "C" void fct_plain(const int32_t* x, int32_t* y)
{
    sim::frames::transform_steps(ct, x, y);
}
