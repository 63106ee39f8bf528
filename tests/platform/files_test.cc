// Where files are, as the file tools and the token cache judge it: real paths that agree between
// a folder and the files in it, whatever name a file was given by, further names that never
// replace a file, and whether a file or folder is the user's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "support/file_access.h"
#include "support/skip_note.h"
#include "support/temp_dir.h"

namespace tarnwell::platform {
namespace {

namespace fs = std::filesystem;

// Reads the raw bytes of a file; binary mode keeps Windows from changing line ends on the way. A
// file that cannot be opened gives an empty string and no error, since an iterator over a failed
// stream equals the end at once. Comparing with text that is not empty therefore also fails when
// the file is missing.
std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each name goes through RealPath twice, once as text and once through the opened file, and both
// answers must be the same string. IsInside judges strings alone, so a folder and its files have
// to be spelled alike.
TEST(PlatformFiles, RealPathsOfAFolderAndTheFilesInItAgree) {
  const testing::TempDir dir;
  ASSERT_TRUE(fs::create_directory(dir.File("sub")));
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before anything below opens it.
  std::ofstream(dir.File("sub/a.txt")) << "a";
  const auto folder = RealPath(dir.File("sub"));
  ASSERT_TRUE(folder.has_value()) << folder.error().text;
  EXPECT_TRUE(IsAbsolutePath(*folder)) << *folder;
  // Built from the folder's real path and not from the name the test made, because the temporary
  // folder may itself lie behind a link.
  const std::string expected = JoinPath(*folder, "a.txt");

  const fs::path previous = fs::current_path();
  // The working folder belongs to the whole process; the relative name in the list is found only
  // while it is this one.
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
    // Asked of the open file, not of its name, so this is where the file that was really opened
    // lies.
    const auto opened = file->RealPath();
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(*opened, expected);
  }
  fs::current_path(previous);

