// Who may open a file, and links, in each system's own terms.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace tarnwell::testing {

// Who may open the file at `path`, as this system records it, in a form to compare and print: the
// permission bits in octal on POSIX ("0600"), the access list in SDDL on Windows
// ("D:P(A;;FA;;;S-1-5-21-...)"); "" when it cannot be read.
std::string FileAccess(const std::string& path);

// What FileAccess gives for a file that the user alone may read and write.
std::string OwnerOnlyAccess();

// Why FileAccess does not show what a file was created with on this system, or nothing.
std::optional<std::string> FileAccessUnknown();

// Takes every access to the file away (mode 0; an empty, protected access list); false when the
// system refuses. A process that reads files whatever they say (root) still reads it.
bool DenyAllAccess(const std::string& path);

// Lets others than the user write the file or folder: with `group`, the members of a group
// (mode g+w; on Windows Authenticated Users), else everyone (o+w; on Windows Everyone). Why not,
// when the system refuses.
Status LetOthersWrite(const std::string& path, bool group);

// Gives the file or folder to another user (uid 65534, "nobody"), or with `back` to this
// process's user again; why not, when this process may not (only root may on POSIX; Windows
// lets a process give a file away only with privileges the tests do not take).
Status GiveToAnotherUser(const std::string& path, bool back = false);

// Makes `link` a symbolic link to `target`; why not, when the system refuses (Windows grants it
// only to administrators and in developer mode).
Status MakeSymlink(const std::string& target, const std::string& link);

}  // namespace tarnwell::testing
