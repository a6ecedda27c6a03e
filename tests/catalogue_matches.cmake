# Fails when a file of the page's generated contract (the files in EXPECTED, a folder) is not what
# PROGRAM writes now, or when the folder holds a file the program no longer writes: the files are
# generated, so a changed record, operation, step table or message must come with them
# regenerated (./dev catalogue).
#   cmake -DPROGRAM=.../tesk-ipchange -DEXPECTED=.../generated -DSCRATCH=<folder> -P catalogue_matches.cmake
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST) in script mode
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
execute_process(
  COMMAND "${PROGRAM}" catalogue --write "${SCRATCH}"
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tesk-ipchange catalogue failed (${rc}): ${errors}")
endif()
file(GLOB written RELATIVE "${SCRATCH}" "${SCRATCH}/*")
file(GLOB committed RELATIVE "${EXPECTED}" "${EXPECTED}/*")
if(NOT written)
  message(FATAL_ERROR "tesk-ipchange catalogue --write wrote nothing")
endif()
set(problems "")
foreach(name IN LISTS written)
  if(NOT EXISTS "${EXPECTED}/${name}")
    string(APPEND problems "  ${name} is missing\n")
    continue()
  endif()
  file(READ "${SCRATCH}/${name}" printed)
  file(READ "${EXPECTED}/${name}" kept)
  if(NOT printed STREQUAL kept)
    string(APPEND problems "  ${name} differs from what the program writes\n")
  endif()
endforeach()
foreach(name IN LISTS committed)
  if(NOT name IN_LIST written)
    string(APPEND problems "  ${name} is no longer written by the program\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${EXPECTED}:\n${problems}regenerate with ./dev catalogue and commit the folder")
endif()
