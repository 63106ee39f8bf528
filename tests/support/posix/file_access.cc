/*
 * Reads and changes file modes and owners through POSIX calls, and reports a refusal as a value.
 * The functions share no state; those returning Status carry the system's error text.
 */
#include "support/file_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tarnwell::testing {

std::string FileAccess(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "";
  char text[8];
  // The mask drops the file type and keeps the set-id and sticky bits: a regular file's 0100600
  // prints as "0600".
  std::snprintf(text, sizeof text, "%04o", info.st_mode & 07777U);
  return text;
}

std::string OwnerOnlyAccess() { return "0600"; }

std::optional<std::string> FileAccessUnknown() { return std::nullopt; }

bool DenyAllAccess(const std::string& path) { return ::chmod(path.c_str(), 0) == 0; }

Status LetOthersWrite(const std::string& path, bool group) {
  struct stat info {};
  // Adds one bit to the current mode, so 0600 becomes 0620 with `group` and 0602 without. If stat
  // fails, chmod is not tried and errno is still stat's.
  if (::stat(path.c_str(), &info) != 0 ||
      ::chmod(path.c_str(), (info.st_mode & 07777) | (group ? S_IWGRP : S_IWOTH)) != 0) {
    return Fail(std::strerror(errno));
  }
  return {};
}

Status GiveToAnotherUser(const std::string& path, bool back) {
  if (::geteuid() != 0) return Fail("only root may give a file to another user");
  const uid_t user = back ? ::geteuid() : 65534;
  // lchown changes a symbolic link itself, not its target; a group of -1 leaves the group as it
  // is.
  if (::lchown(path.c_str(), user, static_cast<gid_t>(-1)) != 0) return Fail(std::strerror(errno));
  return {};
}

Status MakeSymlink(const std::string& target, const std::string& link) {
  std::error_code error;
  std::filesystem::create_symlink(target, link, error);
  if (error) return Fail(error.message());
  return {};
}

}  // namespace tarnwell::testing
