// Environment variables set for a test's scope, for the tests of every program. POSIX calls (the
// Windows unit build maps them, see unit/support/posix_env_win32.h).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tesk::testing {

// Remembers an environment variable and puts it back as it was (or removes it again) when the
// object goes. It may be set or removed at construction, and any number of times in between.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
  }
  // Sets the variable (or removes it, for no value).
  EnvGuard(const char* name, std::optional<std::string> value) : EnvGuard(name) {
    if (value) {
      set(*value);
    } else {
      unset();
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const char* value) { ::setenv(name_, value, 1); }
  void set(const std::string& value) { set(value.c_str()); }
  // A path goes in as the system's own characters (wide on Windows), so none is lost to the
  // code page.
  void set(const std::filesystem::path& value) { ::setenv(name_, value.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tesk::testing
