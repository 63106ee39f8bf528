// The floor for the pipe: a trivial program that answers each input line with one line, the way a
// server answers a request. Used for cold start and pipe round trips. With an argument, each reply
// line is padded to that many bytes (line feed included), to move a large reply's bytes.
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  static char buffer[1 << 16];
  std::string reply = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
  if (argc > 1) {
    const std::size_t size = std::strtoull(argv[1], nullptr, 10);
    const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"";
    const std::string tail = "\"}\n";
    if (size > head.size() + tail.size()) {
      reply = head + std::string(size - head.size() - tail.size(), 'x') + tail;
    }
  }
  std::size_t pending_lines = 0;
  while (true) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; ++i) pending_lines += buffer[i] == '\n';
    for (; pending_lines > 0; --pending_lines) {
      std::size_t done = 0;
      while (done < reply.size()) {
        const ssize_t written = ::write(1, reply.data() + done, reply.size() - done);
        if (written <= 0) return 0;
        done += static_cast<std::size_t>(written);
      }
    }
  }
}
