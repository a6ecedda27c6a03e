# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix-threads flavour, for
# std::thread). Used by scripts/windows/deps.sh for the libraries and by ./dev windows for the
# program; TESK_WINDOWS_DEPS names the prefix the libraries were built into (deps.sh prefix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESK_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESK_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESK_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TESK_MINGW}-windres)

if(NOT TESK_WINDOWS_DEPS AND DEFINED ENV{TESK_WINDOWS_DEPS_PREFIX})
  set(TESK_WINDOWS_DEPS $ENV{TESK_WINDOWS_DEPS_PREFIX})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESK_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${TESK_MINGW} ${TESK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the Windows libraries' files, never the build machine's.
if(TESK_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${TESK_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# One file to copy: the C and C++ run-times and the threads library linked in, no DLLs beside
# the program but Windows' own. The stack protector's library comes with the same flag.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -fstack-protector-strong")
