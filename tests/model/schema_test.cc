/*
 * Runs Addresses over JSON texts and checks which URLs it reports, under which key and in what
 * order. Each row pairs a text with the Shape it is read against; the text goes in together with
 * its root from json::RootOf, and a callback collects the findings as "key url" strings.
 */
#include "model/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/records.h"
#include "util/json.h"

namespace tarnwell::model {
namespace {

// Addresses are found where the checker finds the fields: any spelling of a key, in lists and
// nested records; null, empty and mistyped values give none.
TEST(ResultAddresses, AreFoundWhereTheCheckerFindsTheirFields) {
  // The key reported is the field's declared name, not the spelling in the text, so "Video_URL" is
  // listed as "video_url". Being a URL is not enough: preview_url and sign_url hold one but are
  // not reported, while full_path is. An empty list means that nothing may be reported.
  const struct {
    std::string_view name;
    const Shape* shape;
    std::string_view value;
    std::vector<std::string> found;  // "key url", in order
  } cases[] = {
      {"every address of a video",
       &kVideoData,
       R"({"video_url":"http://h/v.mp4","subtitle_data_url":"http://h/v.json","preview_url":"http://h/v.png","audio_urls":["http://h/a.wav",null,"http://h/b.wav"]})",
       {"video_url http://h/v.mp4", "subtitle_data_url http://h/v.json",
        "audio_urls http://h/a.wav", "audio_urls http://h/b.wav"}},
      {"a key spelt otherwise",
       &kVideoData,
       R"({"Video_URL":"http://h/v.mp4"})",
       {"video_url http://h/v.mp4"}},
      {"nested records and lists",
       &kGetAudioTaskStateResp,
       R"({"full":{"url":"http://h/full.mp3"},"slice":[{"url":"http://h/1.mp3"},{"url":""}]})",
       {"url http://h/full.mp3", "url http://h/1.mp3"}},
      {"empty, null and mistyped values",
       &kVideoData,
       R"({"video_url":"","subtitle_data_url":null,"audio_urls":"http://h/a.wav"})",
       {}},
      {"a text field that is no address",
       &kCreateUploadUrlData,
       R"({"sign_url":"http://h/put","full_path":"http://h/f.mp4"})",
       {"full_path http://h/f.mp4"}},
      {"not a record", &kVideoData, R"(["http://h/v.mp4"])", {}},
      {"a repeated key counts with its last value",
       &kVideoData,
       R"({"video_url":"http://h/1.mp4","id":"x","video_url":"http://h/2.mp4"})",
       {"video_url http://h/2.mp4"}},
      {"the exact spelling first, else the last other one",
       &kVideoListData,
       R"({"list":[{"VIDEO_URL":"http://h/a","video_url":"http://h/b","Video_Url":"http://h/c"},)"
       R"({"VIDEO_URL":"http://h/a","Video_Url":"http://h/c"}]})",
       {"video_url http://h/b", "video_url http://h/c"}},
      {"escapes and white space",
       &kVideoData,
       " { \"video_url\" :\n \"http:\\/\\/h\\/\\u00e9 \\\"q\\\".mp4\" } ",
       {"video_url http://h/\xC3\xA9 \"q\".mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> found;
    // Turns each address into a string of its own as it is reported, so that the whole list can be
    // compared at once, order included.
    Addresses(c.value, json::RootOf(c.value), *c.shape, [&found](Address address) {
      found.push_back(std::string(address.key) + " " + address.url);
      return true;
    });
    EXPECT_EQ(found, c.found);
  }
}

}  // namespace
}  // namespace tarnwell::model
