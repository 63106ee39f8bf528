/*
 * Sets a variable, replacing an earlier value, or removes it for nullopt; an empty string stays a
 * value.
 */
#include <cstdlib>

#include "support/scoped_env.h"

namespace tarnwell::testing {

void SetProcessEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace tarnwell::testing
