// Environment variables set or cleared for a scope, restored when the scope ends.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace tarnwell::testing {

// Sets a variable of the process's environment to a UTF-8 value, or removes it (nothing), where
// the server reads it: POSIX's environ; Windows' own environment block, which
// GetEnvironmentVariableW reads (an empty value stays a value, as on POSIX).
void SetProcessEnv(const std::string& name, const std::optional<std::string>& value);

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) SetProcessEnv(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    SetProcessEnv(name, value);
  }
  void Unset(const std::string& name) {
    Save(name);
    SetProcessEnv(name, std::nullopt);
  }

 private:
  void Save(const std::string& name) { saved_.emplace_back(name, platform::GetEnv(name.c_str())); }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarnwell::testing
