// The path rules the file tools judge places by, and the token cache finds its folder by.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace tarnwell::platform {
namespace {

// Only the strings are compared; none of these paths has to exist. A bare comparison of beginnings
// would take "/srv/files-old/a.mp4" for a file in "/srv/files", so a separator must follow the
// folder's name. A root such as "/" already ends in one, and asking for a second would shut out
// "/a.mp4".
TEST(PlatformPaths, InsideMeansBelowTheFolder) {
  const struct {
    const char* folder;
    const char* path;
    bool inside;
  } cases[] = {
      {"/srv/files", "/srv/files/a.mp4", true},
      {"/srv/files", "/srv/files/sub/a.mp4", true},
      {"/srv/files", "/srv/files", false},            // the folder itself
      {"/srv/files", "/srv/files-old/a.mp4", false},  // a sibling sharing the name's start
      {"/srv/files", "/srv/a.mp4", false},
      {"/", "/a.mp4", true},
#ifdef _WIN32
      // Real paths as Windows gives them.
      {"C:\\srv\\files", "C:\\srv\\files\\a.mp4", true},
      {"C:\\srv\\files", "C:\\srv\\files", false},
      {"C:\\srv\\files", "C:\\srv\\files-old\\a.mp4", false},
      {"C:\\", "C:\\a.mp4", true},
      {"\\\\host\\share", "\\\\host\\share\\a.mp4", true},
      {"\\\\host\\share", "\\\\host\\shared\\a.mp4", false},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInside(c.folder, c.path), c.inside) << c.folder << " " << c.path;
  }
}

#ifndef _WIN32
// A separator is added only when the folder is not empty and does not already end in one. Adding
// one to an empty folder would turn the relative "a.mp4" into "/a.mp4" in the root folder.
TEST(PlatformPaths, JoinsAndTellsAbsolutePaths) {
  EXPECT_EQ(JoinPath("/srv/files", "a.mp4"), "/srv/files/a.mp4");
  EXPECT_EQ(JoinPath("/", "a.mp4"), "/a.mp4");
  EXPECT_EQ(JoinPath("", "a.mp4"), "a.mp4");
  EXPECT_TRUE(IsAbsolutePath("/srv/a.mp4"));
  EXPECT_FALSE(IsAbsolutePath("a.mp4"));
  EXPECT_FALSE(IsAbsolutePath("sub/a.mp4"));
}
#else
// Either slash at the end of the folder counts as its separator, and slashes already there stay as
// written. A drive with nothing but its colon gets no separator: "C:\a.mp4" would be in the
// drive's root folder, another place than "C:a.mp4".
TEST(PlatformPaths, JoinsAndTellsAbsolutePathsWithDrivesAndShares) {
  EXPECT_EQ(JoinPath("C:\\srv\\files", "a.mp4"), "C:\\srv\\files\\a.mp4");
  EXPECT_EQ(JoinPath("C:\\", "a.mp4"), "C:\\a.mp4");
  EXPECT_EQ(JoinPath("C:/srv/", "a.mp4"), "C:/srv/a.mp4");
  EXPECT_EQ(JoinPath("C:", "a.mp4"), "C:a.mp4");  // in the current folder of drive C
  EXPECT_EQ(JoinPath("", "a.mp4"), "a.mp4");
  // A path that starts with a single separator counts as absolute although it names no drive, and
  // the drive letter may be of either case.
  for (const char* absolute :
       {"C:\\srv\\a.mp4", "c:/srv/a.mp4", "\\\\host\\share\\a.mp4", "\\srv\\a.mp4", "/srv/a.mp4"}) {
    EXPECT_TRUE(IsAbsolutePath(absolute)) << absolute;
  }
  // A drive alone does not make a path absolute: "C:a.mp4" still depends on the current folder of
  // that drive. "1:\a.mp4" fails because a digit is no drive letter.
  for (const char* relative : {"a.mp4", "sub\\a.mp4", "C:a.mp4", "1:\\a.mp4", ""}) {
    EXPECT_FALSE(IsAbsolutePath(relative)) << relative;
  }
}
#endif

