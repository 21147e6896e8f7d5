#pragma once

// Sets or removes environment variables for the lifetime of the object and
// puts the previous values back afterwards (tests only).

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace bvtest {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // nullopt removes the variable.
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    return *this;
  }
  ScopedEnv& unset(const std::string& name) { return set(name, std::nullopt); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace bvtest
