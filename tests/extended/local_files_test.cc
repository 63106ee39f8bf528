// upload_file and download_result against a scripted platform on 127.0.0.1: what reaches the
// platform, what lands in the files folder, and what is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "openapi/content_decoding.h"
#include "platform/platform.h"
#include "support/e2e.h"
#include "support/file_access.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/scoped_env.h"
#include "support/skip_note.h"
#include "util/json.h"
#include "support/unique_fd.h"

namespace tarnwell {
namespace {

using testing::DirectoryNames;
using testing::FakePlatform;
using testing::ReadFile;
using testing::Reply;
using testing::ScriptedReply;
using testing::ServerHarness;
using testing::WriteFile;

// Serves twice in ScriptUploads, as the path inside sign_url and as the route that takes the PUT,
// so the two cannot drift apart.
constexpr std::string_view kStorage = "/storage/object";

// Counts copies, not bytes: Repeat("é", 99) is 198 bytes long in UTF-8, which is what the
// name-length cases rely on.
std::string Repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The whole message is compared for equality, so a change to its wording in the server has to be
// made here too. The value is quoted just as it was set, for example "2 GB".
std::string RangeError(std::string_view variable, std::string_view value) {
  return std::string(variable) + " must be a whole number of MiB from 1 to 1048576; it is \"" +
         std::string(value) + "\"";
}

class LocalFiles : public ::testing::Test {
 protected:
  LocalFiles() {
    for (const char* name :
         {"TARNWELL_FILES_DIR", "TARNWELL_MAX_UPLOAD_MB", "TARNWELL_MAX_DOWNLOAD_MB",
          "TARNWELL_DOWNLOAD_HOSTS"}) {
      env_.Unset(name);
    }
  }

  // Assembles the server in extended mode with the environment as the test has set it; the
  // files folder is empty.
  void Start() {
    // May be called again within a test: a new harness takes the place of the old one, while
    // platform_ stays, along with its scripted replies and recorded requests.
    harness_ = std::make_unique<ServerHarness>(platform_, "", ServerHarness::Mode::kExtended);
    harness_->ScriptToken();
    // Symbolic links are resolved because the tests compare whole path strings with the server's
    // answers. canonical throws if the folder does not exist, so the harness must come first.
    files_ = std::filesystem::canonical(harness_->dir.File("files")).string();
  }

  // The platform hands out an upload URL on itself and takes any PUT there.
  void ScriptUploads() {
    const std::string data = R"({"sign_url":")" + platform_.base_url() + std::string(kStorage) +
                             R"(","full_path":"uploads/f-1","key":"k","mime_type":"video/mp4",)"
                             R"("file_id":"f-1"})";
    platform_.Reply("GET", "/open/v1/common/create_upload_url",
                    {.body = R"({"code":0,"msg":"ok","data":)" + data + "}"});
    platform_.Reply("PUT", std::string(kStorage), {.body = ""});
  }

  Reply Call(std::string_view tool, const std::string& arguments) {
    return testing::ParseReply(harness_->CallTool(tool, arguments));
  }
  // The path is pasted into the JSON unescaped, so it must hold no quote or backslash. The same
  // goes for both arguments of Download.
  Reply Upload(std::string_view path) {
    return Call("upload_file",
                R"({"path":")" + std::string(path) + R"(","service":"customised_person"})");
  }
  // Without a name, file_name is left out altogether and the saved name comes from the URL:
  // /limit.mp4 is saved as limit.mp4.
  Reply Download(const std::string& url, std::string_view name = "") {
    std::string arguments = R"({"url":")" + url + "\"";
    if (!name.empty()) arguments += R"(,"file_name":")" + std::string(name) + "\"";
    return Call("download_result", arguments + "}");
  }
  // The "path" of a download_result answer; "" (and a failure) when the call failed.
  static std::string SavedPath(const Reply& reply) {
    EXPECT_FALSE(reply.is_error) << testing::Describe(reply);
    // EXPECT_FALSE does not stop the function, so this return keeps a failed call from being
    // parsed as an answer.
    if (reply.is_error || !reply.text) return "";
    const auto answer = json::Parse(*reply.text);
    return std::string(answer->at("path").get_string());
  }

  // Gathers the PUT bodies from the platform's whole life, not just those of the latest call.
  std::vector<std::string> UploadedBodies() const {
    std::vector<std::string> bodies;
    for (const auto& request : platform_.requests()) {
      if (request.method == "PUT") bodies.push_back(request.body);
    }
    return bodies;
  }

  // Members are destroyed in reverse order: the harness goes before the platform it talks to, and
  // the environment is restored last.
  testing::ScopedEnv env_;
  FakePlatform platform_;
  std::unique_ptr<ServerHarness> harness_;
  std::string files_;  // the real path of the files folder
};

