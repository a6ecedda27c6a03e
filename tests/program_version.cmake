# Fails unless PROGRAM answers --version with "TESK Public IP Change VERSION" (VERSION being the
# project's, from CMakeLists.txt) and --help with its usage, each with status 0 and without a
# display: both must work where no window can open (a terminal, a package's install test).
#   cmake -DPROGRAM=.../tesk-ipchange-gui -DVERSION=2.2.3 -P program_version.cmake
get_filename_component(name "${PROGRAM}" NAME)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY "${PROGRAM}" --version
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 30)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "TESK Public IP Change ${VERSION}\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "${name} --version: status ${rc}, printed \"${out}\", errors \"${err}\"")
endif()
foreach(switch --help -h)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY "${PROGRAM}" ${switch}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 30)
  string(FIND "${out}" "usage:\n  ${name} " at)
  if(NOT rc EQUAL 0 OR NOT at EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "${name} ${switch}: status ${rc}, printed \"${out}\", errors \"${err}\"")
  endif()
endforeach()
