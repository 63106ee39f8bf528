// Log lines for people on standard error: "YYYY/MM/DD HH:MM:SS message name=value ...".
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnwell {

struct LogField {
  std::string_view name;
  std::string_view value;
};

// The most of one field value a log line quotes.
inline constexpr std::size_t kLoggedValueBytes = 4096;

class Logger {
 public:
  explicit Logger(int fd = 2) : fd_(fd) {}

  // Writes one whole line, prefixed with the local date and time. Field values are written as
  // JSON strings so that a line stays one line whatever the value holds; a value longer than
  // kLoggedValueBytes is cut there (at a character boundary) and followed by how many bytes were
  // left out: `response="{...}" (+16773120 bytes not shown)`.
  void Log(std::string_view message, std::initializer_list<LogField> fields = {}) const;

  // Writes the text and a line feed as it stands, with no date and time.
  void Plain(std::string_view text) const;

 private:
  int fd_;
};

// "YYYY/MM/DD HH:MM:SS " for the current local time.
[[nodiscard]] std::string LogTimePrefix();

// Writes all bytes to the descriptor, retrying after interruptions and waiting while a
// non-blocking descriptor is full. Returns false on failure, with errno set; with a `stop_fd`
// (readable once serving is to stop), a wait for room ends when it becomes readable, with errno
// ECANCELED, so that a reader who stopped reading cannot hold the process.
[[nodiscard]] bool WriteAll(int fd, std::string_view bytes, int stop_fd = -1);

}  // namespace tarnwell