// The path upload_file checks is swapped, over and over, between a file inside the folder and a
// link to a file outside; only the inside file may ever reach the platform.
TEST_F(LocalFiles, ALinkSwappedInDuringAnUploadIsNeverSent) {
  Start();
  ScriptUploads();
  const std::string secret = harness_->dir.File("secret.txt");
  WriteFile(secret, "secret bytes from outside");
  const std::string inside(25, 'i');  // as long as the secret, so the size cannot tell them apart
  // A second name for the inside file. The swapper makes hard links from it, so the bytes survive
  // each time clip.mp4 is replaced by the symbolic link.
  const std::string original = files_ + "/.inside";
  WriteFile(original, inside);
  const std::string path = files_ + "/clip.mp4";
  ASSERT_EQ(::link(original.c_str(), path.c_str()), 0);

  // Each state is made under another name and renamed over the path, so the path always names
  // one or the other, each for about as long.
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    const std::string file = files_ + "/.swap-file";
    const std::string link = files_ + "/.swap-link";
    // Results are ignored because a step that fails leaves the path naming one of the two files,
    // and the next round tries again.
    while (!stop) {
      (void)::symlink(secret.c_str(), link.c_str());
      (void)::rename(link.c_str(), path.c_str());
      (void)::link(original.c_str(), file.c_str());
      (void)::rename(file.c_str(), path.c_str());
    }
  });
  int sent = 0;
  int refused = 0;
  bool leaked = false;
  // Many attempts give both outcomes a chance to occur; the loop ends at the first leak. Calls run
  // one after another, so looking at the last body after each is enough to spot one.
  for (int attempt = 0; attempt < 500 && !leaked; ++attempt) {
    const Reply reply = Upload("clip.mp4");
    ++(reply.is_error ? refused : sent);
    const auto bodies = UploadedBodies();
    leaked = !bodies.empty() && bodies.back() != inside;
  }
  // The thread uses this function's locals by reference, and destroying a std::thread that is
  // still joinable ends the process. No ASSERT may therefore return between its start and this
  // join.
  stop = true;
  swapper.join();

  EXPECT_FALSE(leaked) << "the file outside was sent after " << sent + refused << " calls";
  // Checks the count as well as the bytes: each accepted call made one PUT, and the refused calls
  // made none.
  EXPECT_EQ(UploadedBodies(), std::vector<std::string>(static_cast<std::size_t>(sent), inside));
  // Both sides of the swap were met.
  EXPECT_GT(sent, 0);
  EXPECT_GT(refused, 0);
}

// A plain open of a FIFO for reading blocks until some process opens it for writing, and nothing
// here does so unless the call hangs.
TEST_F(LocalFiles, AFifoIsRefusedWithoutWaitingForAWriter) {
  Start();
  ScriptUploads();
  const std::string fifo = files_ + "/pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The async policy matters: a deferred call would not run until get, and wait_for would never
  // report it ready.
  auto call = std::async(std::launch::async, [this] { return Upload("pipe.mp4"); });
  if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The call waits for a writer: give it one, so that the test ends.
    const UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ADD_FAILURE() << "upload_file waited for a writer on a FIFO";
  }
  // If a writer was needed, it has been closed by now, so a read of the pipe meets end of file and
  // get can return.
  const Reply reply = call.get();
  EXPECT_EQ(reply.text.value_or(""), fifo + " is not a regular file") << testing::Describe(reply);
  EXPECT_TRUE(UploadedBodies().empty());
}

