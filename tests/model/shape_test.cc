/*
 * Tests two ways of checking a platform reply against its Shape: Check on a parsed value, and
 * CheckEnvelope, which reads the reply's text in one pass. ReadParsed builds the reference answer
 * from json::Parse, Check and json::FindMember, and Describe turns either answer into one string.
 * Most envelope tests compare those two strings, so large sets of odd or damaged texts need no
 * expected results of their own. The remaining tests pin exact error messages, the addresses a
 * check collects, the value it can keep, and the readers of single fields.
 */
#include "model/shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/records.h"
#include "util/json.h"

namespace tarnwell::model {
namespace {

namespace bj = boost::json;

// A record whose keys differ only in case, to show that an exact spelling wins.
constexpr Field kCaseClashFields[] = {{"id", &kText}, {"ID", &kInt32}};
// The order of the two fields matters. A key "Id" matches neither exactly and is taken for the
// first, "id", so the table expects {"Id":5} to fail as a text, while {"ID":5,"id":"x"} fits
// because each key finds its exact field.
constinit const Shape kCaseClash{
    .name = "CaseClash", .kind = Kind::kRecord, .fields = kCaseClashFields};

TEST(ReplyShape, ChecksDataAgainstItsRecord) {
  // An error names the path to the bad value: the shape's name, then the declared field names,
  // with list positions from 0. {"text":["a",1]} gives "GetAudioTaskStateResp.text[1]". A shape
  // for a bare text or boolean starts its path with "data" instead. Numbers are quoted in the
  // message, but strings are only called "string", so a text from a reply does not end up in an
  // error.
  const struct {
    const Shape* shape;
    std::string_view data;
    // Integer fields go by how a number is written as well as by its size: 1000 would fit a 32-bit
    // field, but 1e3 and 1.0 do not. Float fields accept whole numbers, and also 1e-400, which is
    // merely too small to tell from zero, but refuse -1e400.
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
    // A row whose text is not JSON would be a mistake in the table, and the value is read next, so
    // the test stops here.
    ASSERT_TRUE(data.has_value());
    const Status fits = Check(*data, *c.shape);
    // The error text is added to the message only when there is one, as reading it from a check
    // that succeeded is not allowed.
    EXPECT_EQ(fits.has_value(), c.fits) << (fits ? "" : fits.error().text);
    // Rows with an empty `error` pin only the verdict. If the data fits unexpectedly there is no
    // text to compare, and the check above has already failed.
    if (!c.error.empty() && !fits) {
      EXPECT_EQ(fits.error().text, c.error);
    }
  }
}

// Puts one bad entry behind a long run of good ones, to show that the check neither stops early
// nor loses count of the position.
TEST(ReplyShape, FindsABadEntryDeepInALongList) {
  std::string body = R"({"page_info":{"page":1},"list":[)";
  constexpr int kEntries = 20000;
  for (int i = 0; i < kEntries; ++i) {
    // Each entry ends in a comma, which is valid only because one more entry is added after the
    // loop.
    body += R"({"id":"f","service":"customised_person","bytes":1099511627776,"file_path":"p"},)";
  }
  body += R"({"create_time":1.5}]})";
  auto data = json::Parse(body);
  ASSERT_TRUE(data.has_value());
  const Status fits = Check(*data, kFileListData);
  ASSERT_FALSE(fits.has_value());
  // The 20000 good entries take positions 0 to 19999, so the bad one is at 20000.
  EXPECT_EQ(fits.error().text,
            "FileListData.list[20000].create_time: expected a 64-bit integer, got number 1.5");
}

// The envelope as a parsed value reads it: the JSON text, the envelope against kBaseResp, "code"
// and "msg" as json::FindMember finds them, and "data" against its record.
EnvelopeCheck ReadParsed(std::string_view text, const Shape* data_shape) {
  EnvelopeCheck out;
  auto parsed = json::Parse(text);
  // Text that is not JSON has no value to look into, so the syntax error is the whole answer.
  if (!parsed) {
    out.syntax = parsed.error();
    return out;
  }
  // The envelope is checked before its members are read. A misfit in it ends the reading, and
  // "data" is not looked at.
  if (auto fits = Check(*parsed, kBaseResp); !fits) out.misfit = fits.error();
  if (out.misfit || !parsed->is_object()) return out;  // a null envelope has no members
  out.is_object = true;
  const auto& object = parsed->get_object();
  // `code` is set only from an integer. Null fits the envelope but carries no number, so
  // {"code":null} leaves it empty, just as a missing key does.
  if (const auto* code = json::FindMember(object, "code"); code != nullptr && code->is_int64()) {
    out.code = code->get_int64();
  }
  if (const auto* msg = json::FindMember(object, "msg"); msg != nullptr && msg->is_string()) {
    out.msg = std::string(msg->get_string());
  }
  if (const auto* data = json::FindMember(object, "data")) {
    // Set as soon as the key is there, even if its value is null, so a reply with "data":null
    // differs from one without "data".
    out.has_data = true;
    // Without a shape there is nothing to hold "data" against, so its presence is noted but no
    // misfit can arise.
    if (data_shape != nullptr) {
      if (auto fits = Check(*data, *data_shape); !fits) out.data_misfit = fits.error();
    }
  }
  return out;
}

// What a reader may use of a check: after a syntax error or an envelope misfit, nothing else.
std::string Describe(const EnvelopeCheck& c) {
  // A dash stands for an absent part. {"code":7} reads as "fits object=1 code=7 msg=- data=0
  // data_misfit=-".
  const auto text = [](const std::optional<Error>& e) { return e ? e->text : "-"; };
  // The order of these returns is the order in which errors count: a syntax error hides a misfit,
  // and either one hides all that follows, so two checks may differ there and still compare equal.
  if (c.syntax) return "syntax=" + c.syntax->text;
  if (c.misfit) return "misfit=" + c.misfit->text;
  return std::string("fits") + " object=" + std::to_string(c.is_object) +
         " code=" + (c.code ? std::to_string(*c.code) : "-") + " msg=" + c.msg.value_or("-") +
         " data=" + std::to_string(c.has_data) + " data_misfit=" + text(c.data_misfit);
}

// Crosses every shape with every piece of data, so most pairs do not belong together. That is
// intended: the one-pass reading has to name the same misfit as the parsed value does, whichever
// way the data is wrong.
TEST(ReplyShape, ReadsAReplyInOnePassAsItsParsedValueReads) {
  // Every row of the data table above, inside an envelope.
  const Shape* shapes[] = {&kVideoData,     &kGetAudioTaskStateResp,
                           &kKeywords,      &kFileListData,
                           &kVideoListData, &kFontList,
                           &kCaseClash,     &kText,
                           &kBool};
  const std::string_view data[] = {
      "null",
      R"({"status":"1"})",
      R"({"text":["a",1]})",
      R"({"level":1e3})",
      R"({"list":[{"id":7}]})",
      R"({"PAGEINFO":{"page":"x"}})",
      R"([{},{"ttf_path":1}])",
      R"({"ID":5,"id":"x"})",
      R"({"Id":5})",
      R"({"duration":-1e400})",
      R"("")",
      "0",
      "false",
      R"({"subtitles":[null,{"keywords":[{"level":2.5}]}]})",
      R"({"bytes":9223372036854775808,"create_time":-9223372036854775808})",
      R"({"list":[null,{"bytes":1099511627776,"create_time":4294967296}]})",
  };
  // Envelopes and repeated keys, which a parsed object keeps once: its last value, where the key
  // first appeared.
  const std::string_view whole[] = {
      "null",
      "[]",
      "5",
      R"("x")",
      "{}",
      R"({"code":0})",
      R"({"code":7,"msg":"额度不足"})",
      R"({"code":7})",
      R"({"code":"0"})",
      R"({"code":2147483648})",
      R"({"code":1.0})",
      R"({"msg":5,"code":0})",
      R"({"CODE":3,"Msg":"a","mSg":"b"})",
      R"({"code":3,"Code":4})",
      R"({"Code":3,"code":"x"})",
      R"({"code":"x","code":1})",
      R"({"code":1,"code":"x"})",
      R"({"code":1,"code":null,"msg":"m"})",
      R"({"msg":"a","msg":"b","code":9})",
      R"({"code":9,"msg":"a\"b\u00e9"})",
      R"({"code":0,"data":{"status":"x"},"data":{"status":1}})",
      R"({"code":0,"data":{"status":1},"data":{"status":"x"}})",
      R"({"code":0,"Data":{"status":"x"},"DATA":{"status":2}})",
      R"({"code":0,"DATA":{"status":2},"Data":{"status":"x"}})",
      R"({"code":0,"data":{"status":"x"},"DATA":{"status":2}})",
      R"({"data":{"status":"x"},"code":1,"msg":"refused"})",
      R"({"code":0,"data":{"id":"a","status":"x","id":5}})",
      R"({"code":0,"data":{"status":"x","id":5,"status":1}})",
      R"({"code":0,"data":{"status":"x","stat\u0075s":1}})",
      R"({"code":0,"data":{"audio_urls":["a",null,3],"Audio_URLs":null}})",
      R"({"code":0,"data":null})",
      R"({"code":0,"data":[]})",
      R"( {"code":0} )",
      R"({"code":0} {})",
      R"({"code":0)",
      R"({"code":0,})",
      "",
      std::string_view("{\"a\":\"\0\"}", 9),
      std::string_view("{\"code\":0,\"data\":\"\xFF\"}"),
  };
  for (const Shape* shape : shapes) {
    for (std::string_view d : data) {
      // The envelope itself is plain and valid here, so any difference comes from how "data" is
      // read.
      const std::string text = "{\"code\":0,\"data\":" + std::string(d) + "}";
      SCOPED_TRACE(std::string(shape->name) + " " + text);
      EXPECT_EQ(Describe(CheckEnvelope(text, kBaseResp, shape)), Describe(ReadParsed(text, shape)));
    }
  }
  // These texts are used whole, as the envelope is what varies. One of them holds a zero byte and
  // is given with its length of 9, since it would otherwise end at that byte.
  for (std::string_view text : whole) {
    // Runs each text with a record for "data" and without one. The cast is needed because a braced
    // list must have a single element type, and a bare nullptr has another.
    for (const Shape* shape : {&kVideoData, static_cast<const Shape*>(nullptr)}) {
      SCOPED_TRACE(std::string(text) + (shape ? " VideoData" : " no record"));
      EXPECT_EQ(Describe(CheckEnvelope(text, kBaseResp, shape)), Describe(ReadParsed(text, shape)));
    }
  }
  // A few outcomes spelt out.
  const EnvelopeCheck refused =
      CheckEnvelope(R"({"data":{"status":"x"},"code":1,"msg":"no"})", kBaseResp, &kVideoData);
  // Here "data" comes before "code" and "msg" in the text. The misfit in it must not stop the
  // reading, or the platform's own refusal would be lost.
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.msg, "no");
  EXPECT_EQ(refused.data_misfit->text, "VideoData.status: expected a 32-bit integer, got string");
  // The first value is complete and valid on its own; it is the second one after it that makes the
  // text a syntax error.
  EXPECT_EQ(CheckEnvelope(R"({"code":0} {})", kBaseResp, nullptr).syntax->text, "extra data");
  // Two fields are wrong, and the one reported is "id", though "status" goes wrong earlier in the
  // text. The later 5 replaces "a" in the first place of "id", which comes before "status".
  EXPECT_EQ(
      CheckEnvelope(R"({"code":0,"data":{"id":"a","status":"x","id":5}})", kBaseResp, &kVideoData)
          .data_misfit->text,
      "VideoData.id: expected a string, got number 5");
}

