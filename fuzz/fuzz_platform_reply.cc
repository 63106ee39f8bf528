// A platform reply body through the envelope reading the service does: the parser, the envelope
// check against kBaseResp, then the envelope's "data" against every reply record there is (and
// the plain kinds a bare "data" may have), so that one body exercises every record's checker.
//
// Checked: an error text names the record first and then only declared keys, list indices,
// kinds and numbers; it never carries bytes of the reply's strings, which may hold tokens, so it
// is printable ASCII throughout. And the one-pass reading of the body's text (what the service
// does) gives the verdict and the envelope members that the parsed value shows, as does the
// reading that keeps the reply as a value, which is the parsed value; both collect the result
// addresses that the parsed value holds where the record has kUrl; and the text writer writes of
// the body exactly what the value writer writes of its parsed value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "model/shape.h"
#include "openapi/service.h"
#include "util/json.h"

namespace {

namespace bj = boost::json;
using namespace tarnwell;

constexpr const model::Shape* kRecords[] = {
    &model::kText,
    &model::kInt32,
    &model::kInt64,
    &model::kFloat64,
    &model::kBool,
    &model::kPageInfo,
    &model::kGetAccessTokenData,
    &model::kGetUserInfoData,
    &model::kGetUserDurationData,
    &model::kFontListData,
    &model::kFontList,
    &model::kCreateAudioTaskData,
    &model::kGetAudioTaskStateResp,
    &model::kAudioInfoRspItemV2,
    &model::kSubtitlesRsp,
    &model::kKeywords,
    &model::kCommonAudioManRspData,
    &model::kListCommonAudioManData,
    &model::kCustomisedAudioManData,
    &model::kCustomisedAudioManListData,
    &model::kCommonDigitalPersonFigureData,
    &model::kCommonDigitalPersonItemData,
    &model::kCommonDigitalPersonPageInfo,
    &model::kListCommonDigitalPersonData,
    &model::kCustomisedPersonItemData,
    &model::kDpOpenCustomisedPersonItemRspData,
    &model::kListCustomisedPersonData,
    &model::kVideoData,
    &model::kVideoListInfo,
    &model::kVideoListData,
    &model::kCreateUploadUrlData,
    &model::kFileItemRspData,
    &model::kFileListData,
};

void CheckErrorText(const model::Shape& shape, const Status& checked) {
  if (checked) return;
  const std::string& text = checked.error().text;
  bool fits = text.starts_with(shape.name) && text.find(": expected ") != std::string::npos;
  for (const char c : text) fits = fits && c >= 0x20 && c < 0x7f;
  if (!fits) {
    std::fprintf(stderr, "fuzz_platform_reply: bad error text for %.*s: %s\n",
                 static_cast<int>(shape.name.size()), shape.name.data(), text.c_str());
    std::abort();
  }
}

// What the parsed envelope shows, as the one-pass reading answers it; nullopt when it does not fit
// (or is not an object).
std::optional<model::EnvelopeCheck> ReadParsed(const bj::value& envelope,
                                               const model::Shape* data) {
  if (!model::Check(envelope, model::kBaseResp) || !envelope.is_object()) return std::nullopt;
  model::EnvelopeCheck out;
  out.is_object = true;
  const bj::object& object = envelope.get_object();
  if (const bj::value* code = json::FindMember(object, "code"); code && code->is_int64()) {
    out.code = code->get_int64();
  }
  if (const bj::value* msg = json::FindMember(object, "msg"); msg && msg->is_string()) {
    out.msg = std::string(msg->get_string());
  }
  if (const bj::value* value = json::FindMember(object, "data")) {
    out.has_data = true;
    if (data != nullptr && !model::Check(*value, *data)) return std::nullopt;
  }
  return out;
}

// The addresses of a parsed value where `shape` has kUrl, as "key url": for each field in order
// the member json::FindMember finds, each list entry in order.
void ParsedAddresses(const bj::value& value, const model::Shape& shape, std::string_view key,
                     std::vector<std::string>& out) {
  if (shape.address) {
    if (value.is_string() && !value.get_string().empty()) {
      out.push_back(std::string(key) + " " + std::string(value.get_string()));
    }
  } else if (shape.kind == model::Kind::kList && value.is_array()) {
    for (const bj::value& entry : value.get_array()) {
      ParsedAddresses(entry, *shape.element, key, out);
    }
  } else if (shape.kind == model::Kind::kRecord && value.is_object()) {
    for (const model::Field& field : shape.fields) {
      if (const bj::value* member = json::FindMember(value.get_object(), field.key)) {
        ParsedAddresses(*member, *field.shape, field.key, out);
      }
    }
  }
}

std::vector<std::string> Listed(const model::EnvelopeCheck& checked) {
  std::vector<std::string> out;
  for (const model::Address& address : checked.addresses) {
    out.push_back(std::string(address.key) + " " + address.url);
  }
  return out;
}

void Differs(const char* what) {
  std::fprintf(stderr, "fuzz_platform_reply: %s\n", what);
  std::abort();
}

void CheckOnePass(std::string_view body, const bj::value* envelope, const model::Shape* data) {
  const model::Keep addresses{.most_addresses = std::size_t{1} << 20};
  const model::EnvelopeCheck checked =
      model::CheckEnvelope(body, model::kBaseResp, data, addresses);
  model::Keep keep_value = addresses;
  keep_value.value = true;
  const model::EnvelopeCheck kept = model::CheckEnvelope(body, model::kBaseResp, data, keep_value);
  const auto text = [](const std::optional<Error>& e) { return e ? e->text : std::string("-"); };
  if (text(kept.syntax) != text(checked.syntax) || text(kept.misfit) != text(checked.misfit) ||
      text(kept.data_misfit) != text(checked.data_misfit) || kept.is_object != checked.is_object ||
      kept.code != checked.code || kept.msg != checked.msg || kept.has_data != checked.has_data) {
    Differs("the reading that keeps the value differs from the one-pass reading");
  }
  // Compared as written: Boost.JSON reads some literals (-0e400) as NaN, which equals nothing.
  if (envelope != nullptr && json::Write(kept.value) != json::Write(*envelope)) {
    Differs("the kept value differs from the parsed value");
  }
  if (envelope != nullptr && data != nullptr) {
    std::vector<std::string> expected;
    if (const bj::value* member = model::DataOf(*envelope)) {
      ParsedAddresses(*member, *data, {}, expected);
    }
    if (Listed(checked) != expected || Listed(kept) != expected) {
      Differs("the collected addresses differ from those of the parsed value");
    }
  }
  const bool fits = !checked.syntax && !checked.misfit && !checked.data_misfit;
  bool same = false;
  if (envelope == nullptr) {
    same = checked.syntax.has_value();
  } else if (const std::optional<model::EnvelopeCheck> parsed = ReadParsed(*envelope, data)) {
    same = fits && checked.is_object && checked.code == parsed->code &&
           checked.msg == parsed->msg && checked.has_data == parsed->has_data;
  } else {
    same = !checked.syntax && (!fits || !checked.is_object);
  }
  if (!same) {
    std::fprintf(stderr,
                 "fuzz_platform_reply: the one-pass reading differs from the parsed value\n");
    std::abort();
  }
}

void CheckTextWriter(std::string_view body, const bj::value& parsed) {
  json::TextWriter writer(body);
  std::string written;
  // Small parts, so that strings, keys and numbers fall across their edges.
  while (!writer.AppendPart(written, written.size() + 7)) {
  }
  if (written != json::Write(parsed)) {
    std::fprintf(stderr,
                 "fuzz_platform_reply: the text writer differs from the value writer\n%s\n%s\n",
                 written.c_str(), json::Write(parsed).c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto envelope = json::Parse(body);
  const bj::value* parsed = envelope ? &*envelope : nullptr;
  for (const model::Shape* record :
       {&model::kVideoListData, &model::kVideoData, static_cast<const model::Shape*>(nullptr)}) {
    CheckOnePass(body, parsed, record);
  }
  if (!envelope) return 0;
  CheckTextWriter(body, *envelope);
  const Status fits = model::Check(*envelope, model::kBaseResp);
  CheckErrorText(model::kBaseResp, fits);
  if (!fits || !envelope->is_object()) return 0;
  const bj::value* reply_data = json::FindMember(envelope->get_object(), "data");
  if (reply_data == nullptr) return 0;
  for (const model::Shape* shape : kRecords) {
    CheckErrorText(*shape, model::Check(*reply_data, *shape));
  }
  return 0;
}
