# Cross toolchain for Tonvista (Debian's mingw-w64, 64-bit Windows). Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# Stop before the languages are enabled: a configure that runs on without the compiler caches
# empty flags that a later configure, once it is installed, would keep.
find_program(KORVANA_CROSS_GCC x86_64-w64-mingw32-gcc)
if(NOT KORVANA_CROSS_GCC)
  message(FATAL_ERROR "x86_64-w64-mingw32-gcc not found: install the packages in tools/packages/viewer.txt")
endif()
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

find_program(KORVANA_WINE wine)
if(KORVANA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVANA_WINE})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
