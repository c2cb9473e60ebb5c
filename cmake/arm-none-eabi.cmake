# Cross toolchain for the Cortex-M0 (Debian's gcc-arm-none-eabi with newlib).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

# Stop before the languages are enabled: a configure that runs on without the compiler caches
# empty flags that a later configure, once it is installed, would keep.
find_program(KORVANA_CROSS_GCC arm-none-eabi-gcc)
if(NOT KORVANA_CROSS_GCC)
  message(FATAL_ERROR "arm-none-eabi-gcc not found: install the packages in tools/packages/firmware.txt")
endif()
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy")
set(CMAKE_OBJDUMP arm-none-eabi-objdump CACHE FILEPATH "objdump")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "size")

# Try-compiles cannot link a bare-metal program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

include(${CMAKE_CURRENT_LIST_DIR}/CortexM0.cmake)
list(JOIN KORVANA_M0_CPU_FLAGS " " KORVANA_CPU_FLAGS)
set(CMAKE_C_FLAGS_INIT "${KORVANA_CPU_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${KORVANA_CPU_FLAGS} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "${KORVANA_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${KORVANA_CPU_FLAGS} -nostartfiles --specs=nano.specs -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