// ReadParsed decides what is right for each text, so no expected results are written down. The
// edge values are tried first, each in several fields, and then the seeds with random changes.
TEST(ReplyShape, ReadsDamagedRepliesAsTheirParsedValueReads) {
  // Replies that fit, then the same with numbers, strings and structure at their edges, then
  // thousands of variants of each with one byte dropped, doubled or replaced: the one-pass check
  // must accept exactly what the parser accepts, and find what the parsed value shows.
  const std::string_view seeds[] = {
      R"({"trace_id":"t","code":0,"msg":"ok","data":{"id":"v1","status":2,"progress":100,)"
      R"("create_time":1750000000,"duration":12,"audio_urls":["a","b"],"extra":{"x":[1,2.5,true]}}})",
      R"({"code":0,"data":{"List":[{"id":"a\"b\\c\/d\n"},{"status":-0}],"PageInfo":{"page":1}}})",
      R"({"code":1,"msg":"\u989d\u5ea6 \t tab","data":null})",
      R"({"code":0,"data":{"List":[{"create_time":18446744073709551615},{"duration":-9223372036854775808}]}})",
      R"({"code":0,"data":{"List":[{"create_time":9223372036854775807,"duration":2147483647}]}})",
      R"({"code":0,"data":{"List":[{"duration":1E5},{"duration":0.5e-3},{"duration":-0.0}]}})",
      R"({"code":0,"data":{"List":[{"id":"x","id":"y"},{"ID":"x","status":"1","status":1}]}})",
      R"(  {"code" : 0 , "data" : { "List" : [ ] , "PageInfo" : { } } } )",
      R"({"code":0,"data":{"List":[{"duration":123456789012345678901234567890.5}]}})",
      R"({"code":0,"data":{"List":[{"msg":"caf\u00e9","video_url":"\ud83d\ude00"}]}})",
      R"({"code":0,"data":{"List":[{"id":"a","status":1,"create_time":5},{"id":"b","status":2,)"
      R"("create_time":6},{"id":"c","status":3,"create_time":7},{"id":"d","status":4}]}})",
  };
  // Bytes that matter to a JSON reader: brackets, quotes, separators, the characters of numbers
  // and of true, false and null, the escape sign and white space, as well as a control character
  // and a byte that is never valid in UTF-8.
  const std::string_view inserts = "{}[]\",:0123456789.-+eEtfnul \\/\x01\xff";
  // A fixed start value makes every run try the same variants, so a failure can be repeated.
  std::uint32_t state = 7;
  const auto next = [&state](std::uint32_t bound) {
    // Unsigned arithmetic wraps at 2^32, which is well defined and gives the generator its range.
    // From 7 the next state is 7 * 1664525 + 1013904223 = 1025555898.
    state = state * 1664525u + 1013904223u;
    // The lowest bits of such a generator repeat after a short cycle, so eight of them are dropped
    // before the remainder is taken. The state 1025555898 yields 4006077. `bound` must not be 0.
    return (state >> 8) % bound;
  };
  // Edges a reader of JSON gets wrong, as the value of a field.
  const std::string_view edges[] = {
      "01",
      "-",
      "1.",
      ".5",
      "+1",
      "1e",
      "1e+",
      "--1",
      "1.e5",
      "0x1",
      "Infinity",
      "NaN",
      "-0",
      "tru",
      "nul",
      "falsey",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "/**/1",
      "\"a\x01n\"",
      "\"\x01\\\"\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"line\nbreak\"",
      "\"\t\"",
      "1.5e400",
      "-1e-400",
      "99999999999999999999",
      "-99999999999999999999",
      "1.0",
      "2.5",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]"
      "]"
      "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
      "{\"k\\u0065y\":1}",
      "\"\xC3\x28\"",
      "true false",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
  };
  for (std::string_view edge : edges) {
    // Puts each edge into an integer field, a text field, a key the record does not declare and a
    // list. The undeclared key matters because its value is skipped by the check and yet has to be
    // valid JSON.
    for (std::string_view field : {"duration", "id", "extra", "audio_urls"}) {
      const std::string text =
          "{\"code\":0,\"data\":{\"" + std::string(field) + "\":" + std::string(edge) + "}}";
      SCOPED_TRACE(text);
      const std::string parsed = Describe(ReadParsed(text, &kVideoData));
      // Stops at the first difference, as one fault in the reader could otherwise fail a great
      // many texts. The trace above shows the text concerned.
      ASSERT_EQ(Describe(CheckEnvelope(text, kBaseResp, &kVideoData)), parsed);
    }
  }
  int compared = 0;
  for (std::string_view seed : seeds) {
    for (int round = 0; round < 600; ++round) {
      std::string text(seed);
      // Round 0 keeps the seed as it is, so each one is also compared undamaged.
      if (round > 0) {
        // Always a position within the text, since the remainder is below its size. An inserted
        // byte therefore lands before an existing one and never at the very end.
        const std::size_t at = next(static_cast<std::uint32_t>(text.size()));
        // Drawn in every damaged round, even when the byte is then dropped and not used, so the
        // number of draws does not depend on the kind of damage.
        const char byte = inserts[next(static_cast<std::uint32_t>(inserts.size()))];
        // Round 1 inserts, round 2 replaces, round 3 drops, and so on in turn. Every round starts
        // from a fresh copy of the seed, so a text carries at most one change.
        switch (round % 3) {
          case 0:
            text.erase(at, 1);
            break;
          case 1:
            text.insert(at, 1, byte);
            break;
          default:
            text[at] = byte;
            break;
        }
      }
      SCOPED_TRACE(text);
      // The seeds hold mostly video lists. Read against a single video as well, the same "List"
      // key is an undeclared one, and its content is passed over instead of checked.
      for (const Shape* shape : {&kVideoListData, &kVideoData}) {
        const std::string parsed = Describe(ReadParsed(text, shape));
        ASSERT_EQ(Describe(CheckEnvelope(text, kBaseResp, shape)), parsed);
      }
      // Counts texts, not comparisons: each text is read against two shapes but counted once.
      ++compared;
    }
  }
  // Shows that the loops covered everything: 11 seeds with 600 rounds each make 6600 texts.
  EXPECT_EQ(compared, static_cast<int>(std::size(seeds)) * 600);
}