  // A missing file must be told apart from other failures, so the kind of error is checked and not
  // just that there is one.
  const auto missing = RealPath(dir.File("sub/absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().text;
}

TEST(PlatformFiles, AddNameGivesAFurtherNameAndNeverReplacesOne) {
  const testing::TempDir dir;
  std::ofstream(dir.File("first")) << "first";
  std::ofstream(dir.File("taken")) << "taken";

  const auto added = AddName(dir.File("first"), dir.File("second"));
  EXPECT_TRUE(added.has_value()) << added.error().text;
  // Both names must read the same afterwards. Had the file been renamed instead, "first" would be
  // gone and Content would give an empty string.
  EXPECT_EQ(Content(dir.File("second")), "first");
  EXPECT_EQ(Content(dir.File("first")), "first");

  const auto refused = AddName(dir.File("first"), dir.File("taken"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::kExists) << refused.error().text;
  // The error alone would not show that the file was spared, so its bytes are read again.
  EXPECT_EQ(Content(dir.File("taken")), "taken");
}

// The changes run in order on one file, each starting from what the last one left: "read" needs
// the content "first", so it has to come before the rewriting. The identity is taken afresh before
// each change, so a round compares only what its own change did.
TEST(PlatformFiles, AFileKeepsItsIdentityUntilItIsReplacedRewrittenOrGivenOtherPermissions) {
  const testing::TempDir dir;
  const std::string path = dir.File("it");
  std::ofstream(path, std::ios::binary) << "first";
  const struct {
    std::string_view name;
    std::function<Status()> change;  // what it changes; an error when this system cannot
  } changes[] = {
      {"read", [&]() -> Status { return Content(path) == "first" ? Status() : Fail("unread"); }},
      {"left alone", []() -> Status { return {}; }},
      {"rewritten in place with another size",
       [&]() -> Status {
         // Goes from 5 bytes to 7, so the size alone tells the two apart, even where the clock of
         // file times is too coarse to show a quick rewrite.
         std::ofstream(path, std::ios::binary | std::ios::trunc) << "second!";
         return {};
       }},
      {"replaced by a file of the same size",
       [&]() -> Status {
         // These are 7 bytes, as many as "second!" before them, so the size cannot give the
         // replacement away and the identity must rest on something else too.
         std::ofstream(dir.File("new"), std::ios::binary) << "third!!";
         return Replace(dir.File("new"), path);
       }},
      {"made writable by others", [&] { return testing::LetOthersWrite(path, false); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const auto before = Identify(path);
    ASSERT_TRUE(before.has_value()) << before.error().text;
    // A change this system cannot make is noted and passed over; the next round still works, as it
    // identifies the file anew.
    if (auto changed = c.change(); !changed) {
      testing::NoteSkipped(c.name, changed.error().text);
      continue;
    }
    const auto after = Identify(path);
    ASSERT_TRUE(after.has_value()) << after.error().text;
    EXPECT_EQ(*after == *before, c.name == "read" || c.name == "left alone");
  }

  const auto missing = Identify(dir.File("absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().text;
  // A link is identified itself, not the file it leads to.
  if (const auto linked = testing::MakeSymlink(path, dir.File("link")); !linked) {
    testing::NoteSkipped("a link to the file", linked.error().text);
  } else {
    const auto link = Identify(dir.File("link"));
    ASSERT_TRUE(link.has_value()) << link.error().text;
    EXPECT_NE(*link, Identify(path).value());
  }
}

// Every case makes a fresh file or folder, changes it, and looks at the refusal. A folder is
// judged while it is opened, but a file opens all the same and is judged afterwards by
// CheckPrivate.
TEST(PlatformFiles, OnlyTheUsersOwnFilesAndFoldersAreTrusted) {
  enum class Change { kNone, kOthersWrite, kGroupWrites, kAnotherOwner };
  const struct {
    std::string_view name;
    bool folder;
    Change change;
    std::string_view why;  // how the refusal goes on after "refused: PATH", or "" when trusted
  } cases[] = {
      {"the user's own folder", true, Change::kNone, ""},
      {"the user's own file", false, Change::kNone, ""},
      {"a folder that everyone may write", true, Change::kOthersWrite, " can be written by others"},
      {"a file that everyone may write", false, Change::kOthersWrite, " can be written by others"},
      {"a group-writable folder", true, Change::kGroupWrites, " can be written by others"},
      {"a group-writable file", false, Change::kGroupWrites, " can be written by others"},
      {"another user's folder", true, Change::kAnotherOwner, " belongs to another user"},
      {"another user's file", false, Change::kAnotherOwner, " belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    const std::string path = dir.File("it");
    if (c.folder) {
      ASSERT_TRUE(MakePrivateFolder(path).has_value());
    } else {
      auto made = OpenForReading(path, /*create=*/true);
      ASSERT_TRUE(made.has_value()) << made.error().text;
    }
    // Holds why the change could not be made here. It stays unset when the change worked, and for
    // kNone, where there is nothing to change.
    std::optional<std::string> not_here;
    if (c.change == Change::kGroupWrites && testing::FileAccessUnknown()) {
      // Wine makes an access list from the Unix mode, where only the user and Everyone show.
      not_here = *testing::FileAccessUnknown();
    } else if (c.change == Change::kOthersWrite || c.change == Change::kGroupWrites) {
      // The second argument picks who may write: true for the group, false for everyone.
      auto changed = testing::LetOthersWrite(path, c.change == Change::kGroupWrites);
      if (!changed) not_here = std::move(changed.error().text);
    } else if (c.change == Change::kAnotherOwner) {
      auto changed = testing::GiveToAnotherUser(path);
      if (!changed) not_here = std::move(changed.error().text);
    }
    // Without the change the item would still be the user's own, and the refusal expected below
    // would not come.
    if (not_here) {
      testing::NoteSkipped(c.name, *not_here);
      continue;
    }

    auto opened = c.folder ? OpenPrivateFolder(path) : OpenForReading(path);
    // Starts as success; the branches below bring both ways of judging into this one result.
    Status checked;
    if (c.folder) {
      if (!opened) checked = Fail(opened.error());
    } else {
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
      checked = CheckPrivate(*opened);
    }
    if (c.why.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text;
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, Error::Kind::kNotPrivate);
    const std::string& text = checked.error().text;
    // Searching backwards from position 0 can match only at the very start, so this tests how the
    // message begins and leaves its end free.
    EXPECT_EQ(text.rfind("refused: " + path + std::string(c.why), 0), 0U) << text;
    EXPECT_NE(text.find(kNotPrivate), std::string::npos) << text;
#ifndef _WIN32
    // The fix is named, and mends it.
    const std::string fix =
        c.change == Change::kAnotherOwner ? "chown " : "chmod go-w " + path;
    // For another owner only the command word is looked for; for the write permissions the whole
    // command with its path must be there.
    EXPECT_NE(text.find(fix), std::string::npos) << text;
    if (c.change == Change::kAnotherOwner) {
      ASSERT_TRUE(testing::GiveToAnotherUser(path, /*back=*/true).has_value());
    } else {
      std::filesystem::permissions(path, fs::perms::group_write | fs::perms::others_write,
                                   fs::perm_options::remove);
    }
    // For a file it is the folder around it that is opened here; the file itself is checked again
    // below.
    auto mended = OpenPrivateFolder(c.folder ? path : dir.path());
    EXPECT_TRUE(mended.has_value()) << mended.error().text;
    if (!c.folder) {
      auto file = OpenForReading(path);
      ASSERT_TRUE(file.has_value());
      EXPECT_TRUE(CheckPrivate(*file).has_value());
    }
#endif
  }
}

TEST(PlatformFiles, APrivateFolderIsOpenedThroughLinksAndMustBeAFolder) {
  const testing::TempDir dir;
  ASSERT_TRUE(MakePrivateFolder(dir.File("folder")).has_value());
  std::ofstream(dir.File("file")) << "x";
  const auto real = RealPath(dir.File("folder"));
  ASSERT_TRUE(real.has_value());

  auto opened = OpenPrivateFolder(dir.File("folder"));
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  // An error turns into an empty string here, which cannot equal a real path, so a failure shows
  // as a mismatch.
  EXPECT_EQ(opened->RealPath().value_or(""), *real);
  if (const auto linked = testing::MakeSymlink(dir.File("folder"), dir.File("link")); !linked) {
    testing::NoteSkipped("a link to the folder", linked.error().text);
  } else {
    auto through = OpenPrivateFolder(dir.File("link"));
    ASSERT_TRUE(through.has_value()) << through.error().text;
    EXPECT_EQ(through->RealPath().value_or(""), *real);
  }

  const auto missing = OpenPrivateFolder(dir.File("absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().text;
  const auto file = OpenPrivateFolder(dir.File("file"));
  ASSERT_FALSE(file.has_value());
  // The whole text is compared, so a plain file is refused for what it is and not reported as
  // missing.
  EXPECT_EQ(file.error().text, "open " + dir.File("file") + ": not a directory");
}

// Folders deeper than MAX_PATH (260 characters) hold files as any other; Windows takes such paths
// in their long form alone.
TEST(PlatformFiles, PathsPastMaxPathWorkInEveryFileCall) {
  const testing::TempDir dir;
  std::string folder = dir.path();
  // Each turn adds a separator and 60 characters, one level at a time because each folder is made
  // inside the last. From a start of 20 characters the lengths run 81, 142, 203, 264, 325, and the
  // loop ends there with five folders.
  while (folder.size() <= 300) {
    folder = JoinPath(folder, std::string(60, 'd'));
    const auto made = MakePrivateFolder(folder);
    ASSERT_TRUE(made.has_value()) << made.error().text;
  }
  const auto real_folder = RealPath(folder);
  ASSERT_TRUE(real_folder.has_value()) << real_folder.error().text;
  // Makes a finished file in the deep folder and returns its path, or an empty string if it could
  // not be created. It returns a value, so the ASSERT macros, which need a void function, cannot
  // be used. The file is closed before its path is handed out, so AddName and Replace get complete
  // content.
  const auto write = [&](std::string_view bytes) {
    auto file = CreatePrivateFile(folder, ".part-");
    EXPECT_TRUE(file.has_value()) << file.error().text;
    if (!file) return std::string();
    EXPECT_TRUE(file->Write(bytes).has_value());
    EXPECT_TRUE(file->SyncAndClose().has_value());
    return file->path();
  };
  const std::string name = JoinPath(folder, "a.mp4");
  const std::string first = write("first");
  const auto added = AddName(first, name);
  EXPECT_TRUE(added.has_value()) << added.error().text;
  // The content now has two names; taking the first away must leave the other, which Replace then
  // finds already taken.
  RemoveName(first);
  EXPECT_TRUE(RealPath(first).error().IsNotFound());
  const std::string second = write("second");
  const auto replaced = Replace(second, name);
  EXPECT_TRUE(replaced.has_value()) << replaced.error().text;

  auto file = OpenForReading(name);
  ASSERT_TRUE(file.has_value()) << file.error().text;
  EXPECT_EQ(file->ReadAll(100), "second");
  EXPECT_EQ(file->RealPath(), JoinPath(*real_folder, "a.mp4"));
  // Lets go of the open file before its name is removed. On Windows a removed name can linger
  // while a handle is open, and the check after it would not find it gone.
  file = File();
  RemoveName(name);
  EXPECT_TRUE(RealPath(name).error().IsNotFound());
}

}  // namespace
}  // namespace tarnwell::platform
