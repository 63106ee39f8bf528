// Paths and names in the file tools of the real server, on Linux and as a Windows program under
// Wine: upload_file judges a path by its text before anything opens it (on Windows a share's
// path connects to its host and a device's name opens the device), download_result stores a file
// under the name its reply states, and a files folder deeper than MAX_PATH works.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/e2e.h"
#include "support/fake_platform.h"
#include "support/skip_note.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"
#include "util/json.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::FakePlatform;
using testing::Reply;
using testing::TargetIsWindows;
using testing::TargetPath;

constexpr std::string_view kStorage = "/storage/object";

Reply CallTool(ChildProcess& server, std::string_view tool, const boost::json::object& arguments) {
  static int id = 0;
  const auto line = server.Call(testing::ToolCallLine(++id, tool, json::Write(arguments)));
  if (!line) {
    ADD_FAILURE() << "no reply to " << tool;
    return {};
  }
  return testing::ParseReply(*line);
}

Reply Upload(ChildProcess& server, const std::string& path) {
  return CallTool(server, "upload_file", {{"path", path}, {"service", "customised_person"}});
}

// The saved file of a download_result answer as a host path; "" with a failure when it failed.
std::string Saved(const Reply& reply) {
  EXPECT_TRUE(reply.text && !reply.is_error) << testing::Describe(reply);
  if (!reply.text || reply.is_error) return "";
  return testing::HostPath(json::Parse(*reply.text)->at("path").get_string());
}

// Counts the opens of the files it watches, by any process (Wine opens a file for the Windows
// program). The kernel queues the event within the open call, so every open made before the
// server answered is counted once the answer is read.
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  void Add(const std::string& path) {
    EXPECT_GE(::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN), 0) << path;
  }
  int Opens() const {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_.get(), buffer, sizeof(buffer))) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens;
  }

 private:
  UniqueFd fd_;
};

// A share on 127.0.0.1 as Wine reaches it: Wine takes "\\host\share\x" from its prefix's
// dosdevices/unc folder rather than from the network. Removed when it goes.
class WineShare {
 public:
  explicit WineShare(const std::string& name) {
    const auto env = testing::LauncherEnv();
    const auto prefix = env.find("WINEPREFIX");
    const char* home = std::getenv("HOME");
    const fs::path root = prefix != env.end() ? fs::path(prefix->second)
                                              : fs::path(home != nullptr ? home : "/") / ".wine";
    folder_ = root / "dosdevices" / "unc" / "127.0.0.1" / name;
    fs::create_directories(folder_);
    testing::WriteFile(file(), "a file on another host");
  }
  ~WineShare() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    // The folders above it go when nothing else is in them.
    if (fs::remove(folder_.parent_path(), ignored)) {
      fs::remove(folder_.parent_path().parent_path(), ignored);
    }
  }
  WineShare(const WineShare&) = delete;
  WineShare& operator=(const WineShare&) = delete;
  [[nodiscard]] std::string file() const { return (folder_ / "x").string(); }

 private:
  fs::path folder_;
};

// A platform that signs in the end-to-end application, hands out an upload URL on itself and
// takes any PUT there, and a folder for the server to use.
class FilePaths : public ::testing::Test {
 protected:
  FilePaths() {
    platform_.Reply("POST", "/open/v1/access_token",
                    {.body = testing::TokenReplyBody("tok-paths", std::time(nullptr) + 3600)});
    platform_.Reply(
        "GET", "/open/v1/common/create_upload_url",
        {.body = R"({"code":0,"msg":"ok","data":{"sign_url":")" + platform_.base_url() +
                 std::string(kStorage) +
                 R"(","full_path":"uploads/f-1","mime_type":"video/mp4","file_id":"f-1"}})"});
    platform_.Reply("PUT", std::string(kStorage), {.body = ""});
  }

  // Starts a server in extended mode whose files folder is `files` (a host path), made here.
  void Start(const std::string& files) {
    fs::create_directories(files);
    server_ = std::make_unique<ChildProcess>(
        testing::ServerCommand(),
        testing::ServerEnv(platform_.base_url(), dir_.path(),
                           {{"TARNWELL_MODE", "extended"}, {"TARNWELL_FILES_DIR", TargetPath(files)}}));
  }

  std::vector<std::string> PutBodies() const {
    std::vector<std::string> bodies;
    for (const auto& request : platform_.requests()) {
      if (request.method == "PUT") bodies.push_back(request.body);
    }
    return bodies;
  }

  void TearDown() override {
    if (!server_) return;
    server_->CloseStdin();
    EXPECT_EQ(server_->Wait(), 0);
  }

  FakePlatform platform_;
  testing::TempDir dir_;
  const std::string root_ = fs::canonical(dir_.path()).string();  // the folder's real path
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(FilePaths, UploadJudgesAPathByItsTextBeforeAnythingOpensIt) {
  const std::string files = root_ + "/files";
  const std::string outside = root_ + "/outside.mp4";
  testing::WriteFile(outside, "outside");
  const std::string share_name = fs::path(root_).filename().string();
  std::unique_ptr<WineShare> share;
  OpenWatch watch;
  watch.Add(outside);
  if (TargetIsWindows()) {
    share = std::make_unique<WineShare>(share_name);
    watch.Add(share->file());
  }
  Start(files);
  testing::WriteFile(files + "/a.mp4", "inside");

  const std::string folder = TargetPath(files);
  const auto outside_the_folder = [&](const std::string& path) {
    return "refused: " + path + " is outside the folder " + folder +
           " that the file tools may use (TARNWELL_FILES_DIR); copy the file there first";
  };
  const auto a_device = [&](const std::string& path) {
    return "refused: " + path +
           " names a device or a system namespace, not a file; upload_file reads only files in "
           "the folder " +
           folder + " (TARNWELL_FILES_DIR)";
  };
  const std::string separator = TargetIsWindows() ? "\\" : "/";
  struct Row {
    std::string name;
    std::string path;
    std::string refusal;
  };
  std::vector<Row> rows = {
      {"dot-dot leaving", ".." + separator + "outside.mp4", ""},
      {"absolute outside", TargetPath(outside), ""},
  };
  if (TargetIsWindows()) {
    const std::string unc = "\\\\127.0.0.1\\" + share_name + "\\x";
    rows.insert(rows.end(), {
                                {"a share", unc, ""},
                                {"a share with slashes", "//127.0.0.1/" + share_name + "/x", ""},
                                {"a share's long form", "\\\\?\\UNC" + unc.substr(1), ""},
                                {"long form outside", "\\\\?\\" + TargetPath(outside), ""},
                                {"a serial port", "COM1", a_device("COM1")},
                                {"a device with an extension", "nul.txt", a_device("nul.txt")},
                                {"a pipe", "\\\\.\\pipe\\x", a_device("\\\\.\\pipe\\x")},
                            });
  } else {
    testing::NoteSkipped("shares, devices and the system's namespaces",
                         "they are Windows' (the server under test is a Linux program)");
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = Upload(*server_, row.path);
    EXPECT_TRUE(reply.is_error) << testing::Describe(reply);
    EXPECT_EQ(reply.text, row.refusal.empty() ? outside_the_folder(row.path) : row.refusal);
  }
  EXPECT_EQ(watch.Opens(), 0) << "a file outside the folder was opened";
  EXPECT_EQ(PutBodies(), std::vector<std::string>{});

  // What lies inside is sent, whichever form names it.
  const std::string inside = TargetIsWindows() ? "\\\\?\\" + TargetPath(files + "/a.mp4")
                                               : "sub/../a.mp4";
  const Reply sent = Upload(*server_, inside);
  EXPECT_FALSE(sent.is_error) << testing::Describe(sent);
  EXPECT_EQ(PutBodies(), std::vector<std::string>{"inside"});
}

