# Precompiled headers for what nearly every unit includes: the standard library's containers and
# threads, fmt and nlohmann-json (and GoogleTest for the tests). Each header
# set is compiled once per build folder; the other targets of the same kind reuse it, since all
# targets of one build share the flags that decide whether GCC may use it. A unit never depends on
# it: every source still includes what it uses, and GCC reads the headers as text where it cannot
# use the compiled form.
#
# On by default only in unoptimised builds (the sanitizer test build), where reading the headers
# is most of a unit's time. In optimised builds most of it goes to code generation, which a
# precompiled header does not shorten, and GCC 12 loses the diagnostic pragmas with which
# libstdc++ silences its own false -Warray-bounds and -Wstringop-overflow warnings when those
# headers come precompiled (GCC bug 64117): under -Werror, std::string's operator+ then fails the
# build.
#
# ./dev compiles through ccache, which takes these as they are once its sloppiness allows for
# precompiled headers (pch_defines, time_macros, include_file_mtime, include_file_ctime).

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(tesk_pch_default ON)
else()
  set(tesk_pch_default OFF)
endif()
option(TESK_PCH "Precompile the headers nearly every unit includes" ${tesk_pch_default})

set(TESK_PCH_BASE
    <algorithm> <atomic> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <thread> <utility> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)

# tesk_pch(FIRST HEADERS header... REUSE target...): FIRST compiles the headers, each target of
# REUSE that compiles sources reuses them.
function(tesk_pch first)
  if(NOT TESK_PCH)
    return()
  endif()
  cmake_parse_arguments(PCH "" "" "HEADERS;REUSE" ${ARGN})
  target_precompile_headers(${first} PRIVATE ${PCH_HEADERS})
  foreach(t ${PCH_REUSE})
    if(TARGET ${t})
      get_target_property(kind ${t} TYPE)
      if(NOT kind STREQUAL "INTERFACE_LIBRARY")
        target_precompile_headers(${t} REUSE_FROM ${first})
      endif()
    endif()
  endforeach()
endfunction()

# The tests' own units compile with light optimisation and line tables only, in half the time of
# the program's -O2 -g; what they test is the libraries, compiled as shipped. Not for Windows,
# whose C library's always-inline printf wrappers need full inlining under _FORTIFY_SOURCE.
function(tesk_light_test_units)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR WIN32)
    return()
  endif()
  foreach(t ${ARGN})
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE -Og $<$<CONFIG:RelWithDebInfo>:-g1>)
    endif()
  endforeach()
endfunction()