// Covers ordinary replies, with nulls where values could be, integers at their lowest bounds,
// surrounding white space and a message that contains an invalid byte.
TEST(ReplyShape, ReadsTheUsualReplyAsTheParsedValueShows) {
  // Replies as the platform sends them, white space and escapes included.
  const std::string_view replies[] = {
      R"({"trace_id":"t","code":0,"msg":"ok","data":{"List":[{"id":"v1","status":2,)"
      R"("progress":100,"msg":"","video_url":"https:\/\/cdn\/v.mp4","create_time":1750000000,)"
      R"("duration":12,"audio_urls":["a",null],"extra":{"x":[1,-2.5,true,false,null,{}]}},)"
      R"({"id":"v2","status":null}],"PageInfo":{"page":1,"size":10,"total_count":2}}})",
      R"({ "code" : 0 , "msg" : "ok" , "data" : { "List" : [ { "id" : "caf\u00e9 \"q\" \\ \/" } ] } })",
      R"({"code":0,"data":{"List":[{"create_time":-9223372036854775808,"duration":-2147483648}]}})",
      R"({"code":0,"data":null})",
      "{\"code\":1001,\"msg\":\"\xE9\xA2\x9D\xE5\xBA\xA6 \xFF\",\"trace_id\":\"x\"}",
      "\t{\"code\":0}\r\n",
      R"({})",
  };
  for (std::string_view text : replies) {
    SCOPED_TRACE(text);
    // The list shape is used for all of them, including the replies whose "data" is null or
    // missing, which must be read without a misfit.
    EXPECT_EQ(Describe(CheckEnvelope(text, kBaseResp, &kVideoListData)),
              Describe(ReadParsed(text, &kVideoListData)));
  }
  // A refusal keeps its message.
  EXPECT_EQ(CheckEnvelope(R"({"code":1001,"msg":"no credits"})", kBaseResp, nullptr).msg,
            "no credits");
}

