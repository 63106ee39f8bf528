/*
 * Runs a redis-server child process on a loopback port for as long as the object lives or until
 * Stop. The constructor picks the port, starts the process and blocks until its output shows it is
 * ready. Stop, Freeze and Thaw then act on it by signals, and do nothing once the process is gone.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace tarnwell::testing {

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the system choose, and getsockname writes the choice back into
  // `address`. The socket is closed before returning, so another process could still take the
  // port.
  const bool bound = fd >= 0 &&
                     ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) {
    ADD_FAILURE() << "no free port on 127.0.0.1: " << std::strerror(errno);
    return 0;
  }
  return ntohs(address.sin_port);
}

RedisServer::RedisServer(int port, const std::vector<std::string>& options)
    : port_(port != 0 ? port : FreeLoopbackPort()) {
  const std::string program =
      std::filesystem::exists("/usr/bin/redis-server") ? "/usr/bin/redis-server" : "redis-server";
  // The empty "--save" turns snapshots off. "--daemonize no" keeps the server as the direct child,
  // so signals and Wait reach it.
  std::vector<std::string> command{
      program,  "--port", std::to_string(port_), "--bind", "127.0.0.1",   "--dir", dir_.path(),
      "--save", "",       "--appendonly",        "no",     "--daemonize", "no"};
  command.insert(command.end(), options.begin(), options.end());
  process_ = std::make_unique<ChildProcess>(command, BaseEnv());
  // It logs to stdout, the last line of its start being this one.
  while (auto line = process_->ReadLine()) {
    if (line->find("Ready to accept connections") != std::string::npos) return;
  }
  ADD_FAILURE() << "redis-server did not start on port " << port_ << ": " << process_->Stderr();
}

RedisServer::~RedisServer() { Stop(); }

std::string RedisServer::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

void RedisServer::Stop() {
  if (!process_) return;
  // A process frozen by SIGSTOP would not act on SIGTERM until continued, and Wait would hang.
  Thaw();
  process_->Signal(SIGTERM);
  (void)process_->Wait();
  // Dropping the process makes a second Stop, such as the destructor's, return at once.
  process_.reset();
}

void RedisServer::Freeze() {
  if (process_) process_->Signal(SIGSTOP);
}

void RedisServer::Thaw() {
  if (process_) process_->Signal(SIGCONT);
}

}  // namespace tarnwell::testing
