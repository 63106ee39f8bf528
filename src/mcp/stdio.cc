#include "mcp/stdio.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/session.h"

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

// Where replies and notifications go: standard output, one writer at a time, so that lines of
// calls that run at once never interleave.
class Output {
 public:
  Output(const platform::StopSignal* stop, const Logger& logger, BufferPool* buffers)
      : stop_(stop), logger_(logger), buffers_(buffers) {}

  // Writes a reply, if there is one; the error that ends serving when it cannot be written,
  // after the log line that the failure calls for. A reply's text, once written, goes back to
  // the pool for the next large reply.
  [[nodiscard]] Status Send(LineReply reply, std::string& buffer) {
    if (reply.line.empty()) return {};
    const std::lock_guard lock(mutex_);
    const auto written = WriteReply(write_, reply, buffer);
    if (buffers_ != nullptr && reply.text) buffers_->Give(std::move(*reply.text));
    if (written) return {};
    // A stop while the reader took nothing ends serving as a stop does.
    if (written.error().kind == Error::Kind::kStopped) return Fail(std::string(kContextCanceled));
    std::string text = "write /dev/stdout: " + written.error().text;
    if (!reply.to_parse_error) text = "failed to write response: " + text;
    logger_.Log("Error handling message: " + text);
    return Fail(std::move(text));
  }

  // Progress notifications go out on the same stream, between the lines of replies.
  [[nodiscard]] Notifier notifier() {
    return [this](std::string_view method, const bj::object& params) {
      std::string line = "{\"jsonrpc\":\"2.0\",\"method\":";
      json::AppendString(line, method);
      line += ",\"params\":";
      json::Append(line, params);
      line += "}\n";
      const std::lock_guard lock(mutex_);
      (void)write_(line);  // a lost notification must not fail the call
    };
  }

  // A request to the client goes out on the same stream, between the lines of replies.
  [[nodiscard]] Status SendLine(std::string_view line) {
    const std::lock_guard lock(mutex_);
    return write_(line);
  }

  // While kept buffers are due to be given back, how long a wait for input may last before
  // they are; nothing when none are kept.
  [[nodiscard]] std::optional<std::chrono::milliseconds> UntilIdle() const {
    if (buffers_ == nullptr) return std::nullopt;
    return buffers_->UntilIdle();
  }
  // Gives the kept buffers back once they went unused for BufferPool::kIdle.
  void ReleaseIfIdle() const {
    if (buffers_ != nullptr) (void)buffers_->ReleaseIfIdle();
  }

 private:
  const platform::StopSignal* stop_;
  const Logger& logger_;
  BufferPool* buffers_;
  std::mutex mutex_;
  // A stop ends a write its reader does not take.
  const ReplyWriter write_ = [this](std::string_view bytes) {
    return platform::WriteAll(platform::Stream::kOutput, bytes, stop_);
  };
};

// What serving ends with when a read of the input gave no data, after the log line the
// lifecycle calls for; nothing for data.
std::optional<Status> EndOfReading(const platform::InputRead& got, const Logger& logger,
                                   bool log_stop) {
  switch (got.status) {
    case platform::InputRead::Status::kData:
    case platform::InputRead::Status::kTimedOut:
      return std::nullopt;
    case platform::InputRead::Status::kEnd:
      return Status();  // a last line without line feed is dropped
    case platform::InputRead::Status::kStopped:
      if (log_stop) logger.Log("Error reading input: " + std::string(kContextCanceled));
      return Fail(std::string(kContextCanceled));
    case platform::InputRead::Status::kFailed:
      break;
  }
  std::string text = got.call + " /dev/stdin: " + got.error;
  logger.Log("Error reading input: " + text);
  return Fail(std::move(text));
}

// Messages strictly one after another: a tool call runs to its end and its reply is written
// before the next line is read. Long calls pause on the stop signal, so a stop cuts their waits
// short.
Status ServeInTurn(Session& session, const platform::StopSignal* stop, const Logger& logger,
                   BufferPool* buffers) {
  Output output(stop, logger, buffers);
  CancellableWait wait;
  if (stop != nullptr) {
    wait = [stop](std::chrono::milliseconds duration) { return stop->Wait(duration); };
  }
  const CallContext base(output.notifier(), std::move(wait));
  const auto stopped = [stop] { return stop != nullptr && stop->Requested(); };
  LineInput input(stop);
  std::string buffer;
  bool handled = false;  // a message was handled since the last wait for input
  while (true) {
    if (std::optional<std::string> line = input.Take()) {
      // A stop that came while the previous message was handled ends serving before the next
      // one, with no log line.
      if (handled && stopped()) return Fail(std::string(kContextCanceled));
      LineReply reply = session.HandleLine(*line, base);
      handled = true;
      if (auto sent = output.Send(std::move(reply), buffer); !sent) return sent;
      continue;
    }
    if (handled && stopped()) return Fail(std::string(kContextCanceled));
    handled = false;
    // Waiting for input, a partial line included: a stop here is logged. While buffers are kept,
    // the wait is cut at the time they are due to be given back.
    const platform::InputRead got = input.Read(output.UntilIdle());
    if (got.status == platform::InputRead::Status::kTimedOut) output.ReleaseIfIdle();
    if (auto ended = EndOfReading(got, logger, /*log_stop=*/true)) return *ended;
  }
}

