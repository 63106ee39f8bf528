/*
 * Converts faults between JSON and the Fault struct and keeps the active ones by path. ParseFault
 * checks a description completely before it fills a Fault, which FaultTable::Set can then store
 * under the returned path. Take hands out a copy for each matching request and uses up its count,
 * while List copies the table as it stands. One mutex guards every access to the map.
 */
#include "sandbox/faults.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "sandbox/args.h"

namespace tarnwell::sandbox {

namespace bj = boost::json;

Result<std::pair<std::string, Fault>> ParseFault(const bj::value& value) {
  if (!value.is_object()) return Fail("a fault must be a JSON object");
  // Each member read below must also be listed here, or ParseFault refuses it as unknown. The
  // comparison is exact, so "Path" is rejected although Args would match it without regard to
  // case.
  static constexpr std::string_view kMembers[] = {
      "path",     "status",           "body",     "code",   "msg",  "content_type", "delay_ms",
      "encoding", "content_encoding", "truncate", "hangup", "times"};
  for (const auto& member : value.get_object()) {
    bool known = false;
    for (std::string_view name : kMembers) known = known || member.key() == name;
    if (!known)
      return Fail(fmt::format("unknown fault member \"{}\"", std::string_view(member.key())));
  }
  const Args args(value.get_object(), false);
  Fault fault;
  auto path = args.RequiredString("path");
  if (!path) return Fail(path.error());
  // front() needs a non-empty text, which RequiredString has already ensured.
  if (*path != kAnyPath && path->front() != '/') {
    return Fail("parameter \"path\" must start with \"/\" or be \"*\"");
  }
  auto status = args.OptionalInt("status", 100, 599);
  if (!status) return Fail(status.error());
  auto body = args.OptionalString("body");
  if (!body) return Fail(body.error());
  // The limits are those of a signed 32-bit integer, although the field is an int64.
  auto code = args.OptionalInt("code", -2147483648LL, 2147483647LL);
  if (!code) return Fail(code.error());
  auto msg = args.OptionalString("msg");
  if (!msg) return Fail(msg.error());
  auto content_type = args.OptionalString("content_type");
  if (!content_type) return Fail(content_type.error());
  auto delay = args.OptionalInt("delay_ms", 0, kMaxFaultDelayMs);
  if (!delay) return Fail(delay.error());
  auto encoding = args.OptionalString("encoding");
  if (!encoding) return Fail(encoding.error());
  // An empty "encoding" is refused as well; leaving the member out is the way to ask for the
  // default.
  if (*encoding && !(**encoding == "gzip" || **encoding == "br" || **encoding == "identity")) {
    return Fail("parameter \"encoding\" must be one of: gzip, br, identity");
  }
  auto content_encoding = args.OptionalString("content_encoding");
  if (!content_encoding) return Fail(content_encoding.error());
  auto truncate = args.OptionalBool("truncate");
  if (!truncate) return Fail(truncate.error());
  auto hangup = args.OptionalBool("hangup");
  if (!hangup) return Fail(hangup.error());
  auto times = args.OptionalInt("times", 0, 1000000);
  if (!times) return Fail(times.error());

  // An absent status becomes 0, which cannot be given explicitly because the range starts at 100.
  fault.status = static_cast<int>(status->value_or(0));
  // This stays optional so that an empty body, which is a reply of its own, differs from no body
  // at all.
  fault.body = std::move(*body);
  fault.code = *code;
  fault.msg = msg->value_or("");
  fault.content_type = content_type->value_or("");
  fault.delay_ms = delay->value_or(0);
  fault.encoding = encoding->value_or("");
  fault.content_encoding = std::move(*content_encoding);
  fault.truncate = truncate->value_or(false);
  fault.hangup = hangup->value_or(false);
  fault.times = times->value_or(0);
  return std::pair{std::move(*path), std::move(fault)};
}

// Members at their default are left out, so the result lists only what the fault changes. A msg
// without a code is dropped.
bj::value FaultToJson(std::string_view path, const Fault& fault) {
  bj::object out;
  out["path"] = path;
  if (fault.status != 0) out["status"] = fault.status;
  if (fault.body) out["body"] = *fault.body;
  if (fault.code) {
    out["code"] = *fault.code;
    out["msg"] = fault.msg;
  }
  if (!fault.content_type.empty()) out["content_type"] = fault.content_type;
  if (fault.delay_ms != 0) out["delay_ms"] = fault.delay_ms;
  if (!fault.encoding.empty()) out["encoding"] = fault.encoding;
  if (fault.content_encoding) out["content_encoding"] = *fault.content_encoding;
  if (fault.truncate) out["truncate"] = true;
  if (fault.hangup) out["hangup"] = true;
  if (fault.times != 0) out["times"] = fault.times;
  return out;
}

void FaultTable::Set(std::string path, Fault fault) {
  const std::lock_guard lock(mutex_);
  // A fault already set for the path is replaced whole, including what was left of its count.
  faults_.insert_or_assign(std::move(path), std::move(fault));
}

void FaultTable::Clear() {
  const std::lock_guard lock(mutex_);
  faults_.clear();
}

void FaultTable::Clear(std::string_view path) {
  const std::lock_guard lock(mutex_);
  // A path without an entry is ignored, and "*" removes just the catch-all entry, not the faults
  // of other paths.
  if (auto it = faults_.find(path); it != faults_.end()) faults_.erase(it);
}

// A path's own fault hides the "*" one until it is used up or cleared. The count of a "*" fault is
// shared by all paths that fall back to it.
std::optional<Fault> FaultTable::Take(std::string_view path) {
  const std::lock_guard lock(mutex_);
  auto it = faults_.find(path);
  if (it == faults_.end()) it = faults_.find(kAnyPath);
  if (it == faults_.end()) return std::nullopt;
  // The copy must come before the erase below, which destroys the entry. With times 2, the first
  // call returns a copy showing 2 and leaves 1, and the second returns 1 and removes the entry;
  // times 0 is never counted down.
  Fault fault = it->second;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return fault;
}

std::vector<std::pair<std::string, Fault>> FaultTable::List() const {
  const std::lock_guard lock(mutex_);
  // The copy is made under the lock, in path order, and shows the requests still left in times.
  return {faults_.begin(), faults_.end()};
}

}  // namespace tarnwell::sandbox
