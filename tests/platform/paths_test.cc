// The path rules the file tools judge places by.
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
      {"/srv/files", "/srv/files", false},           // the folder itself
      {"/srv/files", "/srv/files-old/a.mp4", false},  // a sibling sharing the name's start
      {"/srv/files", "/srv/a.mp4", false},
      {"/", "/a.mp4", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInside(c.folder, c.path), c.inside) << c.folder << " " << c.path;
  }
}

TEST(PlatformPaths, JoinsAndTellsAbsolutePaths) {
  EXPECT_EQ(JoinPath("/srv/files", "a.mp4"), "/srv/files/a.mp4");
  EXPECT_EQ(JoinPath("/", "a.mp4"), "/a.mp4");
  EXPECT_EQ(JoinPath("", "a.mp4"), "a.mp4");
  EXPECT_TRUE(IsAbsolutePath("/srv/a.mp4"));
  EXPECT_FALSE(IsAbsolutePath("a.mp4"));
  EXPECT_FALSE(IsAbsolutePath("sub/a.mp4"));
}

}  // namespace
}  // namespace tarnwell::platform