// Tool calls at once, up to a bound, each on a worker thread and answered when it ends; every
// other message is answered as it comes. Calls past the bound wait their turn in the order they
// came, and a cancellation of one drops it.
class ServeAtOnce {
 public:
  ServeAtOnce(Session& session, std::size_t bound, const platform::StopSignal* stop,
              const Logger& logger, BufferPool* buffers)
      : session_(session), bound_(std::max<std::size_t>(bound, 1)), stop_(stop), logger_(logger),
        output_(stop, logger, buffers), base_(output_.notifier(), {}), input_(stop) {
    // Requests to the client are answered through the lines read while calls run.
    session_.SendRequestsWith([this](std::string_view line) { return output_.SendLine(line); });
  }
  ServeAtOnce(const ServeAtOnce&) = delete;
  ServeAtOnce& operator=(const ServeAtOnce&) = delete;
  ~ServeAtOnce() { Finish(/*answered=*/false); }

  [[nodiscard]] Status Run();

 private:
  // A worker: runs waiting calls until serving ends.
  void Work();
  // Ends serving: calls that wait are dropped, those that run are told to end (`answered`:
  // with their replies) and finish.
  void Finish(bool answered);
  // Whether calls are in flight.
  [[nodiscard]] bool Busy() {
    const std::lock_guard lock(mutex_);
    return busy_ > 0 || !waiting_.empty();
  }

  Session& session_;
  const std::size_t bound_;
  const platform::StopSignal* stop_;
  const Logger& logger_;
  Output output_;
  const CallContext base_;
  LineInput input_;
  std::string buffer_;  // the reading thread's replies on their way out

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Session::Pending>> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::size_t busy_ = 0;  // workers running a call
  bool ending_ = false;
  Status replied_;  // a call's reply that could not be written: why serving ends
  std::vector<std::thread> workers_;
};

// What a waiting call costs beside its line: its entry and its parsed request.
constexpr std::size_t kWaitingEntryCost = 64;

void ServeAtOnce::Work() {
  std::string buffer;
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    std::unique_ptr<Session::Pending> call = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= call->bytes() + kWaitingEntryCost;
    ++busy_;
    lock.unlock();
    changed_.notify_all();
    LineReply reply = session_.Run(*call, base_);
    call.reset();
    // Free before the reply goes out: the next call of a client that waits for each reply then
    // finds this worker, rather than a new one (whose memory would be kept apart from this one's).
    lock.lock();
    --busy_;
    lock.unlock();
    Status sent = output_.Send(std::move(reply), buffer);
    lock.lock();
    if (!sent && replied_) {
      replied_ = std::move(sent);
      session_.InterruptAll(/*answered=*/false);
    }
    changed_.notify_all();
  }
}

void ServeAtOnce::Finish(bool answered) {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
    waiting_.clear();
    waiting_bytes_ = 0;
  }
  session_.InterruptAll(answered);
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

Status ServeAtOnce::Run() {
  // While calls run, input is waited for in slices of this: a reply that could not be written
  // ends serving soon even when no input comes.
  constexpr std::chrono::milliseconds kLookAgain{200};
  while (true) {
    while (std::optional<std::string> line = input_.Take()) {
      Session::Arrival arrival = session_.Accept(*line);
      if (arrival.call) {
        const std::lock_guard lock(mutex_);
        waiting_bytes_ += arrival.call->bytes() + kWaitingEntryCost;
        waiting_.push_back(std::move(arrival.call));
        if (workers_.size() < bound_ && busy_ + waiting_.size() > workers_.size()) {
          workers_.emplace_back([this] { Work(); });
        }
        changed_.notify_all();
      } else if (auto sent = output_.Send(std::move(arrival.reply), buffer_); !sent) {
        Finish(/*answered=*/false);
        return sent;
      }
    }
    {
      std::unique_lock lock(mutex_);
      if (!replied_) {
        lock.unlock();
        Finish(/*answered=*/false);
        return replied_;
      }
      // While calls run and this much waits, nothing more is read until calls have taken some
      // of it: a client that writes without pause during a long call cannot fill the memory. A
      // ping or a cancellation behind it waits too. With no call in flight reading goes on, so
      // that a longer line is served whole.
      if ((busy_ > 0 || !waiting_.empty()) &&
          waiting_bytes_ + input_.pending() >= kMostWaitingBytes) {
        changed_.wait_for(lock, kLookAgain);
        if (stop_ == nullptr || !stop_->Requested()) continue;
      }
    }
    const bool busy = Busy();
    std::optional<std::chrono::milliseconds> wait = output_.UntilIdle();
    if (busy) wait = std::min(kLookAgain, wait.value_or(kLookAgain));
    const platform::InputRead got = input_.Read(wait);
    if (got.status == platform::InputRead::Status::kTimedOut) output_.ReleaseIfIdle();
    if (got.status == platform::InputRead::Status::kEnd) {
      // The client is gone: the calls it made are of no use to anyone, and end unanswered.
      Finish(/*answered=*/false);
      return {};
    }
    if (got.status == platform::InputRead::Status::kStopped) {
      // Calls that run are finished and answered first, then the subscriptions end with their
      // results; a stop while none ran is logged as a stop during the wait for input.
      Finish(/*answered=*/true);
      if (!replied_) return replied_;
      for (std::string& closing : session_.CloseSubscriptions()) {
        if (auto sent = output_.Send(std::move(closing), buffer_); !sent) return sent;
      }
      if (auto ended = EndOfReading(got, logger_, /*log_stop=*/!busy)) return *ended;
    }
    if (auto ended = EndOfReading(got, logger_, /*log_stop=*/true)) {
      Finish(/*answered=*/false);
      return *ended;
    }
  }
}

}  // namespace

Status ServeStdio(const Server& server, Principal principal, const platform::StopSignal* stop,
                  const Logger& logger, BufferPool* buffers) {
  Session session(server, std::move(principal));
  const std::size_t parallel = server.options().parallel_calls;
  if (parallel == 0) return ServeInTurn(session, stop, logger, buffers);
  ServeAtOnce serving(session, parallel, stop, logger, buffers);
  return serving.Run();
}

}  // namespace tarnwell::mcp
