// The benchmark's client: starts a line-answering program (the server, or floor_echo) on pipes
// and times request/reply round trips with it, so that the client's own work between calls is a
// few hundred instructions rather than an interpreter's. Commands come on stdin, one per line:
//
//   send LINE              writes LINE to the program; answers "ok"
//   call COUNT ID TEMPLATE  COUNT round trips of TEMPLATE with "{id}" replaced by ID, ID+1, ...;
//                          each reply must start with {"jsonrpc":"2.0","id":<id>,"result":
//                          answers the time of each in nanoseconds on one line, then
//                          "last <bytes>" and the last reply line itself
//   echo COUNT LINE        COUNT round trips of LINE, any reply line taken; answers as call
//   burst COUNT ID TEMPLATE COUNT requests of TEMPLATE (ids ID, ID+1, ...) written at once; then
//                          every line is read until each id has its reply, in any order (other
//                          lines, such as notifications, are skipped); answers as call, with
//                          each reply's time since the requests were written, in arrival order
//
// At the end of stdin the program's input is closed and "exit <status>" is answered. The first
// line written is "pid <pid>" of the program. Faults go to stderr with a non-zero exit status.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "call_driver: %s\n", why.c_str());
  std::exit(1);
}

class Program {
 public:
  explicit Program(char** argv) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) Fail("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) Fail("fork failed");
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[0]);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::close(from_child[1]);
      ::execvp(argv[0], argv);
      std::_Exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  void Send(std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(in_, line.data(), line.size());
      if (n <= 0) Fail("the program stopped reading");
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line from the program, line feed included; the buffer keeps what follows it.
  std::string_view ReadLine() {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    std::size_t scanned = 0;
    while (true) {
      if (const void* lf = std::memchr(buffer_.data() + scanned, '\n', buffer_.size() - scanned)) {
        consumed_ = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data()) + 1;
        return std::string_view(buffer_.data(), consumed_);
      }
      scanned = buffer_.size();
      const std::size_t old = buffer_.size();
      const std::size_t room = std::max<std::size_t>(1 << 16, old);
      ssize_t n = 0;
      buffer_.resize_and_overwrite(old + room, [&](char* data, std::size_t) {
        n = ::read(out_, data + old, room);
        return old + (n > 0 ? static_cast<std::size_t>(n) : 0);
      });
      if (n <= 0) Fail("the program ended without a reply");
    }
  }

  int Close() {
    ::close(in_);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) Fail("waitpid failed");
    ::close(out_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::size_t consumed_ = 0;
};

// The answer to a timed command: the times on one line, then the last reply.
void Answer(const std::vector<long long>& times, std::string_view reply) {
  for (std::size_t i = 0; i < times.size(); ++i) std::printf(i ? " %lld" : "%lld", times[i]);
  std::printf("\nlast %zu\n", reply.size());
  std::fwrite(reply.data(), 1, reply.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: call_driver PROGRAM [ARG...] < commands\n");
    return 2;
  }
  Program program(argv + 1);
  std::printf("pid %d\n", static_cast<int>(program.pid()));
  std::fflush(stdout);
  std::string command;
  std::string request;
  std::string expected;
  std::vector<long long> times;
  while (std::getline(std::cin, command)) {
    if (command.starts_with("send ")) {
      program.Send(command.substr(5) + "\n");
      std::printf("ok\n");
    } else if (command.starts_with("burst ")) {
      char* rest = nullptr;
      const long count = std::strtol(command.c_str() + 6, &rest, 10);
      const long long first = std::strtoll(rest, &rest, 10);
      if (*rest != ' ' || count <= 0) Fail("bad command: " + command);
      const std::string template_line = std::string(rest + 1) + "\n";
      const std::size_t slot = template_line.find("{id}");
      if (slot == std::string::npos) Fail("the template has no {id}");
      request.clear();
      for (long i = 0; i < count; ++i) {
        request += template_line;
        request.replace(request.size() - template_line.size() + slot, 4, std::to_string(first + i));
      }
      std::vector<bool> answered(static_cast<std::size_t>(count), false);
      long left = count;
      times.clear();
      std::string_view reply;
      const std::string_view head = "{\"jsonrpc\":\"2.0\",\"id\":";
      const auto start = std::chrono::steady_clock::now();
      program.Send(request);
      while (left > 0) {
        reply = program.ReadLine();
        if (!reply.starts_with(head)) continue;  // a notification
        const long long id = std::strtoll(reply.data() + head.size(), nullptr, 10);
        const long long index = id - first;
        if (index < 0 || index >= count || answered[static_cast<std::size_t>(index)]) {
          Fail("unexpected reply: " + std::string(reply.substr(0, 300)));
        }
        answered[static_cast<std::size_t>(index)] = true;
        --left;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
      }
      Answer(times, reply);
    } else if (command.starts_with("call ") || command.starts_with("echo ")) {
      const bool numbered = command.starts_with("call ");
      char* rest = nullptr;
      const long count = std::strtol(command.c_str() + 5, &rest, 10);
      long long id = numbered ? std::strtoll(rest, &rest, 10) : 0;
      if (*rest != ' ' || count <= 0) Fail("bad command: " + command);
      const std::string template_line = std::string(rest + 1) + "\n";
      const std::size_t slot = template_line.find("{id}");
      if (numbered && slot == std::string::npos) Fail("the template has no {id}");
      times.clear();
      std::string_view reply;
      for (long i = 0; i < count; ++i, ++id) {
        request.assign(template_line);
        if (numbered) {
          const std::string number = std::to_string(id);
          request.replace(slot, 4, number);
          expected.assign("{\"jsonrpc\":\"2.0\",\"id\":").append(number).append(",\"result\":");
        }
        const auto start = std::chrono::steady_clock::now();
        program.Send(request);
        reply = program.ReadLine();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
        if (numbered && !reply.starts_with(expected)) {
          Fail("unexpected reply: " + std::string(reply.substr(0, 300)));
        }
      }
      Answer(times, reply);
    } else {
      Fail("unknown command: " + command);
    }
    std::fflush(stdout);
  }
  std::printf("exit %d\n", program.Close());
  return 0;
}
