// Notes in a test's output for the parts of a test left out on this system.
#pragma once

#include <string_view>

namespace tarnwell::testing {

// Prints that a part of a test is left out here, and why, in the test's output.
void NoteSkipped(std::string_view what, std::string_view reason);

}  // namespace tarnwell::testing
