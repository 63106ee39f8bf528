// The floor for the pipe: a trivial program that answers each input line with a fixed short
// line, the way a server answers a request. Used for cold start and pipe round trips.
#include <unistd.h>

#include <cstring>

int main() {
  static char buffer[1 << 16];
  static const char kReply[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
  std::size_t pending_lines = 0;
  while (true) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; ++i) pending_lines += buffer[i] == '\n';
    for (; pending_lines > 0; --pending_lines) {
      if (::write(1, kReply, sizeof kReply - 1) < 0) return 0;
    }
  }
}
