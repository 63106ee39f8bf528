#include "mcp/stdio.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "util/json.h"

namespace tarnwell::mcp {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A reply line goes out in parts of about this size: a reply of some hundred kilobytes in one
// write, one of megabytes without its escaped text ever being held whole.
constexpr std::size_t kWriteChunk = 128 * 1024;
// While a call runs, input is read only as long as the lines that wait their turn and the line
// being collected take less than this: a client that writes without pause during a long wait
// cannot fill the memory. Reading goes on once the call ended, so a longer line is served then,
// as a line of any length is.
constexpr std::size_t kMostWaitingBytes = 4 << 20;

}  // namespace

Status WriteReply(const ReplyWriter& write, const LineReply& reply, std::string& buffer) {
  if (!reply.text) return write(reply.line);
  buffer.clear();
  buffer += reply.line;
  buffer += '"';
  const std::string_view text = *reply.text;
  std::size_t from = 0;
  while (true) {
    from = json::AppendStringPart(buffer, text, from, kWriteChunk);
    if (from == text.size()) break;
    if (auto written = write(buffer); !written) return written;
    buffer.clear();
  }
  buffer += '"';
  buffer += reply.tail;
  if (reply.structured) {
    json::TextWriter structured(text);
    while (!structured.AppendPart(buffer, kWriteChunk)) {
      if (auto written = write(buffer); !written) return written;
      buffer.clear();
    }
    buffer += reply.end;
  }
  return write(buffer);
}

namespace {

// Standard input cut into lines. The bytes after the last line feed wait for the rest of their
// line; a line may be of any length.
class LineInput {
 public:
  explicit LineInput(const platform::StopSignal* stop)
      : stop_(stop), chunk_(std::make_unique<char[]>(kReadChunk)) {}

  // The next complete line, without its line feed; nothing when none has been read.
  std::optional<std::string> Take() {
    const void* found = std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_);
    if (found == nullptr) {
      scanned_ = buffer_.size();
      return std::nullopt;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
    std::string line = buffer_.substr(line_start_, end - line_start_);
    line_start_ = scanned_ = end + 1;
    return line;
  }

  // Reads what comes next, waiting for it up to `wait` (without: until input comes, ends or
  // fails, or the stop). The end of input and a read failure are kept: each read after them gives
  // them again.
  platform::InputRead Read(std::optional<std::chrono::milliseconds> wait = std::nullopt) {
    if (closed_) return *closed_;
    if (line_start_ > 0) {
      buffer_.erase(0, line_start_);
      scanned_ -= line_start_;
      line_start_ = 0;
    }
    if (buffer_.capacity() > 4 * kReadChunk && buffer_.size() < kReadChunk) {
      buffer_.shrink_to_fit();
    }
    platform::InputRead got = platform::ReadInput({chunk_.get(), kReadChunk}, stop_, wait);
    if (got.status == platform::InputRead::Status::kData) buffer_.append(chunk_.get(), got.size);
    if (got.status == platform::InputRead::Status::kEnd ||
        got.status == platform::InputRead::Status::kFailed) {
      closed_ = got;
    }
    return got;
  }

  // Whether more input may come.
  [[nodiscard]] bool open() const { return !closed_; }
  // Whether the input ended (rather than failed).
  [[nodiscard]] bool ended() const {
    return closed_ && closed_->status == platform::InputRead::Status::kEnd;
  }
  // The bytes read but not taken as lines yet: the line being collected, once every complete
  // line was taken.
  [[nodiscard]] std::size_t pending() const { return buffer_.size() - line_start_; }

 private:
  const platform::StopSignal* stop_;
  std::unique_ptr<char[]> chunk_;
  std::string buffer_;
  std::size_t line_start_ = 0;  // first byte of the line being collected
  std::size_t scanned_ = 0;     // bytes already searched for a line feed
  std::optional<platform::InputRead> closed_;
};

// The serving loop, and what it does for a call that is running.
class Loop {
 public:
  Loop(Server& server, const platform::StopSignal* stop, const Logger& logger, BufferPool* buffers)
      : server_(server), stop_(stop), logger_(logger), buffers_(buffers), input_(stop) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  [[nodiscard]] Status Run(const CallContext& serving);

 private:
  [[nodiscard]] bool Stopped() const { return stop_ != nullptr && stop_->Requested(); }
  // Writes a reply, if there is one; the error that ends serving when it cannot be written,
  // after the log line that the failure calls for.
  [[nodiscard]] Status Send(const LineReply& reply);
  // What a running call does while it pauses for up to `duration`: lines that came meanwhile are
  // looked at as they come. A ping is answered at once, a cancellation of a request that waits
  // drops it; any other line waits its turn after the call. True as soon as the call is to end:
  // the client cancelled it, serving is being stopped, the input ended or a reply could not be
  // written. While kMostWaitingBytes wait, nothing more is read until the call ends: a ping or a
  // cancellation behind them waits too.
  bool BetweenTimes(std::chrono::milliseconds duration);

