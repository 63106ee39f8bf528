// A redis-server of the test's own on 127.0.0.1, in a temporary folder, stopped when it goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarnwell::testing {

// A loopback port that nothing listened on a moment ago (bound at port 0, read back, closed).
int FreeLoopbackPort();

class RedisServer {
 public:
  // Starts /usr/bin/redis-server (or redis-server on PATH) on `port` (0: a free one), keeping
  // nothing on disk, with `options` after its own ("--requirepass", "pw"), and waits for its
  // "Ready to accept connections"; a start that fails is a test failure.
  explicit RedisServer(int port = 0, const std::vector<std::string>& options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // redis://127.0.0.1:PORT
  [[nodiscard]] std::string url() const;
  // Stops the server and waits for its end.
  void Stop();
  // Freezes the server (SIGSTOP): connections are still accepted by the system, nothing answers.
  void Freeze();
  void Thaw();

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tarnwell::testing
