#include "util/log.h"

#include <poll.h>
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

bool WriteAll(int fd, std::string_view bytes, int stop_fd) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, stop_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return false;
      if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
        errno = ECANCELED;
        return false;
      }
      continue;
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
    std::string_view shown = field.value;
    if (shown.size() > kLoggedValueBytes) {
      // Back off to the start of a UTF-8 character, so that the cut splits none.
      std::size_t cut = kLoggedValueBytes;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
      shown = shown.substr(0, cut);
    }
    json::AppendString(line, shown);
    if (shown.size() < field.value.size()) {
      line += " (+" + std::to_string(field.value.size() - shown.size()) + " bytes not shown)";
    }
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
