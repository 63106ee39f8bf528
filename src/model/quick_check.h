// The fast path of CheckEnvelope: a reply read in one tight pass over its bytes, for the usual
// reply, one that fits. It answers only when it is sure: a misfit, a syntax error, an escaped or
// repeated key, a key that matches a field only without regard to case, a number that must be
// read as a float to be judged, nesting deeper than a reply has — any of these makes it give up,
// and the exact checker reads the reply instead. What it answers is what the exact checker
// would.
#pragma once

#include <optional>
#include <string_view>

#include "model/shape.h"

namespace tarnwell::model {

[[nodiscard]] std::optional<EnvelopeCheck> QuickCheckEnvelope(std::string_view text,
                                                              const Shape& envelope,
                                                              const Shape* data);

}  // namespace tarnwell::model
