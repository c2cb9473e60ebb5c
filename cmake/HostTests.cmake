# The host build's tests: where they find the other builds' outputs, the fixtures that bring
# those outputs up to date before any test reads them, and the list of test groups not built.
enable_testing()

# The one place the host build names the firmware image and the Windows viewer: the outputs
# of the firmware and windows presets of this tree. Set these to test other files.
set(KORVANA_ELF "${CMAKE_SOURCE_DIR}/build/firmware/Korvana.elf" CACHE FILEPATH
    "Firmware image the host tests and korvana-sim use by default")
set(TONVISTA_EXE "${CMAKE_SOURCE_DIR}/build/windows/Tonvista.exe" CACHE FILEPATH
    "Tonvista.exe the Wine tests run; tvprobe.exe is taken from the same folder")

# ctest builds the firmware, windows and fuzz presets first (configuring them when there is no build
# folder yet), so no test reads an old image or viewer; a build that fails fails its test, and
# every test that needs it is reported as not run.
foreach(preset firmware windows fuzz)
  add_test(NAME build.${preset}
           COMMAND ${CMAKE_COMMAND} -DPRESET=${preset} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                   -DBINARY_DIR=${CMAKE_SOURCE_DIR}/build/${preset}
                   -P ${CMAKE_SOURCE_DIR}/cmake/BuildPreset.cmake)
  set_tests_properties(build.${preset} PROPERTIES FIXTURES_SETUP korvana_${preset}_build
                       TIMEOUT 600 LABELS build)
endforeach()

# korvana_firmware_variant(NAME SETTING...): a test fixture korvana_variant_NAME that builds the
# image again in KORVANA_VARIANTS_DIR/NAME with the cache settings given (on the firmware
# build's USB identity), for tests that compare it with the image or load it in its place.
set(KORVANA_VARIANTS_DIR "${CMAKE_BINARY_DIR}/firmware-variants")
function(korvana_firmware_variant name)
  add_test(NAME build.variant.${name}
           COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                   -DBINARY_DIR=${KORVANA_VARIANTS_DIR}/${name}
                   -DFIRMWARE_CACHE=${CMAKE_SOURCE_DIR}/build/firmware/CMakeCache.txt
                   "-DSETTINGS=${ARGN}" -P ${CMAKE_SOURCE_DIR}/cmake/FirmwareVariant.cmake)
  set_tests_properties(build.variant.${name} PROPERTIES FIXTURES_SETUP korvana_variant_${name}
                       FIXTURES_REQUIRED korvana_firmware_build TIMEOUT 600)
endfunction()

# korvana_test_folder(): the first line of every folder of tests. A test's name says where it
# lives: KORVANA_TEST_PREFIX is the folder below tests/ in dots ("sim.usbhost."), and each test of
# the folder carries the folder as its ctest label, so `ctest -L '^sim/usbhost$'` selects exactly
# that folder's tests.
macro(korvana_test_folder)
  file(RELATIVE_PATH korvana_folder "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "." KORVANA_TEST_PREFIX "${korvana_folder}.")
  set_property(DIRECTORY PROPERTY LABELS "${korvana_folder}")
endmacro()

# korvana_discover_tests(TARGET ...): gtest_discover_tests with the folder's name prefix.
function(korvana_discover_tests target)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  get_property(label DIRECTORY PROPERTY LABELS)
  if(NOT label STREQUAL folder)
    message(FATAL_ERROR "tests/${folder}: korvana_test_folder() must come first")
  endif()
  # NO_PRETTY_VALUES: a parameterised case keeps the name its suite gives it, never the bytes of
  # its parameter.
  gtest_discover_tests(${target} TEST_PREFIX "${KORVANA_TEST_PREFIX}" NO_PRETTY_VALUES ${ARGN})
endfunction()

# For korvana_discover_tests(... PROPERTIES ${KORVANA_NEEDS_IMAGE}) of suites that load the image.
set(KORVANA_NEEDS_IMAGE FIXTURES_REQUIRED korvana_firmware_build)

# korvana_tests_need(KIND TEST...): the tests read the output of the build KIND (firmware,
# windows or fuzz), which ctest brings up to date before them.
function(korvana_tests_need kind)
  foreach(test IN LISTS ARGN)
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED korvana_${kind}_build)
  endforeach()
endfunction()

# korvana_test_group_not_built(GROUP REASON): a group of tests left out because a tool is
# missing. Listed at the end of the configure; with CI set it fails the configure, since CI
# installs every package.
function(korvana_test_group_not_built group reason)
  set_property(GLOBAL APPEND PROPERTY KORVANA_GROUPS_NOT_BUILT "${group}: ${reason}")
endfunction()

# korvana_find_test_tool(VAR PROGRAM GROUP LIST): finds PROGRAM (into the cache variable VAR);
# when it is missing, the GROUP of tests that needs it is reported not built, naming the list of
# tools/packages that installs it. The folder then leaves that group out (if(NOT VAR)).
function(korvana_find_test_tool var program group list)
  find_program(${var} ${program})
  if(NOT ${var})
    korvana_test_group_not_built("${group}" "no ${program} (tools/packages/${list})")
  endif()
endfunction()

function(korvana_report_test_groups)
  get_property(groups GLOBAL PROPERTY KORVANA_GROUPS_NOT_BUILT)
  if(NOT groups)
    return()
  endif()
  list(JOIN groups "\n  " lines)
  if(DEFINED ENV{CI} AND NOT "$ENV{CI}" MATCHES "^(|0|false)$")
    message(FATAL_ERROR "Test groups not built (CI is set, and CI installs every package):\n  ${lines}")
  endif()
  message(WARNING "Test groups not built:\n  ${lines}")
endfunction()
