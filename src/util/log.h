// Log lines for people on standard error: "YYYY/MM/DD HH:MM:SS message name=value ...".
#pragma once

#include <cstddef>
#include <functional>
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
  // Where whole lines go; a line that cannot be written is lost, never a reason to stop serving.
  using LineWriter = std::function<void(std::string_view line)>;

  // With no writer, lines go nowhere.
  explicit Logger(LineWriter write = {}) : write_(std::move(write)) {}

  // Writes one whole line, prefixed with the local date and time. Field values are written as
  // JSON strings so that a line stays one line whatever the value holds; a value longer than
  // kLoggedValueBytes is cut there (at a character boundary) and followed by how many bytes were
  // left out: `response="{...}" (+16773120 bytes not shown)`.
  void Log(std::string_view message, std::initializer_list<LogField> fields = {}) const;

  // Writes the text and a line feed as it stands, with no date and time.
  void Plain(std::string_view text) const;

 private:
  LineWriter write_;
};

// "YYYY/MM/DD HH:MM:SS " for the current local time.
[[nodiscard]] std::string LogTimePrefix();

}  // namespace tarnwell
