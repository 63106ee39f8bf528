// Serving the stdio transport: one JSON-RPC message per line in, one reply line out, strictly one
// message at a time.
#pragma once

#include <optional>

#include "mcp/server.h"
#include "util/log.h"
#include "util/result.h"

namespace tarnwell::mcp {

inline constexpr std::string_view kContextCanceled = "context canceled";

struct StdioChannels {
  int in_fd = 0;
  // Best non-blocking (a pipe or socket), so that a stop ends a write the reader does not take.
  int out_fd = 1;
  // Becomes readable when serving is to stop (a signalfd for SIGINT/SIGTERM); -1 for none.
  int cancel_fd = -1;
};

// True once the stop descriptor (a signalfd, or -1 for none) has become readable.
[[nodiscard]] bool Cancelled(int cancel_fd);

// Writes one reply to `fd`: its line, or with a text, the line's parts with the text escaped a
// part at a time into `buffer`, which is kept from one reply to the next. False, with errno set,
// when a write fails; ECANCELED when `stop_fd` became readable while the reader took nothing.
[[nodiscard]] bool WriteReply(int fd, const LineReply& reply, std::string& buffer,
                              int stop_fd = -1);

// Serves until the input ends (returns nothing), serving is cancelled or a read or write fails
// (returns the error, after writing the log line the lifecycle calls for).
// `base` is the serving context every call's context derives from; the loop adds the notifier.
[[nodiscard]] std::optional<Error> ServeStdio(Server& server, const StdioChannels& channels,
                                              const Logger& logger, const CallContext& base = {});

}  // namespace tarnwell::mcp
