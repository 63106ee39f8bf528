#include <gtest/gtest.h>

#include <string>

#include "mcp/server.h"
#include "mcp/stdio.h"
#include "util/json.h"

namespace tarnwell::mcp {
namespace {

// What WriteReply wrote, every part in order.
std::string Written(const LineReply& reply, std::string& buffer) {
  std::string out;
  const ReplyWriter write = [&out](std::string_view bytes) -> Status {
    out += bytes;
    return {};
  };
  EXPECT_TRUE(WriteReply(write, reply, buffer));
  return out;
}

TEST(WriteReply, WritesATextInPartsAsTheWholeLineReads) {
  // Texts shorter and longer than a part, made of bytes that each become an escape of their own
  // size, so that escapes fall across the edges of the parts.
  const std::string_view pieces[] = {"\"",           "\\",           "<",    "\n",
                                     "\xE4\xB8\xAD", "\xE2\x80\xA8", "\xFF", "plain text "};
  std::string buffer;  // kept from one reply to the next, as the serving loop keeps it
  for (std::size_t size : {0u, 1u, 1000u, 131071u, 131072u, 131073u, 400000u, 1200000u}) {
    for (std::size_t first = 0; first < std::size(pieces); first += 3) {
      std::string text;
      for (std::size_t k = first; text.size() < size; ++k) text += pieces[k % std::size(pieces)];
      text.resize(size);
      SCOPED_TRACE("size " + std::to_string(size) + ", from piece " + std::to_string(first));
      for (bool is_error : {false, true}) {
        const LineReply reply = CallResultLine(42, CallResult{text, is_error});
        ASSERT_TRUE(reply.text.has_value());
        const std::string whole = reply.Joined();
        EXPECT_EQ(Written(reply, buffer), whole);
        EXPECT_TRUE(whole.starts_with(R"({"jsonrpc":"2.0","id":42,"result":{"content":[)"));
        EXPECT_TRUE(whole.ends_with(is_error ? "}],\"isError\":true}}\n" : "}]}}\n"));
      }
    }
  }
  // A typed result: the text is written once more as its JSON object, in parts as well, byte for
  // byte as the value writer writes the parsed object.
  std::string text = R"({"code":0,"msg":"<ok>","data":{"List":[)";
  for (int i = 0; i < 5000; ++i) {
    text += (i > 0 ? "," : "") + std::string(R"({"video_url":"https://h/\u00e9)") +
            std::to_string(i) + R"(.mp4","id":"v\n","status":1.0})";
  }
  text += "]}}";
  const TypedContent typed{.links = {{"https://h/a.mp4", "a.mp4", "video_url"}}};
  const LineReply reply = CallResultLine(7, CallResult{text, false}, &typed);
  const std::string whole = reply.Joined();
  EXPECT_EQ(Written(reply, buffer), whole);
  EXPECT_TRUE(whole.ends_with(
      R"({"description":"video_url","name":"a.mp4","type":"resource_link",)"
      R"("uri":"https://h/a.mp4"}],"structuredContent":)" +
      json::Write(*json::Parse(text)) + "}}\n"));
  // A reply without a text is its line.
  EXPECT_EQ(Written(LineReply("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"), buffer),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

}  // namespace
}  // namespace tarnwell::mcp