TEST(ReplyShape, ListEntriesWrittenUnlikeTheOneBeforeReadAsTheParsedValueShows) {
  // The checker guesses the field of each key from the order the entry before it had. An entry
  // that departs from it in any way reads as the parsed value shows.
  const std::string first = R"({"id":"abc","status":1,"create_time":5,"audio_urls":["u"]})";
  // The rows depart in the order, number or spelling of keys, in the white space, in the length of
  // a text or in the size and form of a number. "xyz" has the length of the "abc" before it, while
  // "wxyz" and the empty text do not. Some rows damage the entry so that the whole reply stops
  // being JSON; both readings must then give the same syntax error.
  const std::string_view cases[] = {
      R"({"id":"b","status":2,"create_time":6,"audio_urls":[]})",
      R"({"status":2,"id":"b","create_time":6,"audio_urls":[]})",           // another order
      R"({"id":"b","status":2})",                                           // fewer keys
      R"({"id":"b","status":2,"create_time":6,"audio_urls":[],"msg":""})",  // more
      R"({"id":"b","status":2,"create_time":6,"audio_urls":[],"x":1})",     // undeclared
      R"({ "id":"b","status":2,"create_time":6,"audio_urls":[]})",
      R"({"id" :"b","status":2,"create_time":6,"audio_urls":[]})",
      R"({"id":"b","status":2 ,"create_time":6,"audio_urls":[]})",
      R"({"id":"b","status":2,"create_time":6,"audio_urls":[] })",
      R"({})",
      R"({"id":"xyz","status":2,"create_time":6,"audio_urls":[]})",  // texts alike
      R"({"id":"","status":2,"create_time":6,"audio_urls":[]})",
      R"({"id":"\"x","status":2,"create_time":6,"audio_urls":[]})",  // an escape
      R"({"id":"wxyz","status":2,"create_time":6,"audio_urls":[]})",
      "{\"id\":\"a\x01"
      "c\",\"status\":2,\"create_time\":6,\"audio_urls\":[]}",
      R"({"id":"a"c","status":2,"create_time":6,"audio_urls":[]})",
      // integers at their bounds
      R"({"id":"xyz","status":2147483647,"create_time":9223372036854775807,"audio_urls":[]})",
      R"({"id":"xyz","status":123456789,"create_time":123456789012345678,"audio_urls":[]})",
      R"({"id":"xyz","status":-2147483648,"create_time":0,"audio_urls":[]})",
      R"({"id":"xyz","status":2147483648,"create_time":6,"audio_urls":[]})",
      R"({"id":"xyz","status":2,"create_time":9223372036854775808,"audio_urls":[]})",
      R"({"id":"xyz","status":1.5,"create_time":6,"audio_urls":[]})",
      R"({"id":"xyz","status":1e3,"create_time":6,"audio_urls":[]})",
      R"({"id":"b","status":"2","create_time":6,"audio_urls":[]})",  // misfit
      R"({"id":"b","status":2,"create_time":6.5,"audio_urls":[]})",
      R"({"id":"b","status":2,"create_time":6,"audio_urls":[1]})",
      R"({"id":"b","status":2,"status":3,"create_time":6,"audio_urls":[]})",
      R"({"id":"b","Status":2,"create_time":6,"audio_urls":[]})",
      R"({"id":"b","status":2,"create_time":6,"audio_urls":[])",  // cut short
      R"({"id":"b","status":2,"create_time":6,"audio_urls":[]},)",
      R"({"id":"b","status":2,"create_time":6,"audio_urls":[]}})",
  };
  for (std::string_view entry : cases) {
    // The departing entry after two alike, so that it meets what the first two taught.
    const std::string text =
        R"({"code":0,"data":{"List":[)" + first + "," + first + "," + std::string(entry) + "]}}";
    SCOPED_TRACE(text);
    // The guess may only save time. Whatever the entry looks like, the description must be that of
    // the parsed value.
    EXPECT_EQ(Describe(CheckEnvelope(text, kBaseResp, &kVideoListData)),
              Describe(ReadParsed(text, &kVideoListData)));
  }
}

