# The one place for Cortex-M0 code generation. The cross toolchain file, the firmware targets and
# the small images the host build makes with the cross compiler (the planted test programs, the
# transform's images) take their flags from here.
set(KORVANA_M0_CPU_FLAGS -mcpu=cortex-m0 -mthumb -mfloat-abi=soft)
# How the firmware compiles code: size first (a frame's cycles depend on it), no exceptions,
# RTTI, guarded statics or FPU, every function and object in a section of its own.
set(KORVANA_M0_CODE_FLAGS -Os ${KORVANA_M0_CPU_FLAGS} -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -ffunction-sections -fdata-sections -fno-common)

# The firmware's source folders, grouped as its tests are; its units include each other's
# headers by name.
set(KORVANA_FIRMWARE_INCLUDES ${CMAKE_SOURCE_DIR}/firmware/src/fct ${CMAKE_SOURCE_DIR}/firmware/src/platform
    ${CMAKE_SOURCE_DIR}/firmware/src/usb)
list(TRANSFORM KORVANA_FIRMWARE_INCLUDES PREPEND -I OUTPUT_VARIABLE KORVANA_FIRMWARE_INCLUDE_FLAGS)
