# The one place for Cortex-M0 code generation. The cross toolchain file, the firmware targets and
# the small images the host build makes with the cross compiler (the planted test programs, the
# transform's images) take their flags from here.
set(KORVANA_M0_CPU_FLAGS -mcpu=cortex-m0 -mthumb -mfloat-abi=soft)
# How the firmware compiles code: size first (a frame's cycles depend on it), no exceptions,
# RTTI, guarded statics or FPU, every function and object in a section of its own.
set(KORVANA_M0_CODE_FLAGS -Os ${KORVANA_M0_CPU_FLAGS} -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -ffunction-sections -fdata-sections -fno-common)