// The counterpart of the long list above, this time read from the text and inside an envelope.
TEST(ReplyShape, ReadsALongReplyInOnePass) {
  std::string body =
      R"({"trace_id":"t","code":0,"msg":"ok","data":{"page_info":{"page":1},"list":[)";
  constexpr int kEntries = 20000;
  for (int i = 0; i < kEntries; ++i) {
    body += R"({"id":"f","service":"customised_person","bytes":1099511627776,"file_path":"p"},)";
  }
  // Two fields of the last entry are wrong, and only one misfit is kept. It names create_time, the
  // first of the two in this text.
  body += R"({"create_time":1.5,"bytes":"x"}]}})";
  const EnvelopeCheck checked = CheckEnvelope(body, kBaseResp, &kFileListData);
  // A misfit in "data" is reported apart from the envelope: the reply is valid JSON and its
  // envelope fits.
  ASSERT_FALSE(checked.syntax || checked.misfit);
  ASSERT_TRUE(checked.data_misfit.has_value());
  EXPECT_EQ(checked.data_misfit->text,
            "FileListData.list[20000].create_time: expected a 64-bit integer, got number 1.5");
  // The last three bytes are the brackets that close the list, "data" and the envelope, so every
  // entry is still complete but the text is not.
  body.resize(body.size() - 3);  // a reply cut short is not JSON, whatever came before
  // The syntax error has to appear even though the misfit in the last entry was met before the
  // text ran out.
  EXPECT_TRUE(CheckEnvelope(body, kBaseResp, &kFileListData).syntax.has_value());
}

