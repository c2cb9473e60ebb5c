# cmake -DSOURCE_DIR=DIR -DBINARY_DIR=DIR -DFIRMWARE_CACHE=FILE [-DSETTINGS=A=1;B=2] -P FirmwareVariant.cmake
# Builds the image once more in BINARY_DIR with SETTINGS on top of the USB identity the
# firmware build (its CMakeCache.txt) uses, for tests that compare two images.
set(ids)
if(EXISTS ${FIRMWARE_CACHE})
  file(STRINGS ${FIRMWARE_CACHE} lines REGEX "^USB_(VENDOR|PROD)_ID:")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^([A-Z_]+):[A-Z]+=(.*)$" "-D\\1=\\2" setting "${line}")
    list(APPEND ids ${setting})
  endforeach()
endif()
set(extra)
foreach(s IN LISTS SETTINGS)
  list(APPEND extra -D${s})
endforeach()
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} --log-level=NOTICE
                  -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/arm-none-eabi.cmake
                  -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVANA_WERROR=ON ${ids} ${extra}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot configure the image in ${BINARY_DIR}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} -j ${jobs} --target Korvana
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the image in ${BINARY_DIR} did not build")
endif()
