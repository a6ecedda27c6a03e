// The few C library calls the unit tests use to arrange their environment and scratch folders
// that Windows' C run-time names differently: given to every unit test file of the Windows build
// (-include), so the tests themselves stay one text for both systems.
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && ::getenv(name) != nullptr) return 0;
  return ::_putenv_s(name, value) == 0 ? 0 : -1;
}

// A path's c_str() is a wide text on Windows; its variable is set as such, so nothing is lost to
// the code page.
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
  if (!overwrite && ::getenv(name) != nullptr) return 0;
  wchar_t wide[256];
  size_t n = 0;
  for (; name[n] != '\0' && n + 1 < sizeof wide / sizeof wide[0]; ++n) wide[n] = name[n];
  wide[n] = L'\0';
  return ::_wputenv_s(wide, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return ::_putenv_s(name, "") == 0 ? 0 : -1; }

// Fills in the trailing XXXXXX and creates the folder, as POSIX mkdtemp does.
inline char* mkdtemp(char* tmpl) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::_mktemp_s(tmpl, ::strlen(tmpl) + 1) != 0) return nullptr;
    if (::_mkdir(tmpl) == 0) return tmpl;
    if (errno != EEXIST) return nullptr;
    // _mktemp_s used up the pattern: put the X's back for another try.
    for (size_t i = ::strlen(tmpl) - 6; tmpl[i] != '\0'; ++i) tmpl[i] = 'X';
  }
  return nullptr;
}
#endif