// The addresses a check collects, as "key url" in order.
std::vector<std::string> Found(const EnvelopeCheck& checked) {
  std::vector<std::string> found;
  for (const Address& address : checked.addresses) {
    found.push_back(std::string(address.key) + " " + address.url);
  }
  return found;
}

// Addresses are found where the checker finds the fields: any spelling of a key, in lists and
// nested records, in the order of the fields; null, empty and mistyped values give none. The same
// whether the text is read in one pass or kept as a value.
TEST(ResultAddresses, AreFoundWhereTheCheckerFindsTheirFields) {
  const struct {
    std::string_view name;
    const Shape* root;  // the record at the root, or kBaseResp around "data" of `data`
    const Shape* data;
    std::string_view value;
    std::vector<std::string> found;  // "key url", in order
  } cases[] = {
      {"every address of a video",
       &kVideoData,
       nullptr,
       R"({"video_url":"http://h/v.mp4","subtitle_data_url":"http://h/v.json","preview_url":"http://h/v.png","audio_urls":["http://h/a.wav",null,"http://h/b.wav"]})",
       {"video_url http://h/v.mp4", "subtitle_data_url http://h/v.json",
        "audio_urls http://h/a.wav", "audio_urls http://h/b.wav"}},
      {"a key spelt otherwise",
       &kVideoData,
       nullptr,
       R"({"Video_URL":"http://h/v.mp4"})",
       {"video_url http://h/v.mp4"}},
      {"nested records and lists",
       &kGetAudioTaskStateResp,
       nullptr,
       R"({"full":{"url":"http://h/full.mp3"},"slice":[{"url":"http://h/1.mp3"},{"url":""}]})",
       {"url http://h/full.mp3", "url http://h/1.mp3"}},
      {"empty, null and mistyped values",
       &kVideoData,
       nullptr,
       R"({"video_url":"","subtitle_data_url":null,"audio_urls":"http://h/a.wav"})",
       {}},
      {"a text field that is no address",
       &kCreateUploadUrlData,
       nullptr,
       R"({"sign_url":"http://h/put","full_path":"http://h/f.mp4"})",
       {"full_path http://h/f.mp4"}},
      {"not a record", &kVideoData, nullptr, R"(["http://h/v.mp4"])", {}},
      {"a repeated key counts with its last value",
       &kVideoData,
       nullptr,
       R"({"video_url":"http://h/1.mp4","id":"x","video_url":"http://h/2.mp4"})",
       {"video_url http://h/2.mp4"}},
      {"the exact spelling first, else the last other one",
       &kVideoListData,
       nullptr,
       R"({"list":[{"VIDEO_URL":"http://h/a","video_url":"http://h/b","Video_Url":"http://h/c"},)"
       R"({"VIDEO_URL":"http://h/a","Video_Url":"http://h/c"}]})",
       {"video_url http://h/b", "video_url http://h/c"}},
      {"escapes and white space",
       &kVideoData,
       nullptr,
       " { \"video_url\" :\n \"http:\\/\\/h\\/\\u00e9 \\\"q\\\".mp4\" } ",
       {"video_url http://h/\xC3\xA9 \"q\".mp4"}},
      {"fields in their declared order, whatever the text's",
       &kVideoData,
       nullptr,
       R"({"audio_urls":["http://h/a.wav"],"subtitle_data_url":"http://h/s","video_url":"http://h/v"})",
       {"video_url http://h/v", "subtitle_data_url http://h/s", "audio_urls http://h/a.wav"}},
      {"a list past a misfit entry",
       &kVideoListData,
       nullptr,
       R"({"list":[{"video_url":5},{"video_url":"http://h/x","audio_urls":["http://h/a",7,"http://h/b"]}]})",
       {"video_url http://h/x", "audio_urls http://h/a", "audio_urls http://h/b"}},
      {"the envelope's data",
       &kBaseResp,
       &kVideoData,
       R"({"code":0,"msg":"ok","data":{"video_url":"http://h/v"},"video_url":"http://h/no"})",
       {"video_url http://h/v"}},
      {"the envelope's data, spelt otherwise and repeated",
       &kBaseResp,
       &kVideoData,
       R"({"DATA":{"video_url":"http://h/1"},"Data":{"video_url":"http://h/2"},"DATA":{"video_url":"http://h/3"}})",
       {"video_url http://h/2"}},
      {"data that is a bare address", &kBaseResp, &kUrl, R"({"data":"http://h/v"})", {" http://h/v"}},
      {"an envelope that misfits", &kBaseResp, &kVideoData,
       R"({"code":"x","data":{"video_url":"http://h/v"}})", {"video_url http://h/v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 1000 is far above what any row contains, so it never cuts a list short here.
    EXPECT_EQ(Found(CheckEnvelope(c.value, *c.root, c.data, {.most_addresses = 1000})), c.found);
    // Keeping the value must not change which addresses are found or their order.
    EXPECT_EQ(Found(CheckEnvelope(c.value, *c.root, c.data, {.value = true, .most_addresses = 1000})),
              c.found);
    // Addresses are collected only on request: with the default settings the list stays empty,
    // even for texts that contain some.
    EXPECT_TRUE(CheckEnvelope(c.value, *c.root, c.data).addresses.empty());
  }
}

// As many addresses as are sought, counting only those admitted, in the order of the fields: a
// long list stops collecting once it has enough, and a record's later fields still come first.
TEST(ResultAddresses, StopAtTheMostSought) {
  std::string body = R"({"code":0,"data":{"list":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) body += ',';
    // Each entry writes its audio addresses before its video address, the reverse of the declared
    // order, and starts with an ftp address that the filter below refuses. A reader that took
    // addresses in the order of the text, or counted refused ones, would give another list.
    body += R"({"audio_urls":["ftp://h/)" + std::to_string(i) + R"(","http://h/a)" +
            std::to_string(i) + R"("],"video_url":"http://h/v)" + std::to_string(i) + R"("})";
  }
  body += "]}}";
  // Three is odd on purpose of the check: an entry has two admitted addresses, so the limit falls
  // in the middle of the second entry.
  const Keep keep{.most_addresses = 3,
                  .admits = [](std::string_view url) { return url.starts_with("http:"); }};
  // Entry 0 gives its video address and then its http audio address, and entry 1 gives its video
  // address, which makes three. The ftp addresses are neither listed nor counted.
  const std::vector<std::string> first = {"video_url http://h/v0", "audio_urls http://h/a0",
                                          "video_url http://h/v1"};
  EXPECT_EQ(Found(CheckEnvelope(body, kBaseResp, &kVideoListData, keep)), first);
  // The same limit and filter, now with the value kept, which must lead to the same three
  // addresses.
  Keep kept = keep;
  kept.value = true;
  EXPECT_EQ(Found(CheckEnvelope(body, kBaseResp, &kVideoListData, kept)), first);
}

