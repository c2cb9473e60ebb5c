# Runs image-bounds on the image: prints the proven bounds and fails when one is broken.
# cmake -DTOOL=<image-bounds> -DELF=<Korvana.elf> -DSTAMP=<file> [-DKNOWN=<names>] -P image-bounds.cmake
if(NOT EXISTS "${TOOL}")
  message(FATAL_ERROR "image-bounds is not built (${TOOL}); `make firmware` builds it first "
                      "(cmake --build --preset host --target image-bounds)")
endif()
set(args)
foreach(name IN LISTS KNOWN)
  list(APPEND args --known-miss ${name})
endforeach()
execute_process(COMMAND ${TOOL} ${args} ${ELF} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Korvana.elf breaks a bound or its bounds cannot be proven (image-bounds above)")
endif()
file(TOUCH ${STAMP})
