#include "mcp/era.h"

#include <array>

#include "util/json.h"

namespace tarnwell::mcp {
namespace {

// One row an era, oldest first: era, version; handshake, typed, titled, icons; malformed params,
// arguments always an object, resource not found; ping and logging, requests to the client;
// tasks, asking.
constexpr std::array<EraRules, kEraCount> kEras = {{
    {Era::k2024_11_05, "2024-11-05", true, false, false, false,  //
     kInvalidRequest, false, kResourceNotFound, true, true, TaskShape::kNone, Asking::kNone},
    // The 2025-06-18 answers stay as they were before the newer eras came: no title.
    {Era::k2025_06_18, "2025-06-18", true, true, false, false,  //
     kInvalidRequest, false, kResourceNotFound, true, true, TaskShape::kNone, Asking::kNone},
    {Era::k2025_11_25, "2025-11-25", true, true, true, true,  //
     kInvalidParams, true, kResourceNotFound, true, true, TaskShape::kRequested,
     Asking::kRequest},
    {Era::k2026_07_28, "2026-07-28", false, true, true, true,  //
     kInvalidParams, true, kInvalidParams, false, false, TaskShape::kExtension,
     Asking::kResult},
}};

}  // namespace

const EraRules& RulesOf(Era era) { return kEras[static_cast<std::size_t>(era)]; }

std::optional<Era> EraOf(std::string_view version) {
  for (const EraRules& rules : kEras) {
    if (rules.version == version) return rules.era;
  }
  return std::nullopt;
}

Era HandshakeEra(std::string_view offered, Era newest) {
  Era answered = kEras.front().era;
  // Versions are dates, so a later one sorts after.
  for (const EraRules& rules : kEras) {
    if (rules.era > newest || !rules.handshake || rules.version > offered) break;
    answered = rules.era;
  }
  return answered;
}

std::string SupportedVersionsJson(Era newest) {
  std::string out = "[";
  for (auto it = kEras.rbegin(); it != kEras.rend(); ++it) {
    if (it->era > newest) continue;
    if (out.size() > 1) out += ',';
    json::AppendString(out, it->version);
  }
  out += ']';
  return out;
}

}  // namespace tarnwell::mcp
