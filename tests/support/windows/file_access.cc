#include "support/file_access.h"

// windows.h comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <filesystem>
#include <memory>
#include <vector>

#include "support/temp_dir.h"
#include "support/windows/text.h"

namespace tarnwell::testing {
namespace {

struct LocalFreer {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};

// The process's user as an SDDL SID ("S-1-5-21-..."); "" when it cannot be read.
std::string UserSid() {
  HANDLE raw_token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token) == FALSE) return "";
  const std::unique_ptr<void, decltype(&::CloseHandle)> token(raw_token, ::CloseHandle);
  DWORD size = 0;
  (void)::GetTokenInformation(raw_token, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> user(size);
  wchar_t* text = nullptr;
  if (::GetTokenInformation(raw_token, TokenUser, user.data(), size, &size) == FALSE ||
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text) ==
          FALSE) {
    return "";
  }
  const std::unique_ptr<wchar_t, LocalFreer> owned(text);
  return Utf8(text);
}

// Creates a new file whose access list is the SDDL `dacl`; false when the system refuses.
bool CreateWithAccess(const std::string& path, const std::string& dacl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(dacl).c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr) == FALSE) {
    return false;
  }
  const std::unique_ptr<void, LocalFreer> owned(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  const HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  return true;
}

}  // namespace

std::string FileAccess(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "";
  }
  const std::unique_ptr<void, LocalFreer> owned(descriptor);
  wchar_t* text = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr) == FALSE) {
    return "";
  }
  const std::unique_ptr<wchar_t, LocalFreer> owned_text(text);
  return Utf8(text);
}

std::string OwnerOnlyAccess() { return "D:P(A;;FA;;;" + UserSid() + ")"; }

std::optional<std::string> FileAccessUnknown() {
  // A file made here with that very access list: whether it reads back as made.
  const TempDir dir;
  const std::string probe = dir.File("probe");
  if (!CreateWithAccess(probe, OwnerOnlyAccess())) return "a file cannot be given an access list";
  const std::string kept = FileAccess(probe);
  if (kept == OwnerOnlyAccess()) return std::nullopt;
  // Wine keeps no access list of a file: it reports one made from the file's Unix mode.
  return "a file created with " + OwnerOnlyAccess() + " reports " + kept;
}

bool DenyAllAccess(const std::string& path) {
  ACL empty{};
  if (::InitializeAcl(&empty, sizeof(empty), ACL_REVISION) == FALSE) return false;
  std::wstring wide = Wide(path);
  return ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, &empty, nullptr) == ERROR_SUCCESS;
}

Status LetOthersWrite(const std::string& path, bool group) {
  // The user keeps full access; the others may write.
  const std::string sddl =
      "D:(A;;FA;;;" + UserSid() + ")(A;;FRFW;;;" + std::string(group ? "AU" : "WD") + ")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(sddl).c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr) == FALSE) {
    return Fail("ConvertStringSecurityDescriptorToSecurityDescriptorW: error " +
                std::to_string(::GetLastError()));
  }
  const std::unique_ptr<void, LocalFreer> owned(descriptor);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  (void)::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::wstring wide = Wide(path);
  const DWORD failure = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                                DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                                nullptr);
  if (failure != ERROR_SUCCESS) {
    return Fail("SetNamedSecurityInfoW: error " + std::to_string(failure));
  }
  return {};
}

Status GiveToAnotherUser(const std::string&, bool) {
  return Fail("Windows gives a file to another owner only with the restore privilege");
}

Status MakeSymlink(const std::string& target, const std::string& link) {
  // Relative targets and targets that do not exist are taken for files.
  const DWORD kind = std::filesystem::is_directory(Wide(target)) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  const DWORD flags = kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (::CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(), flags) == FALSE) {
    return Fail("CreateSymbolicLinkW: error " + std::to_string(::GetLastError()));
  }
  // Attributes of the link itself, not of what it names.
  const DWORD attributes = ::GetFileAttributesW(Wide(link).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // Wine 8's CreateSymbolicLinkW is a stub: it reports success and makes nothing.
    return Fail("CreateSymbolicLinkW reported a link but made none");
  }
  return {};
}

}  // namespace tarnwell::testing
