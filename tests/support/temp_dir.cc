/*
 * Makes a freshly named folder under the system's temporary folder and deletes it when the object
 * goes away. The constructor draws random names until one is free, up to 100 times, and throws on
 * other failures to create it. The destructor rebuilds the path from the stored UTF-8 text.
 */
#include "support/temp_dir.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/platform.h"

namespace tarnwell::testing {

TempDir::TempDir() {
  namespace fs = std::filesystem;
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  const fs::path base = fs::temp_directory_path();
  for (int tried = 0; tried < 100; ++tried) {
    std::array<unsigned char, 8> random{};
    if (const auto drawn = platform::RandomBytes(random); !drawn) {
      throw std::runtime_error("TempDir: " + drawn.error().text);
    }
    std::string name = "tarnwell-test-";
    // The alphabet has 36 characters, so byte 37 gives index 1, 'b'.
    for (const unsigned char byte : random) name += kAlphabet[byte % kAlphabet.size()];
    const fs::path dir = base / name;
    std::error_code error;
    if (!fs::create_directory(dir, error)) {
      if (error) throw std::system_error(error, "TempDir: create " + dir.string());
      continue;  // the name was taken
    }
    // The user's alone, as mkdtemp makes it.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, error);
    // UTF-8, as the platform layer names files.
    const std::u8string utf8 = dir.u8string();
    path_.assign(utf8.begin(), utf8.end());
    return;
  }
  throw std::runtime_error("TempDir: no free name in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  const std::filesystem::path path(std::u8string(path_.begin(), path_.end()));
  // Owner rights come back first, since a folder that a test made read-only could not be emptied.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path, ignored);
}

}  // namespace tarnwell::testing
