/*
 * Builds each log line in full as one string, line feed included, then hands it to the writer in a
 * single call.
 */
#include "util/log.h"

#include <ctime>

#include "platform/platform.h"
#include "util/json.h"

namespace tarnwell {

std::string LogTimePrefix() {
  const std::tm local = platform::LocalTime(std::time(nullptr));
  // The stamp takes 20 characters with a four-digit year, plus the terminating null.
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, length);
}

void Logger::Log(std::string_view message, std::initializer_list<LogField> fields) const {
  std::string line = LogTimePrefix();
  line += message;
  for (const auto& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    std::string_view shown = field.value;
    // Strictly longer, so shown[cut] below starts in range.
    if (shown.size() > kLoggedValueBytes) {
      // Back off to the start of a UTF-8 character, so that the cut splits none.
      std::size_t cut = kLoggedValueBytes;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
      shown = shown.substr(0, cut);
    }
    json::AppendString(line, shown);
    // Counts raw bytes, not escaped ones: 5000 ASCII bytes give "(+904 bytes not shown)".
    if (shown.size() < field.value.size()) {
      line += " (+" + std::to_string(field.value.size() - shown.size()) + " bytes not shown)";
    }
  }
  line += '\n';
  // Calling an empty std::function would throw.
  if (write_) write_(line);
}

void Logger::Plain(std::string_view text) const {
  std::string line(text);
  line += '\n';
  if (write_) write_(line);
}

}  // namespace tarnwell
