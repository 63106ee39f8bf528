// The tool listing as the client sees it.
#include <gtest/gtest.h>

#include <set>

#include "extended/extended.h"
#include "mcp/server.h"
#include "mcp/session.h"
#include "openapi/client_env.h"
#include "server/bootstrap.h"
#include "tools/catalogue.h"
#include "util/json.h"

namespace tarnwell::tools {
namespace {

// Maps each catalogue tool's name to its definition as JSON text, built directly from the row
// without a server or session. Two rows with one name would leave a single entry, so the number of
// tools has to be checked on Catalogue() itself.
std::map<std::string, std::string> ListingByName() {
  std::map<std::string, std::string> listing;
  for (const Tool& tool : Catalogue()) {
    listing[tool.name] = mcp::ToolDefinitionJson(Definition(tool));
  }
  return listing;
}

TEST(ToolCatalogue, ListsTheseTwoToolsByteForByte) {
  const auto listing = ListingByName();
  // "speed" has a default and is still listed as required; the two are independent in these
  // schemas.
  EXPECT_EQ(listing.at("create_audio_task"),
            R"({"annotations":{"destructiveHint":true,"openWorldHint":true},"description":"创建合成音频任务","inputSchema":{"properties":{"audio_man":{"description":"音频人声标识","type":"string"},"font_size":{"default":64,"description":"字体大小","type":"number"},"height":{"default":90,"description":"字幕高度","type":"number"},"pitch":{"default":1,"description":"音频音调","type":"number"},"speed":{"default":1,"description":"音频播放速度","type":"number"},"text":{"description":"合成的文本内容","properties":{"text":{"description":"合成的文本内容","type":"string"}},"type":"object"},"volume":{"default":100,"description":"音频音量","type":"number"},"width":{"default":1000,"description":"字幕宽度","type":"number"}},"required":["audio_man","speed","text"],"type":"object"},"name":"create_audio_task"})");
  EXPECT_EQ(listing.at("delete_customised_audio"),
            R"({"annotations":{"destructiveHint":true,"openWorldHint":true},"description":"删除定制声音","inputSchema":{"properties":{"id":{"description":"定制声音的唯一标识","type":"string"}},"required":["id"],"type":"object"},"name":"delete_customised_audio"})");
}

TEST(ToolCatalogue, HoldsTheTwentyThreeToolsWithTheirSchemas) {
  // With 23 different names in the table below, each looked up in the listing, this count also
  // rules out extra tools and duplicate names. A new tool needs both a new row and a new count.
  ASSERT_EQ(Catalogue().size(), 23u);
  const struct {
    std::string_view name;
    std::string_view description;
    std::string_view required;    // the listed "required", or "" when left out
    std::string_view parameters;  // parameter names in byte order
  } expected[] = {
      {"get_access_token", "获取 access_token", R"(["app_id","secret_key"])", "app_id secret_key"},
      {"get_user_info", "获取用户信息", "", ""},
      {"get_user_duration", "获取用户Tarnwell豆信息", "", ""},
      {"font_List", "获取可用字体列表", "", ""},
      {"video", "获取合成视频详情", R"(["id"])", "id"},
      {"video_list", "获取合成视频列表", "", "page page_size"},
      {"create_video", "创建合成视频任务", R"(["person","audio","screen_width","screen_height"])",
       "audio bg bg_color person screen_height screen_width subtitle_config"},
      {"delete_video", "删除合成视频", R"(["id"])", "id"},
      {"create_audio_task", "创建合成音频任务", R"(["audio_man","speed","text"])",
       "audio_man font_size height pitch speed text volume width"},
      {"get_audio_task_state", "获取合成音频任务状态", R"(["task_id"])", "task_id"},
      {"list_common_dp", "获取公共数字人列表", "", "page size"},
      {"customised_person", "获取定制数字人", R"(["id"])", "id"},
      {"list_customised_person", "获取定制数字人列表", "", ""},
      {"create_customised_person", "创建定制数字人", R"(["name","material_video"])",
       "callback material_video name train_type"},
      {"delete_customised_person", "删除定制数字人", R"(["id"])", "id"},
      {"list_common_audio", "获取公共声音列表", "", "page size"},
      {"create_customised_audio", "创建定制声音", R"(["name","url"])",
       "callback model_type name text url"},
      {"delete_customised_audio", "删除定制声音", R"(["id"])", "id"},
      {"get_customised_audio", "获取定制声音详情", R"(["id"])", "id"},
      {"list_customised_audio", "获取定制声音列表", "", "page page_size"},
      {"create_upload_url", "获取OSS预签名URL", R"(["service","name"])", "name service"},
      {"file_list", "获取文件列表", R"(["service"])", "id order page page_size service"},
      {"delete_file", "删除文件", R"(["id"])", "id"},
  };
  const auto listing = ListingByName();
  for (const auto& row : expected) {
    SCOPED_TRACE(row.name);
    // An ASSERT returns from the test body, so at() below is reached only for a listed tool, and
    // the rows after a failing one are not checked.
    ASSERT_TRUE(listing.contains(std::string(row.name)));
    const auto tool = json::Parse(listing.at(std::string(row.name)));
    ASSERT_TRUE(tool.has_value());
    const auto& object = tool->get_object();
    EXPECT_EQ(object.at("description").get_string(), row.description);
    EXPECT_EQ(json::Write(object.at("annotations")),
              R"({"destructiveHint":true,"openWorldHint":true})");
    const auto& schema = object.at("inputSchema").get_object();
    EXPECT_EQ(schema.at("type").get_string(), "object");
    const auto* required = schema.if_contains("required");
    // A schema without "required" compares as "", so an empty array, written as "[]", would fail
    // for a row that expects none. The order inside the array counts too: create_video lists
    // "person" before "audio".
    EXPECT_EQ(required ? json::Write(*required) : "", row.required);
    std::string names;
    for (const auto& [name, parameter] : schema.at("properties").get_object()) {
      names += (names.empty() ? "" : " ") + std::string(name);
      // Looks at the top-level parameters only. Deeper members may carry the keyword: "x" inside
      // create_video has "required":["x"], which the test of nested schemas expects.
      EXPECT_FALSE(parameter.get_object().contains("required")) << name;
    }
    std::vector<std::string> sorted;
    for (const auto& [name, _] : schema.at("properties").get_object()) sorted.emplace_back(name);
    // Sorting makes the comparison independent of the order in which the object yields its
    // members. "page" comes before "page_size" because a prefix sorts first, so file_list gives
    // "id order page page_size service".
    std::sort(sorted.begin(), sorted.end());
    std::string sorted_names;
    for (const auto& name : sorted) sorted_names += (sorted_names.empty() ? "" : " ") + name;
    EXPECT_EQ(sorted_names, row.parameters);
  }
  // These are the last parts of platform paths whose tools go by other names, such as
  // get_access_token for /open/v1/access_token. "font_list" differs from the tool font_List only
  // in the capital letter, so this also pins the case.
  for (std::string_view key : {"access_token", "audio_task_state", "customised_audio", "font_list"}) {
    EXPECT_FALSE(listing.contains(std::string(key))) << key;
  }
}

// Checks pieces of the larger schemas as text. Each piece fixes the order and the neighbours of
// its keys, since nothing may stand between them. Defaults of 0 and false have to be written out,
// and a nested "required" keeps its own order: "text", "speed", "audio_man" is not sorted.
TEST(ToolCatalogue, ListsNestedSchemasAsDeclared) {
  const auto listing = ListingByName();
  const std::string& video = listing.at("create_video");
  for (std::string_view fragment : {
           R"("x":{"default":0,"description":"数字人X坐标，推荐为0","required":["x"],"type":"number"})",
           R"("required":["text","speed","audio_man"],"type":"object"})",
           R"("speed":{"default":1,"description":"TTS语速","maximum":2,"minimum":0.5,"type":"number"})",
           R"("type":{"default":"tts","description":"音频类型，必填参数","enum":["tts","audio"],"type":"string"})",
           R"("drive_mode":{"default":"",)",
           R"("is_rgba_mode":{"default":false,"description":"是否驱动四通道webm视频","type":"boolean"})",
           R"("bg_color":{"default":"#EDEDED","description":"背景颜色，例：#EDEDED","type":"string"})",
           R"("screen_height":{"default":1920,"description":"屏幕高度","type":"number"})",
       }) {
    EXPECT_NE(video.find(fragment), std::string::npos) << fragment;
  }
  EXPECT_NE(listing.at("create_customised_person")
                .find(R"("train_type":{"default":"both","description":"训练类型，both：同时生成声音和形象、figure：仅生成形象","enum":["both","figure"],"type":"string"})"),
            std::string::npos);
  EXPECT_NE(listing.at("file_list")
                .find(R"("order":{"description":"排序规则","enum":["create_time_desc","create_time_asc"],"type":"string"})"),
            std::string::npos);
  // A tool without parameters still has a "properties" object, and has no "required" at all.
  EXPECT_NE(listing.at("list_customised_person").find(R"("inputSchema":{"properties":{},"type":"object"})"),
            std::string::npos);
}

// The extended listing is every row, the catalogue's and the added tools', each under the title
// its row gives.
TEST(ToolCatalogue, ExtendedModeListsEveryRowUnderItsTitle) {
  config::Config settings;
  settings.extended = true;
  const openapi::ClientEnv env;
  const mcp::Server server = server::AssembleServer(settings, env);
  mcp::Session session(server);
  // The listing is the first line this session handles; no initialize request comes before it.
  const auto listing = json::Parse(
      session.HandleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {}).Joined());
  ASSERT_TRUE(listing.has_value());
  std::map<std::string, std::string> titles;
  for (const auto& tool : listing->at("result").at("tools").get_array()) {
    titles[std::string(tool.at("name").get_string())] =
        std::string(tool.at("annotations").at("title").get_string());
  }
  std::vector<Tool> rows = Catalogue();
  for (Tool& tool : extended::Tools({})) rows.push_back(std::move(tool));
  // Titles are keyed by name, so two rows sharing a name would make this count fall short. It has
  // to come before the loop, where titles[...] adds an entry for a missing name.
  EXPECT_EQ(titles.size(), rows.size());
  for (const Tool& tool : rows) {
    SCOPED_TRACE(tool.name);
    EXPECT_FALSE(tool.title.empty());
    // A row missing from the listing reads as an empty title here, which cannot equal the row's
    // title once the check above holds.
    EXPECT_EQ(titles[tool.name], tool.title);
  }
}

}  // namespace
}  // namespace tarnwell::tools