TEST_F(LocalFiles, AFailedDownloadLeavesNoFileAndTheNextOneWorks) {
  env_.Set("TARNWELL_MAX_DOWNLOAD_MB", "1");
  Start();
  const std::string mebibyte(1 << 20, 'm');
  // Exactly the limit is kept.
  platform_.Reply("GET", "/limit.mp4",
                  {.body = mebibyte, .content_type = "application/octet-stream"});
  // The size part comes from the server's own function, so just the text around it is fixed here.
  const std::string too_large =
      "download failed: " + openapi::BodyTooLarge(1 << 20) + " (TARNWELL_MAX_DOWNLOAD_MB)";
  const struct {
    std::string_view name;
    ScriptedReply reply;
    // Compared as a prefix: what follows "download failed: " after a cut connection is left open.
    std::string error_start;
  } cases[] = {
      {"over the limit, its length announced", {.body = mebibyte, .body_copies = 3}, too_large},
      {"over the limit, ending only with the connection",
       {.body = mebibyte, .body_copies = 64, .until_close = true},
       too_large},
      {"one byte over", {.body = mebibyte + "x"}, too_large},
      {"an error status with a body",
       {.status = 404, .body = "no such result"},
       "download refused with HTTP status 404"},
      {"cut off mid-body", {.body = "partial", .reset_mid_body = true}, "download failed: "},
  };
  // Each failure is followed by a good download on the same server, so anything a failure left
  // behind would show up there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Reply("GET", "/result.mp4", c.reply);
    const Reply failed = Download(platform_.base_url() + "/result.mp4");
    EXPECT_TRUE(failed.text.value_or("").starts_with(c.error_start)) << testing::Describe(failed);
    // Relies on the unlink that ends each round. With limit.mp4 still there, this list would not
    // be empty and the next copy would get another name.
    EXPECT_EQ(DirectoryNames(files_), std::vector<std::string>{});

    const std::string saved = SavedPath(Download(platform_.base_url() + "/limit.mp4"));
    EXPECT_EQ(saved, files_ + "/limit.mp4");
    // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print a mebibyte of text.
    EXPECT_TRUE(ReadFile(saved) == mebibyte);
    ::unlink(saved.c_str());
  }
}

