// The path rules the file tools judge places by, and the token cache finds its folder by.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tarnwell::platform {
namespace {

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
TEST(PlatformPaths, JoinsAndTellsAbsolutePaths) {
  EXPECT_EQ(JoinPath("/srv/files", "a.mp4"), "/srv/files/a.mp4");
  EXPECT_EQ(JoinPath("/", "a.mp4"), "/a.mp4");
  EXPECT_EQ(JoinPath("", "a.mp4"), "a.mp4");
  EXPECT_TRUE(IsAbsolutePath("/srv/a.mp4"));
  EXPECT_FALSE(IsAbsolutePath("a.mp4"));
  EXPECT_FALSE(IsAbsolutePath("sub/a.mp4"));
}
#else
TEST(PlatformPaths, JoinsAndTellsAbsolutePathsWithDrivesAndShares) {
  EXPECT_EQ(JoinPath("C:\\srv\\files", "a.mp4"), "C:\\srv\\files\\a.mp4");
  EXPECT_EQ(JoinPath("C:\\", "a.mp4"), "C:\\a.mp4");
  EXPECT_EQ(JoinPath("C:/srv/", "a.mp4"), "C:/srv/a.mp4");
  EXPECT_EQ(JoinPath("C:", "a.mp4"), "C:a.mp4");  // in the current folder of drive C
  EXPECT_EQ(JoinPath("", "a.mp4"), "a.mp4");
  for (const char* absolute :
       {"C:\\srv\\a.mp4", "c:/srv/a.mp4", "\\\\host\\share\\a.mp4", "\\srv\\a.mp4", "/srv/a.mp4"}) {
    EXPECT_TRUE(IsAbsolutePath(absolute)) << absolute;
  }
  for (const char* relative : {"a.mp4", "sub\\a.mp4", "C:a.mp4", "1:\\a.mp4", ""}) {
    EXPECT_FALSE(IsAbsolutePath(relative)) << relative;
  }
}
#endif

TEST(PlatformPaths, FolderOfKeepsItsSeparator) {
  EXPECT_EQ(FolderOf("/srv/files/a.mp4"), "/srv/files/");
  EXPECT_EQ(FolderOf("/a.mp4"), "/");
  EXPECT_EQ(FolderOf("a.mp4"), "");
#ifdef _WIN32
  EXPECT_EQ(FolderOf("C:\\srv\\a.mp4"), "C:\\srv\\");
  EXPECT_EQ(FolderOf("C:\\srv/sub\\a.mp4"), "C:\\srv/sub\\");
  EXPECT_EQ(FolderOf("C:a.mp4"), "C:");  // the current folder of drive C
#endif
}

}  // namespace
}  // namespace tarnwell::platform
