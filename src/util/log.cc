#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "util/json.h"

namespace tarnwell {

std::string LogTimePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, length);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void Logger::Log(std::string_view message, std::initializer_list<LogField> fields) const {
  std::string line = LogTimePrefix();
  line += message;
  for (const auto& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    json::AppendString(line, field.value);
  }
  line += '\n';
  (void)WriteAll(fd_, line);  // a lost log line must not stop serving
}

void Logger::Plain(std::string_view text) const {
  std::string line(text);
  line += '\n';
  (void)WriteAll(fd_, line);
}

}  // namespace tarnwell
