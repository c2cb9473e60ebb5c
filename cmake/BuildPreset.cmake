# cmake -DPRESET=NAME -DSOURCE_DIR=DIR -DBINARY_DIR=DIR -P BuildPreset.cmake
# Builds a preset of the tree, configuring it first when it has no build folder yet.
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
if(NOT EXISTS ${BINARY_DIR}/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} --preset ${PRESET} --log-level=NOTICE
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot configure the ${PRESET} build (cmake --preset ${PRESET})")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build --preset ${PRESET} -j ${jobs}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the ${PRESET} build failed (cmake --build --preset ${PRESET})")
endif()
