#include "model/shape.h"

#include <gtest/gtest.h>

#include <string>

#include "model/records.h"
#include "util/json.h"

namespace tarnwell::model {
namespace {

// A record whose keys differ only in case, to show that an exact spelling wins.
constexpr Field kCaseClashFields[] = {{"id", &kText}, {"ID", &kInt32}};
constinit const Shape kCaseClash{
    .name = "CaseClash", .kind = Kind::kRecord, .fields = kCaseClashFields};

TEST(ReplyShape, ChecksDataAgainstItsRecord) {
  const struct {
    const Shape* shape;
    std::string_view data;
    bool fits;
    std::string_view error;  // the exact text, where the row pins it
  } cases[] = {
      // null never fails, at the root, in a field or as a list entry.
      {&kVideoData, "null", true, ""},
      {&kText, "null", true, ""},
      {&kGetAudioTaskStateResp, R"({"full":null,"slice":[null]})", true, ""},
      {&kGetAudioTaskStateResp, R"({"subtitles":[null],"focus_titles":null,"text":["a",null]})",
       true, ""},
      {&kGetAudioTaskStateResp, R"({"status":"1"})", false,
       "GetAudioTaskStateResp.status: expected a 32-bit integer, got string"},
      {&kGetAudioTaskStateResp, R"({"text":"a"})", false,
       "GetAudioTaskStateResp.text: expected an array, got string"},
      {&kGetAudioTaskStateResp, R"({"text":["a",1]})", false,
       "GetAudioTaskStateResp.text[1]: expected a string, got number 1"},
      {&kGetAudioTaskStateResp, R"({"full":[]})", false,
       "GetAudioTaskStateResp.full: expected an object, got array"},
      {&kGetAudioTaskStateResp,
       R"({"subtitles":[null,{"start_time":0.5,"end_time":1e3,"keywords":[{"level":2.5}]}]})",
       false,
       "GetAudioTaskStateResp.subtitles[1].keywords[0].level: expected a 32-bit integer, "
       "got number 2.5"},
      // A float field takes any JSON number, but not one beyond the float range.
      {&kAudioInfoRspItemV2, R"({"duration":3})", true, ""},
      {&kAudioInfoRspItemV2, R"({"duration":18446744073709551615})", true, ""},
      {&kAudioInfoRspItemV2, R"({"duration":1e-400})", true, ""},
      {&kGetAudioTaskStateResp, R"({"slice":[{"duration":-1e400}]})", false,
       "GetAudioTaskStateResp.slice[0].duration: expected a number, got a number out of range"},
      {&kSubtitlesRsp, R"({"start_time":"0"})", false, ""},
      {&kCommonAudioManRspData, R"({"speed":true})", false,
       "CommonAudioManRspData.speed: expected a number, got boolean"},

      // 32-bit integers: whole literals within range only.
      {&kKeywords, R"({"level":2147483647})", true, ""},
      {&kKeywords, R"({"level":-2147483648})", true, ""},
      {&kKeywords, R"({"level":-0})", true, ""},
      {&kKeywords, R"({"level":2147483648})", false,
       "Keywords.level: expected a 32-bit integer, got number 2147483648"},
      {&kKeywords, R"({"level":-2147483649})", false,
       "Keywords.level: expected a 32-bit integer, got number -2147483649"},
      {&kKeywords, R"({"level":1e3})", false,
       "Keywords.level: expected a 32-bit integer, got number 1000.0"},
      {&kKeywords, R"({"level":1.0})", false, ""},
      {&kKeywords, R"({"level":true})", false, ""},
      {&kVideoData, R"({"duration":12.5})", false,
       "VideoData.duration: expected a 32-bit integer, got number 12.5"},
      {&kVideoData, R"({"status":"tok-3f9a"})", false,
       "VideoData.status: expected a 32-bit integer, got string"},
      {&kGetUserInfoData, R"({"video_create_limit":2147483648})", false, ""},
      {&kGetUserDurationData, R"({"bean_day30":-5,"resi_total_bean":0})", true, ""},

      // 64-bit integers.
      {&kFileItemRspData, R"({"bytes":9223372036854775807,"create_time":-9223372036854775808})",
       true, ""},
      {&kFileItemRspData, R"({"bytes":9223372036854775808})", false,
       "FileItemRspData.bytes: expected a 64-bit integer, got number 9223372036854775808"},
      {&kFileItemRspData, R"({"bytes":-9223372036854775809})", false, ""},
      {&kGetAccessTokenData, R"({"access_token":"t","expire_in":1893456000})", true, ""},
      {&kGetAccessTokenData, R"({"expire_in":"1893456000"})", false, ""},

      // The widths that differ between records.
      {&kVideoData, R"({"create_time":4294967296})", true, ""},
      {&kVideoListInfo, R"({"create_time":4294967296})", true, ""},
      {&kCustomisedPersonItemData, R"({"create_time":2147483648})", false,
       "CustomisedPersonItemData.create_time: expected a 32-bit integer, got number 2147483648"},
      {&kDpOpenCustomisedPersonItemRspData, R"({"create_time":4294967296})", false, ""},
      {&kCustomisedPersonItemData, R"({"status":"1"})", false, ""},
      {&kListCommonDigitalPersonData, R"({"page_info":{"total_count":1.5}})", false,
       "ListCommonDigitalPersonData.page_info.total_count: expected a 32-bit integer, "
       "got number 1.5"},
      {&kListCommonDigitalPersonData, R"({"page_info":{"total_count":2147483648}})", false, ""},
      {&kListCommonDigitalPersonData, R"({"page_info":{"total_page":2147483648}})", false, ""},
      {&kListCustomisedPersonData, R"({"page_info":{"total_count":2147483648}})", true, ""},
      {&kPageInfo, R"({"total_page":4294967296,"page":4294967296})", false,
       "PageInfo.page: expected a 32-bit integer, got number 4294967296"},
      {&kFileListData, R"({"list":[null,{"bytes":1099511627776,"create_time":4294967296}]})", true,
       ""},
      {&kFileListData, R"({"list":[{"bytes":"12"}]})", false,
       "FileListData.list[0].bytes: expected a 64-bit integer, got string"},
      {&kFileListData, R"({"page_info":[]})", false, ""},

      // Digital persons.
      {&kListCommonDigitalPersonData, R"({"list":[{"figures":null,"width":720}]})", true, ""},
      {&kListCommonDigitalPersonData, R"({"list":[{"figures":[{"width":"1"}]}]})", false,
       "ListCommonDigitalPersonData.list[0].figures[0].width: expected a 32-bit integer, "
       "got string"},
      {&kListCustomisedPersonData, R"({"list":[null,{"is_open":1,"progress":100}]})", true, ""},

      // The video list matches its fields by the names List and PageInfo.
      {&kVideoListData, R"({"list":[],"page_info":{"page":"x"}})", true, ""},
      {&kVideoListData, R"({"list":[{"id":7}]})", false,
       "VideoListData.List[0].id: expected a string, got number 7"},
      {&kVideoListData, R"({"PAGEINFO":{"page":"x"}})", false,
       "VideoListData.PageInfo.page: expected a 32-bit integer, got string"},
      {&kVideoListData, R"({"pageinfo":{"total_count":4294967296},"LIST":[null]})", true, ""},
      {&kVideoListData, R"({"list":{}})", false, ""},

      // Keys match without regard to ASCII case; an exact spelling wins; unknown keys are skipped.
      {&kVideoData, R"({"STATUS":"x"})", false,
       "VideoData.status: expected a 32-bit integer, got string"},
      {&kVideoData, R"({"Status":3,"Audio_URLs":["u"],"extra":{"deep":[1.5,"s"]}})", true, ""},
      {&kGetAudioTaskStateResp, R"({"ERRMSG":"x","errreason":"y"})", true, ""},
      {&kCaseClash, R"({"ID":5,"id":"x"})", true, ""},
      {&kCaseClash, R"({"Id":5})", false, "CaseClash.id: expected a string, got number 5"},

      // Voices.
      {&kListCommonAudioManData,
       R"({"list":[null,{"speed":1.25,"pitch":1,"grade":3}],)"
       R"("page_info":{"page":1,"size":10,"total_count":100,"total_page":10}})",
       true, ""},
      {&kListCommonAudioManData, R"({"page_info":"1"})", false, ""},
      {&kCustomisedAudioManListData, "{}", true, ""},
      {&kCustomisedAudioManListData, R"({"list":[{"progress":50.5}]})", false, ""},
      {&kCustomisedAudioManData, "[]", false,
       "CustomisedAudioManData: expected an object, got array"},

      // "data" that must be a bare text (create and delete replies).
      {&kText, R"("")", true, ""},
      {&kText, "{}", false, "data: expected a string, got object"},
      {&kText, "0", false, "data: expected a string, got number 0"},
      {&kBool, "false", true, ""},
      {&kBool, "1", false, "data: expected a boolean, got number 1"},

      // The font list's "data" is an array of objects.
      {&kFontList, R"([{"id":"1","name":"n","preview":"p","ttf_path":"t"}])", true, ""},
      {&kFontList, "[]", true, ""},
      {&kFontList, "[null]", true, ""},
      {&kFontList, "{}", false, "FontList: expected an array, got object"},
      {&kFontList, R"(["x"])", false, "FontList[0]: expected an object, got string"},
      {&kFontList, R"([{},{"ttf_path":1}])", false,
       "FontList[1].ttf_path: expected a string, got number 1"},
      {&kFontListData, R"("x")", false, "FontListData: expected an object, got string"},

      {&kCreateAudioTaskData, R"({"task_id":5})", false, ""},
      {&kCreateAudioTaskData, R"("task")", false, ""},
      {&kCreateUploadUrlData, R"({"sign_url":"u","full_path":"p","key":"k","mime_type":"m"})", true,
       ""},
      {&kCreateUploadUrlData, R"({"file_id":1})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shape->name) + " " + std::string(c.data));
    auto data = json::Parse(c.data);
    ASSERT_TRUE(data.has_value());
    const std::optional<Error> error = Check(*data, *c.shape);
    EXPECT_EQ(!error.has_value(), c.fits) << (error ? error->text : "");
    if (!c.error.empty() && error) {
      EXPECT_EQ(error->text, c.error);
    }
  }
}

TEST(ReplyShape, FindsABadEntryDeepInALongList) {
  std::string body = R"({"page_info":{"page":1},"list":[)";
  constexpr int kEntries = 20000;
  for (int i = 0; i < kEntries; ++i) {
    body += R"({"id":"f","service":"customised_person","bytes":1099511627776,"file_path":"p"},)";
  }
  body += R"({"create_time":1.5}]})";
  auto data = json::Parse(body);
  ASSERT_TRUE(data.has_value());
  const std::optional<Error> error = Check(*data, kFileListData);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text,
            "FileListData.list[20000].create_time: expected a 64-bit integer, got number 1.5");
}

}  // namespace
}  // namespace tarnwell::model
