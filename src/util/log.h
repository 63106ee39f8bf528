// Log lines for people on standard error: "YYYY/MM/DD HH:MM:SS message name=value ...".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnwell {

struct LogField {
  std::string_view name;
  std::string_view value;
};

class Logger {
 public:
  explicit Logger(int fd = 2) : fd_(fd) {}

  // Writes one whole line, prefixed with the local date and time. Field values are written as
  // JSON strings so that a line stays one line whatever the value holds.
  void Log(std::string_view message, std::initializer_list<LogField> fields = {}) const;

  // Writes the text and a line feed as it stands, with no date and time.
  void Plain(std::string_view text) const;

 private:
  int fd_;
};

// "YYYY/MM/DD HH:MM:SS " for the current local time.
[[nodiscard]] std::string LogTimePrefix();

// Writes all bytes to the descriptor, retrying after interruptions. Returns false on failure,
// with errno set.
[[nodiscard]] bool WriteAll(int fd, std::string_view bytes);

}  // namespace tarnwell
