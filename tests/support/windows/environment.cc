#include <windows.h>

#include "support/scoped_env.h"
#include "support/windows/text.h"

namespace tarnwell::testing {

void SetProcessEnv(const std::string& name, const std::optional<std::string>& value) {
  // Not _wputenv_s: the C runtime takes an empty value for a removal.
  const std::wstring wide_value = value ? Wide(*value) : std::wstring();
  ::SetEnvironmentVariableW(Wide(name).c_str(), value ? wide_value.c_str() : nullptr);
}

}  // namespace tarnwell::testing