  Server& server_;
  const platform::StopSignal* stop_;
  const Logger& logger_;
  BufferPool* buffers_;  // where the texts of replies written go, when given
  // Replies go to standard output; a stop ends a write its reader does not take.
  const ReplyWriter write_ = [this](std::string_view bytes) {
    return platform::WriteAll(platform::Stream::kOutput, bytes, stop_);
  };
  LineInput input_;
  std::string out_;             // reply lines on their way out
  Status replied_;  // a reply that could not be written while a call ran: why serving ends
  // The input ended while a call ran: the client is gone, so neither that call's reply nor the
  // lines that waited are of use to anyone.
  bool input_ended_ = false;
};

Status Loop::Send(const LineReply& reply) {
  if (reply.line.empty()) return {};
  const auto written = WriteReply(write_, reply, out_);
  if (written) return {};
  // A stop while the reader took nothing ends serving as a stop does.
  if (written.error().kind == Error::Kind::kStopped) return Fail(std::string(kContextCanceled));
  std::string text = "write /dev/stdout: " + written.error().text;
  if (!reply.to_parse_error) text = "failed to write response: " + text;
  logger_.Log("Error handling message: " + text);
  return Fail(std::move(text));
}

bool Loop::BetweenTimes(std::chrono::milliseconds duration) {
  // A call that waits minutes for a job need not hold the buffers of the replies before it.
  if (buffers_ != nullptr) (void)buffers_->ReleaseIfIdle();
  const auto deadline = std::chrono::steady_clock::now() + duration;
  bool last_look = false;
  while (true) {
    while (auto line = input_.Take()) {
      const std::optional<LineReply> now = server_.HandleDuringCall(std::move(*line));
      if (!now) continue;
      if (auto sent = Send(*now); !sent) {
        replied_ = std::move(sent);
        return true;
      }
    }
    if (server_.call_cancelled() || Stopped()) return true;
    if (input_.ended()) {
      input_ended_ = true;
      return true;
    }
    // Once the time is up, input is looked at once more: a client that writes without pause
    // cannot hold the call up.
    if (last_look) return false;
    const auto left = std::max(
        std::chrono::milliseconds(0),
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    last_look = left.count() == 0;
    if (!input_.open() || server_.waiting_bytes() + input_.pending() >= kMostWaitingBytes) {
      // Nothing more can come in, or is read now: only a stop ends the pause early.
      if (stop_ != nullptr) return stop_->Wait(left);
      std::this_thread::sleep_for(left);
      return false;
    }
    const platform::InputRead got = input_.Read(left);
    if (got.status == platform::InputRead::Status::kStopped) return true;
    if (got.status == platform::InputRead::Status::kTimedOut) return false;
    // Data, the end or a failure: looked at above.
  }
}

Status Loop::Run(const CallContext& serving) {
  // Progress notifications go out on the same stream, between the lines of replies.
  Notifier notifier = [this](std::string_view method, const bj::object& params) {
    std::string line = "{\"jsonrpc\":\"2.0\",\"method\":";
    json::AppendString(line, method);
    line += ",\"params\":";
    json::Append(line, params);
    line += "}\n";
    (void)write_(line);  // a lost notification must not fail the call
  };
  // Long calls pause on the stop signal, so a stop cuts their wait short; where the server serves
  // during calls, they pause on input as well.
  CancellableWait wait;
  if (server_.serves_during_calls()) {
    wait = [this](std::chrono::milliseconds duration) { return BetweenTimes(duration); };
  } else if (stop_ != nullptr) {
    wait = [stop = stop_](std::chrono::milliseconds duration) { return stop->Wait(duration); };
  }
  const CallContext base =
      CallContext(std::move(notifier), std::move(wait)).WithClientEnv(serving.client_env());

  bool handled = false;  // a message was handled since the last wait for input
  while (true) {
    // Lines that waited for a call come first, then every complete line already read, before
    // reading more.
    std::optional<std::string> line = server_.TakeWaiting();
    if (!line) line = input_.Take();
    if (line) {
      // A stop that came while the previous message was handled ends serving before the next
      // one, with no log line.
      if (handled && Stopped()) return Fail(std::string(kContextCanceled));
      LineReply reply = server_.HandleLine(*line, base);
      handled = true;
      if (!replied_) return replied_;
      // Ends as the end of input between calls does: no log line.
      if (input_ended_) return {};
      if (auto sent = Send(reply); !sent) return sent;
      if (buffers_ != nullptr && reply.text) buffers_->Give(std::move(*reply.text));
      continue;
    }

    if (handled && Stopped()) return Fail(std::string(kContextCanceled));
    handled = false;
    // Waiting for input, a partial line included: a stop here is logged. While buffers are kept,
    // the wait is cut at the time they are due to be given back.
    const platform::InputRead got =
        input_.Read(buffers_ != nullptr ? buffers_->UntilIdle() : std::nullopt);
    switch (got.status) {
      case platform::InputRead::Status::kData:
        break;
      case platform::InputRead::Status::kTimedOut:  // asked for only while buffers are kept
        if (buffers_ != nullptr) (void)buffers_->ReleaseIfIdle();
        break;
      case platform::InputRead::Status::kEnd:
        return {};  // a last line without line feed is dropped
      case platform::InputRead::Status::kStopped:
        logger_.Log("Error reading input: " + std::string(kContextCanceled));
        return Fail(std::string(kContextCanceled));
      case platform::InputRead::Status::kFailed: {
        std::string text = got.call + " /dev/stdin: " + got.error;
        logger_.Log("Error reading input: " + text);
        return Fail(std::move(text));
      }
    }
  }
}

}  // namespace

Status ServeStdio(Server& server, const platform::StopSignal* stop, const Logger& logger,
                  const CallContext& serving, BufferPool* buffers) {
  Loop loop(server, stop, logger, buffers);
  return loop.Run(serving);
}

}  // namespace tarnwell::mcp