// A reply kept as a value is the parsed reply, its "data" the member json::FindMember finds, and
// the verdict is the one-pass reading's, for replies that fit, misfit or are no JSON.
TEST(ReplyShape, KeepsTheReplyAsItsParsedValue) {
  const std::string_view replies[] = {
      R"({"code":0,"msg":"ok","data":{"access_token":"t","expire_in":1750086400}})",
      R"({"code":0,"Data":{"access_token":"a"},"data":{"access_token":"b"}})",
      R"({"code":0,"DATA":{"access_token":"a"},"Data":{"access_token":"b"}})",
      R"({"code":0,"data":{"expire_in":"soon"}})",
      R"({"code":"0","data":{}})",
      R"({"code":1001,"msg":"no credits"})",
      "null",
      R"({"code":0,"data":null})",
      R"({"code":0} {})",
      R"({"code":0,"data":{"access_token":"t")",
  };
  for (const std::string_view text : replies) {
    SCOPED_TRACE(text);
    const EnvelopeCheck kept = CheckEnvelope(text, kBaseResp, &kGetAccessTokenData, {.value = true});
    EXPECT_EQ(Describe(kept), Describe(CheckEnvelope(text, kBaseResp, &kGetAccessTokenData)));
    const auto parsed = json::Parse(text);
    if (!parsed) {
      // Without a parsed value the member stays null. The valid reply "null" gives a null as well,
      // so only the syntax error tells the two apart.
      EXPECT_TRUE(kept.value.is_null());
      continue;
    }
    EXPECT_EQ(kept.value, *parsed);
    // Only an object has members to search, so for the reply "null" there is no "data" to expect.
    const bj::value* data =
        parsed->is_object() ? json::FindMember(parsed->get_object(), "data") : nullptr;
    // A missing "data" gives a null pointer, but "data":null gives a pointer to a null value. The
    // test stops on a difference because the pointer is read next. A misfit in the envelope or in
    // "data" does not withhold the member.
    ASSERT_EQ(DataOf(kept.value) != nullptr, data != nullptr);
    if (data != nullptr) {
      EXPECT_EQ(*DataOf(kept.value), *data);
    }
  }
}

