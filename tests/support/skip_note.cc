/*
 * Prints the note with explicit lengths, since a string_view need not end in a null byte.
 */
#include "support/skip_note.h"

#include <cstdio>

namespace tarnwell::testing {

void NoteSkipped(std::string_view what, std::string_view reason) {
  std::printf("[ skipped  ] %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
              static_cast<int>(reason.size()), reason.data());
}

}  // namespace tarnwell::testing
