#include "mcp/stdio.h"

#include <cstring>
#include <memory>
#include <string>

#include "util/json.h"

namespace tarnwell::mcp {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A reply line goes out in parts of about this size: a reply of some hundred kilobytes in one
// write, one of megabytes without its escaped text ever being held whole.
constexpr std::size_t kWriteChunk = 128 * 1024;

}  // namespace

std::optional<Error> WriteReply(const ReplyWriter& write, const LineReply& reply,
                                std::string& buffer) {
  if (!reply.text) return write(reply.line);
  buffer.clear();
  buffer += reply.line;
  buffer += '"';
  const std::string_view text = *reply.text;
  std::size_t from = 0;
  while (true) {
    from = json::AppendStringPart(buffer, text, from, kWriteChunk);
    if (from == text.size()) break;
    if (auto failed = write(buffer)) return failed;
    buffer.clear();
  }
  buffer += '"';
  buffer += reply.tail;
  return write(buffer);
}

std::optional<Error> ServeStdio(Server& server, const platform::StopSignal* stop,
                                const Logger& logger, const CallContext& serving) {
  // Replies go to standard output; a stop ends a write its reader does not take.
  const ReplyWriter write = [stop](std::string_view bytes) {
    return platform::WriteAll(platform::Stream::kOutput, bytes, stop);
  };
  // Progress notifications go out on the same stream, between the lines of replies.
  Notifier notifier = [&write](std::string_view method, const bj::object& params) {
    std::string line = "{\"jsonrpc\":\"2.0\",\"method\":";
    json::AppendString(line, method);
    line += ",\"params\":";
    json::Append(line, params);
    line += "}\n";
    (void)write(line);  // a lost notification must not fail the call
  };
  // Long calls pause on the stop signal, so a stop cuts their wait short.
  CancellableWait wait;
  if (stop != nullptr) {
    wait = [stop](std::chrono::milliseconds duration) { return stop->Wait(duration); };
  }
  const auto stopped = [stop] { return stop != nullptr && stop->Requested(); };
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
      if (handled && stopped()) return Error(std::string(kContextCanceled));
      const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
      const std::string_view line(buffer.data() + line_start, end - line_start);
      LineReply reply = server.HandleLine(line, base);
      handled = true;
      line_start = scanned = end + 1;
      if (reply.line.empty()) continue;
      if (auto failed = WriteReply(write, reply, out)) {
        // A stop while the reader took nothing ends serving as a stop does.
        if (failed->kind == Error::Kind::kStopped) return Error(std::string(kContextCanceled));
        std::string text = "write /dev/stdout: " + failed->text;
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

    if (handled && stopped()) return Error(std::string(kContextCanceled));
    handled = false;
    // Waiting for input, a partial line included: a stop here is logged.
    const platform::InputRead got = platform::ReadInput({chunk.get(), kReadChunk}, stop);
    switch (got.status) {
      case platform::InputRead::Status::kData:
        buffer.append(chunk.get(), got.size);
        break;
      case platform::InputRead::Status::kTimedOut:  // not asked for: no time limit was given
        break;
      case platform::InputRead::Status::kEnd:
        return std::nullopt;  // a last line without line feed is dropped
      case platform::InputRead::Status::kStopped:
        logger.Log("Error reading input: " + std::string(kContextCanceled));
        return Error(std::string(kContextCanceled));
      case platform::InputRead::Status::kFailed: {
        std::string text = got.call + " /dev/stdin: " + got.error;
        logger.Log("Error reading input: " + text);
        return Error(std::move(text));
      }
    }
  }
}

}  // namespace tarnwell::mcp