// What upload_file may open is judged from the text before anything is opened. The folder is a
// real path, as the system gives it.
TEST(PlatformPaths, APathIsJudgedByItsTextBeforeAnythingOpensIt) {
  using Verdict = JudgedPath::Verdict;
  using namespace std::string_literals;
  // Dot-dot is worked out in the text before the place is judged. Under "/srv/files",
  // "sub/../../files-old/a.mp4" goes into sub, back to "/srv/files", up to "/srv", and ends as
  // "/srv/files-old/a.mp4", which is outside. On Windows it stops at a share's root: from
  // "\\host\share\files" the first dot-dot reaches "\\host\share", the other three stay there, and
  // "files\a.mp4" leads inside again.
  const struct {
    const char* name;
    const char* folder;
    // A std::string and not a char pointer, because the NUL cases need the bytes after the NUL;
    // their literals carry the s suffix for the same reason. Through a pointer the text would end
    // at "/etc/passwd" and the case would test something else.
    std::string path;
    // Being inside is not enough. "/etc/passwd\0/../../srv/files/a" works out to "/srv/files/a",
    // yet a system call that stops at the NUL would open "/etc/passwd", so the verdict is
    // kInvalid. In the same way "PRN" on Windows is kDevice even when its full path lies in the
    // folder. An extension does not change that, so "com1.txt" is a device, but "COM10.txt" is an
    // ordinary name.
    Verdict verdict;
    // On Windows the folder is matched without regard to letter case, but the result keeps the
    // case the caller wrote: "c:/SRV/Files/a.mp4" gives "c:\SRV\Files\a.mp4". Slashes become
    // backslashes, and prefixes such as "\\?\" are dropped.
    const char* full;  // kInside: what is opened
  } cases[] = {
#ifndef _WIN32
      {"relative", "/srv/files", "a.mp4", Verdict::kInside, "/srv/files/a.mp4"},
      {"below", "/srv/files", "sub/./a.mp4", Verdict::kInside, "/srv/files/sub/a.mp4"},
      {"dot-dot inside", "/srv/files", "sub/../a.mp4", Verdict::kInside, "/srv/files/a.mp4"},
      {"absolute inside", "/srv/files", "/srv/files//sub/a.mp4", Verdict::kInside,
       "/srv/files/sub/a.mp4"},
      {"a Windows device name is a name here", "/srv/files", "COM1", Verdict::kInside,
       "/srv/files/COM1"},
      {"in the root folder", "/", "a.mp4", Verdict::kInside, "/a.mp4"},
      {"dot-dot leaving", "/srv/files", "../a.mp4", Verdict::kOutside, ""},
      {"into a sibling", "/srv/files", "sub/../../files-old/a.mp4", Verdict::kOutside, ""},
      {"absolute outside", "/srv/files", "/etc/passwd", Verdict::kOutside, ""},
      {"absolute leaving", "/srv/files", "/srv/files/../../etc/passwd", Verdict::kOutside, ""},
      {"the folder itself", "/srv/files", ".", Verdict::kOutside, ""},
      {"a NUL hides what is opened", "/srv/files",
       "/etc/passwd\0/../../srv/files/a"s, Verdict::kInvalid, ""},
#else
      {"relative", "C:\\srv\\files", "a.mp4", Verdict::kInside, "C:\\srv\\files\\a.mp4"},
      {"slashes", "C:\\srv\\files", "sub/a.mp4", Verdict::kInside, "C:\\srv\\files\\sub\\a.mp4"},
      {"dot-dot inside", "C:\\srv\\files", "sub\\..\\.\\a.mp4", Verdict::kInside,
       "C:\\srv\\files\\a.mp4"},
      {"absolute in another letter case", "C:\\srv\\files", "c:/SRV/Files/a.mp4",
       Verdict::kInside, "c:\\SRV\\Files\\a.mp4"},
      {"rooted on the folder's drive", "C:\\srv\\files", "\\srv\\files\\a.mp4", Verdict::kInside,
       "C:\\srv\\files\\a.mp4"},
      {"long form inside", "C:\\srv\\files", "\\\\?\\C:\\srv\\files\\a.mp4", Verdict::kInside,
       "C:\\srv\\files\\a.mp4"},
      {"device form of a drive inside", "C:\\srv\\files", "\\\\.\\C:\\srv\\files\\a.mp4",
       Verdict::kInside, "C:\\srv\\files\\a.mp4"},
      {"native form inside", "C:\\srv\\files", "\\??\\C:\\srv\\files\\a.mp4", Verdict::kInside,
       "C:\\srv\\files\\a.mp4"},
      {"near a device name", "C:\\srv\\files", "COM10.txt", Verdict::kInside,
       "C:\\srv\\files\\COM10.txt"},
      {"near a device name too", "C:\\srv\\files", "NULL.mp4", Verdict::kInside,
       "C:\\srv\\files\\NULL.mp4"},
      {"in a drive's root folder", "C:\\", "a.mp4", Verdict::kInside, "C:\\a.mp4"},
      {"a share as the folder", "\\\\host\\share\\files", "a.mp4", Verdict::kInside,
       "\\\\host\\share\\files\\a.mp4"},
      {"a share's long form", "\\\\host\\share\\files", "\\\\?\\UNC\\HOST\\share\\files\\a.mp4",
       Verdict::kInside, "\\\\HOST\\share\\files\\a.mp4"},
      {"dot-dot leaving", "C:\\srv\\files", "..\\a.mp4", Verdict::kOutside, ""},
      {"another drive", "C:\\srv\\files", "D:\\srv\\files\\a.mp4", Verdict::kOutside, ""},
      {"a share", "C:\\srv\\files", "\\\\127.0.0.1\\share\\x", Verdict::kOutside, ""},
      {"a share with slashes", "C:\\srv\\files", "//127.0.0.1/share/x", Verdict::kOutside, ""},
      {"a share's long form", "C:\\srv\\files", "\\\\?\\UNC\\127.0.0.1\\share\\x",
       Verdict::kOutside, ""},
      {"long form outside", "C:\\srv\\files", "\\\\?\\C:\\Windows\\win.ini", Verdict::kOutside,
       ""},
      {"long form leaving", "C:\\srv\\files", "\\\\?\\C:\\srv\\files\\..\\..\\x",
       Verdict::kOutside, ""},
      {"another share", "\\\\host\\share\\files", "\\\\host\\share\\a.mp4", Verdict::kOutside,
       ""},
      {"rooted on the folder's share", "\\\\host\\share\\files", "\\a.mp4", Verdict::kOutside,
       ""},
      {"never above a share's root", "\\\\host\\share\\files", "..\\..\\..\\..\\files\\a.mp4",
       Verdict::kInside, "\\\\host\\share\\files\\a.mp4"},
      {"the folder itself", "C:\\srv\\files", ".", Verdict::kOutside, ""},
      {"a pipe", "C:\\srv\\files", "\\\\.\\pipe\\x", Verdict::kDevice, ""},
      {"a device by its name", "C:\\srv\\files", "\\\\.\\COM1", Verdict::kDevice, ""},
      {"a volume", "C:\\srv\\files", "\\\\?\\C:", Verdict::kDevice, ""},
      {"a volume by its identifier", "C:\\srv\\files",
       "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x", Verdict::kDevice, ""},
      {"COM1", "C:\\srv\\files", "COM1", Verdict::kDevice, ""},
      {"with an extension", "C:\\srv\\files", "com1.txt", Verdict::kDevice, ""},
      {"a blank before the extension", "C:\\srv\\files", "nul .txt", Verdict::kDevice, ""},
      {"a dot after it", "C:\\srv\\files", "CON.", Verdict::kDevice, ""},
      {"LPT9", "C:\\srv\\files", "LPT9", Verdict::kDevice, ""},
      {"a superscript digit", "C:\\srv\\files", "COM\u00B9", Verdict::kDevice, ""},
      {"the console", "C:\\srv\\files", "conout$", Verdict::kDevice, ""},
      {"as a folder", "C:\\srv\\files", "AUX\\a.mp4", Verdict::kDevice, ""},
      {"inside by a long form", "C:\\srv\\files", "\\\\?\\C:\\srv\\files\\PRN", Verdict::kDevice,
       ""},
      {"a stream", "C:\\srv\\files", "a.mp4:hidden", Verdict::kInvalid, ""},
      {"relative to a drive's own folder", "C:\\srv\\files", "C:a.mp4", Verdict::kInvalid, ""},
      {"a dot at the end", "C:\\srv\\files", "a.mp4.", Verdict::kInvalid, ""},
      {"a blank at the end", "C:\\srv\\files", "a.mp4 ", Verdict::kInvalid, ""},
      {"dots alone", "C:\\srv\\files", "...\\a.mp4", Verdict::kInvalid, ""},
      {"a wildcard", "C:\\srv\\files", "a?.mp4", Verdict::kInvalid, ""},
      {"a control character", "C:\\srv\\files", "a\x01.mp4", Verdict::kInvalid, ""},
      {"a NUL hides what is opened", "C:\\srv\\files",
       "\\\\host\\share\\x\0\\..\\..\\..\\C:\\srv\\files\\a"s, Verdict::kInvalid,
       ""},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is created for these cases: the verdict comes from the two strings, so the folders,
    // shares and devices named need not exist.
    const JudgedPath judged = JudgePath(c.folder, c.path);
    EXPECT_EQ(judged.verdict, c.verdict) << c.path;
    // Compared for every verdict, so a refused path must also leave this empty and give the caller
    // nothing to open.
    EXPECT_EQ(judged.full, c.full) << c.path;
  }
}

// The result runs up to and including the last separator, so putting the file's name after it
// gives the path back. Without the separator "/a.mp4" would give an empty string, the same as the
// bare name "a.mp4", and the root folder could not be told from no folder at all.
TEST(PlatformPaths, FolderOfKeepsItsSeparator) {
  EXPECT_EQ(FolderOf("/srv/files/a.mp4"), "/srv/files/");
  EXPECT_EQ(FolderOf("/a.mp4"), "/");
  EXPECT_EQ(FolderOf("a.mp4"), "");
#ifdef _WIN32
  // Both kinds of slash end a folder and are kept as they were written. The colon of a drive ends
  // one too, and JoinPath puts "C:" and "a.mp4" together again without a separator.
  EXPECT_EQ(FolderOf("C:\\srv\\a.mp4"), "C:\\srv\\");
  EXPECT_EQ(FolderOf("C:\\srv/sub\\a.mp4"), "C:\\srv/sub\\");
  EXPECT_EQ(FolderOf("C:a.mp4"), "C:");  // the current folder of drive C
#endif
}

}  // namespace
}  // namespace tarnwell::platform