TEST_F(LocalFiles, ANameComesBackAsTheFileOnDisk) {
  Start();
  platform_.Reply("GET", "/clip",
                  {.body = "clip bytes", .content_type = "application/octet-stream"});
  // Names are cut to at most 200 bytes, on a character boundary. "a" and 99 two-byte letters make
  // 199, and one more would make 201; 66 three-byte characters make 198; "ab" and 49 four-byte
  // ones make 198, and the cut takes ".mp4" with it. Files stay in the folder between rows, so the
  // saved names must differ.
  const struct {
    std::string_view name;
    std::string file_name;
    // Bidirectional controls are dropped since they change how a name looks: "evil", U+202E,
    // "gnp.exe" is displayed as "evilexe.png". An invalid byte becomes U+FFFD, while U+200D, which
    // is no such control, is kept.
    std::string saved;
  } cases[] = {
      // 200 bytes would end inside a character.
      {"two-byte characters", "a" + Repeat("é", 125), "a" + Repeat("é", 99)},
      {"three-byte characters", Repeat("日", 70), Repeat("日", 66)},
      {"four-byte characters", "ab" + Repeat("😀", 50) + ".mp4", "ab" + Repeat("😀", 49)},
      {"a right-to-left override", "evil\u202Egnp.exe", "evilgnp.exe"},
      {"every bidirectional control",
       "a\u061Cb\u200Ec\u200Fd\u202Ae\u202Bf\u202Cg\u202Dh\u202Ei\u2066j\u2067k\u2068l\u2069m.txt",
       "abcdefghijklm.txt"},
      {"invalid UTF-8", "bad\xFF.mp4", "bad\uFFFD.mp4"},
      {"letters beside the controls stay", "ü\u200Dñ.mp4", "ü\u200Dñ.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved = SavedPath(Download(platform_.base_url() + "/clip", c.file_name));
    EXPECT_EQ(saved, files_ + "/" + c.saved);
    EXPECT_EQ(ReadFile(saved), std::optional<std::string>("clip bytes"));
  }
}

TEST_F(LocalFiles, TheFilesFolderIsMadeOnFirstUseAndTrustedOnlyWhenTheUsersOwn) {
  Start();
  ScriptUploads();
  platform_.Reply("GET", "/clip.mp4", {.body = "clip", .content_type = "application/octet-stream"});
  const std::string url = platform_.base_url() + "/clip.mp4";
  const std::string folder = harness_->dir.File("files");

  // A new install has no files folder: the first download makes it, for the user alone, and so
  // does an upload, which then finds no file there.
  std::filesystem::remove_all(folder);
  EXPECT_EQ(SavedPath(Download(url)), folder + "/clip.mp4");
  EXPECT_EQ(testing::FileMode(folder), 0700);
  std::filesystem::remove_all(folder);
  const Reply missing = Upload("clip.mp4");
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "open " + folder + "/clip.mp4: no such file or directory");
  EXPECT_EQ(testing::FileMode(folder), 0700);

  // Another user's folder, or one that others may write, is neither read nor written.
  WriteFile(folder + "/clip.mp4", "clip");
  const struct {
    std::string_view name;
    bool another_owner;
    bool group;
    std::string_view why;
  } cases[] = {
      {"another user's folder", true, false, " belongs to another user"},
      {"a folder that everyone may write", false, false, " can be written by others"},
      {"a group-writable folder", false, true, " can be written by others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto changed = c.another_owner ? testing::GiveToAnotherUser(folder)
                                         : testing::LetOthersWrite(folder, c.group);
    if (!changed) {
      testing::NoteSkipped(c.name, changed.error().text);
      continue;
    }
    platform_.ClearRequests();
    for (const Reply& reply : {Download(url), Upload("clip.mp4")}) {
      EXPECT_TRUE(reply.is_error) << testing::Describe(reply);
      EXPECT_EQ(reply.text->rfind("refused: " + folder + std::string(c.why), 0), 0U)
          << testing::Describe(reply);
      EXPECT_NE(reply.text->find(platform::kNotPrivate), std::string::npos);
    }
    EXPECT_TRUE(platform_.requests().empty());
    EXPECT_EQ(DirectoryNames(folder), std::vector<std::string>{"clip.mp4"});
    // Mended, the folder serves again.
    if (c.another_owner) {
      ASSERT_TRUE(testing::GiveToAnotherUser(folder, /*back=*/true).has_value());
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_FALSE(Upload("clip.mp4").is_error);
  }
}

TEST_F(LocalFiles, TheUrlSchemeMayBeInAnyLetterCase) {
  FakePlatform secure(testing::Tls{});
  env_.Set("SSL_CERT_FILE", secure.cert_file());
  // The HTTPS server is on loopback too, at an origin other than the platform's.
  env_.Set("TARNWELL_DOWNLOAD_HOSTS", "127.0.0.1");
  Start();
  platform_.Reply("GET", "/a.mp4", {.body = "plain", .content_type = "application/octet-stream"});
  secure.Reply("GET", "/b.mp4", {.body = "secure", .content_type = "application/octet-stream"});
  const std::string plain_rest = platform_.base_url().substr(4) + "/a.mp4";  // "://127..."
  const std::string secure_rest = secure.base_url().substr(5) + "/b.mp4";
  const struct {
    std::string url;
    std::string saved;
    std::string bytes;
  } cases[] = {
      {"HTTP" + plain_rest, "a.mp4", "plain"},
      {"hTtP" + plain_rest, "a (1).mp4", "plain"},
      {"HTTPS" + secure_rest, "b.mp4", "secure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string saved = SavedPath(Download(c.url));
    EXPECT_EQ(saved, files_ + "/" + c.saved);
    EXPECT_EQ(ReadFile(saved), std::optional<std::string>(c.bytes));
  }
}

TEST_F(LocalFiles, ASizeSettingOutOfRangeFailsItsToolNamingTheRange) {
  const struct {
    std::string_view variable;
    std::string value;
  } cases[] = {
      {"TARNWELL_MAX_UPLOAD_MB", "17592186044416"},  // 2^44 MiB: 2^64 bytes, which wrapped to 0
      {"TARNWELL_MAX_UPLOAD_MB", "0"},
      {"TARNWELL_MAX_DOWNLOAD_MB", "17592186044416"},
      {"TARNWELL_MAX_DOWNLOAD_MB", "2 GB"},
  };
  // Scripted once for all rounds, since the platform outlives each harness.
  platform_.Reply("GET", "/clip.mp4", {.body = "clip", .content_type = "application/octet-stream"});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    // Lives for one round, so the next row starts with just its own variable set and the other
    // tool has its default limit.
    testing::ScopedEnv setting;
    setting.Set(std::string(c.variable), c.value);
    Start();
    ScriptUploads();
    WriteFile(files_ + "/clip.mp4", "clip");
    const bool upload = c.variable == "TARNWELL_MAX_UPLOAD_MB";
    const Reply failed = upload ? Upload("clip.mp4") : Download(platform_.base_url() + "/clip.mp4");
    // The server still starts with a bad setting; the error comes as the answer to the call.
    EXPECT_EQ(failed.text.value_or(""), RangeError(c.variable, c.value))
        << testing::Describe(failed);
    // The other tool is not held up by it.
    const Reply other = upload ? Download(platform_.base_url() + "/clip.mp4") : Upload("clip.mp4");
    EXPECT_FALSE(other.is_error) << testing::Describe(other);
  }
  // The top of the range is taken by both.
  env_.Set("TARNWELL_MAX_UPLOAD_MB", "1048576");
  // 1048576 MiB is 2^20 times 2^20, or 2^40 bytes, which fits easily in 64 bits.
  env_.Set("TARNWELL_MAX_DOWNLOAD_MB", "1048576");
  Start();
  ScriptUploads();
  WriteFile(files_ + "/clip.mp4", "clip");
  EXPECT_FALSE(Upload("clip.mp4").is_error);
  EXPECT_FALSE(Download(platform_.base_url() + "/clip.mp4").is_error);
}

}  // namespace
}  // namespace tarnwell
