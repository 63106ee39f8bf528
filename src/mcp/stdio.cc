#include "mcp/stdio.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "util/json.h"
#include "util/system_error.h"

namespace tarnwell::mcp {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A reply line goes out in parts of about this size: a reply of some hundred kilobytes in one
// write, one of megabytes without its escaped text ever being held whole.
constexpr std::size_t kWriteChunk = 128 * 1024;

}  // namespace

bool Cancelled(int cancel_fd) {
  if (cancel_fd < 0) return false;
  pollfd fd{cancel_fd, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

bool WriteReply(int fd, const LineReply& reply, std::string& buffer, int stop_fd) {
  if (!reply.text) return WriteAll(fd, reply.line, stop_fd);
  buffer.clear();
  buffer += reply.line;
  buffer += '"';
  const std::string_view text = *reply.text;
  std::size_t from = 0;
  while (true) {
    from = json::AppendStringPart(buffer, text, from, kWriteChunk);
    if (from == text.size()) break;
    if (!WriteAll(fd, buffer, stop_fd)) return false;
    buffer.clear();
  }
  buffer += '"';
  buffer += reply.tail;
  return WriteAll(fd, buffer, stop_fd);
}

std::optional<Error> ServeStdio(Server& server, const StdioChannels& channels, const Logger& logger,
                                const CallContext& serving) {
  // Progress notifications go out on the same stream, between the lines of replies.
  Notifier notifier = [&channels](std::string_view method, const bj::object& params) {
    std::string line = "{\"jsonrpc\":\"2.0\",\"method\":";
    json::AppendString(line, method);
    line += ",\"params\":";
    json::Append(line, params);
    line += "}\n";
    // A lost notification must not fail the call.
    (void)WriteAll(channels.out_fd, line, channels.cancel_fd);
  };
  // Long calls pause on the stop signal, so a stop cuts their wait short.
  CancellableWait wait = [fd = channels.cancel_fd](std::chrono::milliseconds duration) {
    pollfd stop{fd, POLLIN, 0};
    const int ready = ::poll(&stop, fd >= 0 ? 1 : 0, static_cast<int>(duration.count()));
    return ready > 0 && (stop.revents & POLLIN) != 0;
  };
  const CallContext base =
      CallContext(std::move(notifier), std::move(wait)).WithClientEnv(serving.client_env());

  const auto chunk = std::make_unique<char[]>(kReadChunk);
  std::string buffer;
  std::string out;             // reply lines on their way out
  std::size_t line_start = 0;  // first byte of the line being collected
  std::size_t scanned = 0;     // bytes already searched for a line feed
  bool handled = false;        // a message was handled since the last wait for input
  while (true) {
    // Every complete line already read is handled before reading more.
    while (true) {
      const void* found = std::memchr(buffer.data() + scanned, '\n', buffer.size() - scanned);
      if (found == nullptr) {
        scanned = buffer.size();
        break;
      }
      // A stop that came while the previous message was handled ends serving before the next
      // one, with no log line.
      if (handled && Cancelled(channels.cancel_fd)) return Error(std::string(kContextCanceled));
      const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
      const std::string_view line(buffer.data() + line_start, end - line_start);
      LineReply reply = server.HandleLine(line, base);
      handled = true;
      line_start = scanned = end + 1;
      if (!reply.line.empty() && !WriteReply(channels.out_fd, reply, out, channels.cancel_fd)) {
        // A stop while the reader took nothing ends serving as a stop does.
        if (errno == ECANCELED) return Error(std::string(kContextCanceled));
        std::string text = "write /dev/stdout: " + SystemErrorText(errno);
        if (!reply.to_parse_error) text = "failed to write response: " + text;
        logger.Log("Error handling message: " + text);
        return Error(std::move(text));
      }
    }
    if (line_start > 0) {
      buffer.erase(0, line_start);
      scanned -= line_start;
      line_start = 0;
    }
    if (buffer.capacity() > 4 * kReadChunk && buffer.size() < kReadChunk) buffer.shrink_to_fit();

    if (handled && Cancelled(channels.cancel_fd)) return Error(std::string(kContextCanceled));
    handled = false;
    // Waiting for input, a partial line included: a stop here is logged.
    pollfd fds[2] = {{channels.in_fd, POLLIN, 0}, {channels.cancel_fd, POLLIN, 0}};
    const nfds_t count = channels.cancel_fd >= 0 ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      std::string text = "poll /dev/stdin: " + SystemErrorText(errno);
      logger.Log("Error reading input: " + text);
      return Error(std::move(text));
    }
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
      logger.Log("Error reading input: " + std::string(kContextCanceled));
      return Error(std::string(kContextCanceled));
    }
    const ssize_t got = ::read(channels.in_fd, chunk.get(), kReadChunk);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN) continue;
      std::string text = "read /dev/stdin: " + SystemErrorText(err);
      logger.Log("Error reading input: " + text);
      return Error(std::move(text));
    }
    buffer.append(chunk.get(), static_cast<std::size_t>(got));
    if (got == 0) return std::nullopt;  // end of input; a last line without line feed is dropped
  }
}

}  // namespace tarnwell::mcp