// A checked record's fields are read as json::FindMember finds them, of their declared kind.
TEST(ReplyShape, ReadsFieldsOfACheckedRecord) {
  // Mixes the cases the readers must tell apart: a key in two spellings, a null, a nested record,
  // a text and, with progress, a field that is missing.
  const auto value = json::Parse(
      R"({"Status":3,"status":4,"MSG":"a","msg":null,"full":{"url":"u"},"video_url":"v"})");
  ASSERT_TRUE(value.has_value());
  // The exact spelling wins over "Status", which comes first in the text, so the result is 4 and
  // not 3.
  EXPECT_EQ(IntField(*value, kStatusKey), 4);
  // The exact key "msg" is found first and holds null, which reads as an empty text. The "a" under
  // "MSG" is not used in its place.
  EXPECT_EQ(TextField(*value, kMsgKey), "");
  EXPECT_EQ(TextField(*value, kVideoUrlKey), "v");
  // A missing number reads as 0, so a caller cannot tell it from a 0 that was sent.
  EXPECT_EQ(IntField(*value, kProgressKey), 0);
  // Checked first because the next line reads through the pointer.
  ASSERT_NE(RecordField(*value, kFullKey), nullptr);
  EXPECT_EQ(TextField(*RecordField(*value, kFullKey), kUrlKey), "u");
  // The field exists but holds a text, and a value that is no object gives no record.
  EXPECT_EQ(RecordField(*value, kVideoUrlKey), nullptr);
  // A value that is not an object at all has no fields, so the reader returns an empty text.
  EXPECT_EQ(TextField(bj::value("x"), kVideoUrlKey), "");
}

}  // namespace
}  // namespace tarnwell::model