TEST_F(FilePaths, ADownloadIsStoredUnderTheNameItsReplyStates) {
  const std::string files = root_ + "/files";
  const struct {
    const char* name;
    std::string url_path;
    std::string file_name;
    std::string stored;
  } cases[] = {
      {"a dot at the end", "/clip", "clip.mp4.", "clip.mp4"},
      {"blanks and dots at the end", "/clip", "take 2 . .", "take 2"},
      {"a device", "/clip", "CON", "_CON"},
      {"a device with an extension", "/clip", "COM1.txt", "_COM1.txt"},
      {"the console", "/clip", "conout$", "_conout$"},
      {"an alternate stream", "/clip", "b.mp4:hidden", "b.mp4hidden"},
      {"what Windows refuses", "/clip", "<q?>*|\".mp4", "q.mp4"},
      {"a device in the URL", "/media/AUX.mp4", "", "_AUX.mp4"},
      {"a stream in the URL", "/media/c.mp4:x", "", "c.mp4x"},
  };
  for (const auto& c : cases) {
    platform_.Reply("GET", c.url_path, {.body = "clip bytes", .content_type = "video/mp4"});
  }
  Start(files);
  std::vector<std::string> stored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object arguments{{"url", platform_.base_url() + c.url_path}};
    if (!c.file_name.empty()) arguments["file_name"] = c.file_name;
    const std::string saved = Saved(CallTool(*server_, "download_result", arguments));
    EXPECT_EQ(saved, files + "/" + c.stored);
    EXPECT_EQ(testing::ReadFile(saved), std::optional<std::string>("clip bytes"));
    stored.push_back(c.stored);
  }
  // Nothing else is in the folder: no file under another name, no temporary file.
  std::ranges::sort(stored);
  EXPECT_EQ(testing::DirectoryNames(files), stored);
}

// The files folder's path is longer than MAX_PATH (260 characters) as the server names it.
TEST_F(FilePaths, AFilesFolderPastMaxPathWorks) {
  platform_.Reply("GET", "/clip.mp4", {.body = "clip bytes", .content_type = "video/mp4"});
  std::string files = root_;
  while (TargetPath(files).size() <= 300) files += "/" + std::string(60, 'd');
  Start(files);
  testing::WriteFile(files + "/a.mp4", "a long way down");

  const Reply sent = Upload(*server_, "a.mp4");
  EXPECT_FALSE(sent.is_error) << testing::Describe(sent);
  EXPECT_EQ(PutBodies(), std::vector<std::string>{"a long way down"});
  const std::string saved = Saved(CallTool(
      *server_, "download_result", {{"url", platform_.base_url() + "/clip.mp4"}}));
  EXPECT_EQ(saved, files + "/clip.mp4");
  EXPECT_EQ(testing::ReadFile(saved), std::optional<std::string>("clip bytes"));

  // Windows itself takes such paths in every call only from a program whose manifest says it
  // takes them.
  if (TargetIsWindows()) {
    const auto executable = testing::ReadFile(testing::TestTarget().server);
    ASSERT_TRUE(executable.has_value());
    EXPECT_NE(executable->find(
                  R"(<windowsSettings xmlns:ws2="http://schemas.microsoft.com/SMI/2016/WindowsSettings">)"),
              std::string::npos);
    EXPECT_NE(executable->find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwell
