// Where files are, as the file tools and the token cache judge it: real paths that agree between
// a folder and the files in it, whatever name a file was given by, and further names that never
// replace a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace tarnwell::platform {
namespace {

namespace fs = std::filesystem;

std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PlatformFiles, RealPathsOfAFolderAndTheFilesInItAgree) {
  const testing::TempDir dir;
  ASSERT_TRUE(fs::create_directory(dir.File("sub")));
  std::ofstream(dir.File("sub/a.txt")) << "a";
  const auto folder = RealPath(dir.File("sub"));
  ASSERT_TRUE(folder.has_value()) << folder.error().text;
  EXPECT_TRUE(IsAbsolutePath(*folder)) << *folder;
  const std::string expected = JoinPath(*folder, "a.txt");

  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const std::string names[] = {
      dir.File("sub/a.txt"),
      dir.File("sub/./a.txt"),
      dir.File("sub/../sub/a.txt"),
      "sub/a.txt",  // relative to the working folder
#ifdef _WIN32
      dir.path() + "\\sub\\a.txt",
      dir.File("SUB/A.TXT"),  // Windows' names are the same in any letter case
#endif
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto real = RealPath(name);
    ASSERT_TRUE(real.has_value()) << real.error().text;
    EXPECT_EQ(*real, expected);
    EXPECT_TRUE(IsInside(*folder, *real));
    auto file = OpenForReading(name);
    ASSERT_TRUE(file.has_value()) << file.error().text;
    const auto opened = file->RealPath();
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(*opened, expected);
  }
  fs::current_path(previous);

  const auto missing = RealPath(dir.File("sub/absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().text;
}

TEST(PlatformFiles, AddNameGivesAFurtherNameAndNeverReplacesOne) {
  const testing::TempDir dir;
  std::ofstream(dir.File("first")) << "first";
  std::ofstream(dir.File("taken")) << "taken";

  const auto added = AddName(dir.File("first"), dir.File("second"));
  EXPECT_FALSE(added.has_value()) << added->text;
  EXPECT_EQ(Content(dir.File("second")), "first");
  EXPECT_EQ(Content(dir.File("first")), "first");

  const auto refused = AddName(dir.File("first"), dir.File("taken"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, Error::Kind::kExists) << refused->text;
  EXPECT_EQ(Content(dir.File("taken")), "taken");
}

// Folders deeper than MAX_PATH (260 characters) hold files as any other; Windows takes such paths
// in their long form alone.
TEST(PlatformFiles, PathsPastMaxPathWorkInEveryFileCall) {
  const testing::TempDir dir;
  std::string folder = dir.path();
  while (folder.size() <= 300) {
    folder = JoinPath(folder, std::string(60, 'd'));
    const auto failed = MakePrivateFolder(folder);
    ASSERT_FALSE(failed.has_value()) << failed->text;
  }
  const auto real_folder = RealPath(folder);
  ASSERT_TRUE(real_folder.has_value()) << real_folder.error().text;
  const auto write = [&](std::string_view bytes) {
    auto file = CreatePrivateFile(folder, ".part-");
    EXPECT_TRUE(file.has_value()) << file.error().text;
    if (!file) return std::string();
    EXPECT_FALSE(file->Write(bytes).has_value());
    EXPECT_FALSE(file->SyncAndClose().has_value());
    return file->path();
  };
  const std::string name = JoinPath(folder, "a.mp4");
  const std::string first = write("first");
  const auto added = AddName(first, name);
  EXPECT_FALSE(added.has_value()) << added->text;
  RemoveName(first);
  EXPECT_TRUE(RealPath(first).error().IsNotFound());
  const std::string second = write("second");
  const auto replaced = Replace(second, name);
  EXPECT_FALSE(replaced.has_value()) << replaced->text;

  auto file = OpenForReading(name);
  ASSERT_TRUE(file.has_value()) << file.error().text;
  EXPECT_EQ(file->ReadAll(100), "second");
  EXPECT_EQ(file->RealPath(), JoinPath(*real_folder, "a.mp4"));
  file = File();
  RemoveName(name);
  EXPECT_TRUE(RealPath(name).error().IsNotFound());
}

}  // namespace
}  // namespace tarnwell::platform
