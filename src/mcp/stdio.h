// Serving the stdio transport: one JSON-RPC message per line in, one reply line out, one message
// at a time or, where the server runs calls at once, tool calls on worker threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "platform/platform.h"
#include "util/buffer_pool.h"
#include "util/log.h"
#include "util/result.h"

namespace tarnwell::mcp {

// Takes bytes of a reply away (to standard output while serving); the failure, if any.
using ReplyWriter = std::function<Status(std::string_view bytes)>;

// Writes one reply: its line, or with a text, the line's parts with the text escaped a part at a
// time into `buffer`, which is kept from one reply to the next. The first failure of `write`.
[[nodiscard]] Status WriteReply(const ReplyWriter& write, const LineReply& reply,
                                std::string& buffer);

// Serves standard input and output for one session whose calls run as `principal`, until the
// input ends (succeeds), `stop` (when given) comes or a read or write fails (returns the error,
// after writing the log line the lifecycle calls for). Where the server runs calls at once
// (ServerOptions::parallel_calls), the end of input ends the calls in flight unanswered, and a
// stop lets those running finish with their replies. With `buffers`, the text of each reply
// written goes back there for the next large reply, and the kept buffers are given back once no
// input came for BufferPool::kIdle.
[[nodiscard]] Status ServeStdio(const Server& server, Principal principal,
                                const platform::StopSignal* stop, const Logger& logger,
                                BufferPool* buffers = nullptr);

}  // namespace tarnwell::mcp
