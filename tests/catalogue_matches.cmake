# Fails when the page's copy of the step catalogue and of the message table (EXPECTED) is not what
# PROGRAM prints now: the copy is generated, so a changed step table or message must come with a
# regenerated file.
#   cmake -DPROGRAM=.../tesk-ipchange -DEXPECTED=.../catalogue.json -P catalogue_matches.cmake
execute_process(
  COMMAND "${PROGRAM}" catalogue
  OUTPUT_VARIABLE printed
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tesk-ipchange catalogue failed (${rc}): ${errors}")
endif()
if(NOT EXISTS "${EXPECTED}")
  message(FATAL_ERROR "${EXPECTED} is missing: generate it with ./dev catalogue and commit it")
endif()
file(READ "${EXPECTED}" committed)
if(NOT printed STREQUAL committed)
  message(FATAL_ERROR "${EXPECTED} differs from what `tesk-ipchange catalogue` prints: "
                      "regenerate it with ./dev catalogue and commit it")
endif()
