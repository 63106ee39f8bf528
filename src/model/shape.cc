#include "model/shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <cmath>
#include <deque>
#include <forward_list>
#include <iterator>
#include <limits>
#include <vector>

#include "util/json.h"

namespace tarnwell::model {

namespace bj = boost::json;

// At the root of an error text a plain shape stands for the reply's "data" member itself.
constinit const Shape kText{.name = "data", .kind = Kind::kText};
constinit const Shape kInt32{.name = "data", .kind = Kind::kInt32};
constinit const Shape kInt64{.name = "data", .kind = Kind::kInt64};
constinit const Shape kFloat64{.name = "data", .kind = Kind::kFloat64};
constinit const Shape kBool{.name = "data", .kind = Kind::kBool};
constinit const Shape kUrl{.name = "data", .kind = Kind::kText, .address = true};

namespace {

using ErrorCode = boost::system::error_code;

// One step on the way from the root to the value that failed: a field or a list entry.
struct Step {
  std::string_view key{};  // the field's declared key; empty for a list entry
  std::size_t index = 0;
};

// One misfit: the shape that refused a value, what came instead and the way to it. Made only on
// failure, so a fitting reply allocates none.
struct Failure {
  const Shape* shape;
  std::string got;
  std::vector<Step> steps;  // innermost first
};

constexpr std::int32_t kNone = -1;

std::string_view KindText(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "a string";
    case Kind::kInt32:
      return "a 32-bit integer";
    case Kind::kInt64:
      return "a 64-bit integer";
    case Kind::kFloat64:
      return "a number";
    case Kind::kBool:
      return "a boolean";
    case Kind::kList:
      return "an array";
    case Kind::kRecord:
      return "an object";
  }
  return "a value";
}

// What came instead. Numbers are shown, since they say why an integer field refused them; the
// contents of strings never are, as they may hold tokens.
std::string GotDouble(double number) {
  if (!std::isfinite(number)) return "a number out of range";
  std::string out = fmt::format("number {}", number);
  // A whole number read from "1e3" or "1000.0" keeps a mark that it was not an integer literal.
  if (out.find_first_of(".e", 7) == std::string::npos) out += ".0";
  return out;
}

std::int64_t Low(Kind kind) {
  return kind == Kind::kInt32 ? std::numeric_limits<std::int32_t>::min()
                              : std::numeric_limits<std::int64_t>::min();
}
std::int64_t High(Kind kind) {
  return kind == Kind::kInt32 ? std::numeric_limits<std::int32_t>::max()
                              : std::numeric_limits<std::int64_t>::max();
}
bool IsInteger(Kind kind) { return kind == Kind::kInt32 || kind == Kind::kInt64; }

// The field that a member fills: the one whose key is spelt the same, else the first whose key
// differs only in ASCII case.
const Field* FindField(std::span<const Field> fields, std::string_view key) {
  const Field* folded = nullptr;
  for (const Field& field : fields) {
    if (field.key == key) return &field;
    if (folded == nullptr && json::EqualsIgnoreAsciiCase(field.key, key)) folded = &field;
  }
  return folded;
}

// Whether a value of `shape` can hold a result's address.
bool HoldsAddresses(const Shape& shape) {
  if (shape.address) return true;
  if (shape.kind == Kind::kList) return HoldsAddresses(*shape.element);
  if (shape.kind != Kind::kRecord) return false;
  return std::ranges::any_of(shape.fields,
                             [](const Field& field) { return HoldsAddresses(*field.shape); });
}

// The one checker: a handler of JSON events (boost::json::basic_parser's handler interface)
// that follows the shape graph. Values that no shape looks at are skipped without a frame, so
// the frames are only as deep as the deepest record nesting, whatever the text holds.
//
// An object's members are kept as entries, one per distinct key that fills a field, in the order
// the keys first appeared; a repeated key replaces its entry's verdict, as a parsed object keeps
// the last value of a repeated key where the key first appeared. An object fails with its first
// failing entry; a list with its first failing element, after which the rest is not checked.
//
// Result addresses, when sought, are collected as they come; each container's addresses stay
// together at the end of the list, and a record puts its own in the order of its fields as it
// ends. A list stops collecting once it has as many as are sought.
class Checker {
 public:
  // The limits of the value parser, so that both read the same texts.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // Keys that point into `text` are not copied; with `keys_outlive`, no key is. With
  // `envelope`, the root's members named "code", "msg" and "data" are picked out, and "data" is
  // checked against `data` instead of being skipped. With `keep`, the result addresses are
  // collected as it asks.
  Checker(const Shape& root, bool envelope, const Shape* data, std::string_view text,
          bool keys_outlive, const Keep* keep = nullptr)
      : root_(&root),
        data_(data),
        envelope_(envelope),
        text_(text),
        keys_outlive_(keys_outlive),
        most_addresses_(keep != nullptr ? keep->most_addresses : 0),
        admits_(keep != nullptr && keep->admits ? &keep->admits : nullptr) {}

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }

  bool on_object_begin(ErrorCode&) {
    Begin(Kind::kRecord);
    return true;
  }
  bool on_object_end(std::size_t, ErrorCode&) {
    End();
    return true;
  }
  bool on_array_begin(ErrorCode&) {
    Begin(Kind::kList);
    return true;
  }
  bool on_array_end(std::size_t, ErrorCode&) {
    End();
    return true;
  }

  bool on_key_part(bj::string_view part, std::size_t, ErrorCode&) {
    if (skip_depth_ == 0) key_buffer_.append(part.data(), part.size());
    return true;
  }
  bool on_key(bj::string_view last, std::size_t, ErrorCode&) {
    if (skip_depth_ > 0) return true;
    if (key_buffer_.empty()) {
      const std::string_view key(last.data(), last.size());
      if (!QuickKey(key)) Key(key);
    } else {
      key_buffer_.append(last.data(), last.size());
      Key(key_buffer_);
      key_buffer_.clear();
    }
    return true;
  }

  bool on_string_part(bj::string_view part, std::size_t, ErrorCode&) {
    if (skip_depth_ > 0) return true;
    if (Pick* pick = Picking()) {
      if (!pick->text) pick->text.emplace();
      pick->text->append(part.data(), part.size());
    }
    if (most_addresses_ > 0 && SeekingAddress()) url_buffer_.append(part.data(), part.size());
    return true;
  }
  bool on_string(bj::string_view last, std::size_t, ErrorCode&) {
    if (skip_depth_ > 0) return true;
    if (Pick* pick = Picking()) {
      if (!pick->text) pick->text.emplace();
      pick->text->append(last.data(), last.size());
    }
    if (most_addresses_ > 0) Collect(std::string_view(last.data(), last.size()));
    Scalar(Kind::kText, [] { return std::string("string"); });
    return true;
  }

  bool on_number_part(bj::string_view, ErrorCode&) { return true; }
  bool on_int64(std::int64_t value, bj::string_view, ErrorCode&) {
    if (skip_depth_ > 0) return true;
    if (Pick* pick = Picking()) pick->Set(value);
    const Shape* shape = Expected();
    const bool fits =
        shape == nullptr ||
        (IsInteger(shape->kind) && value >= Low(shape->kind) && value <= High(shape->kind)) ||
        shape->kind == Kind::kFloat64;
    Deliver(fits ? kNone : Fail(*shape, fmt::format("number {}", value)));
    return true;
  }
  bool on_uint64(std::uint64_t value, bj::string_view, ErrorCode&) {
    if (skip_depth_ > 0) return true;
    if (Pick* pick = Picking()) pick->Set();
    // The parser makes uint64 only of integers above INT64_MAX; a value built in code may be
    // small.
    const Shape* shape = Expected();
    const bool fits =
        shape == nullptr ||
        (IsInteger(shape->kind) && value <= static_cast<std::uint64_t>(High(shape->kind))) ||
        shape->kind == Kind::kFloat64;
    Deliver(fits ? kNone : Fail(*shape, fmt::format("number {}", value)));
    return true;
  }
  bool on_double(double value, bj::string_view, ErrorCode&) {
    if (skip_depth_ > 0) return true;
    if (Pick* pick = Picking()) pick->Set();
    // A fraction, an exponent or an integer past 64 bits; an out-of-range literal such as 1e400
    // reads as an infinity, which no number field takes.
    const Shape* shape = Expected();
    const bool fits = shape == nullptr || (shape->kind == Kind::kFloat64 && std::isfinite(value));
    Deliver(fits ? kNone : Fail(*shape, GotDouble(value)));
    return true;
  }
  bool on_bool(bool, ErrorCode&) {
    if (skip_depth_ > 0) return true;
    if (Pick* pick = Picking()) pick->Set();
    Scalar(Kind::kBool, [] { return std::string("boolean"); });
    return true;
  }
  bool on_null(ErrorCode&) {
    if (skip_depth_ > 0) return true;
    if (Pick* pick = Picking()) pick->Set();
    Deliver(kNone);  // null never fails
    return true;
  }
  bool on_comment_part(bj::string_view, ErrorCode&) { return true; }
  bool on_comment(bj::string_view, ErrorCode&) { return true; }

  // True while the contents of the container just begun are not looked at.
  [[nodiscard]] bool skipping() const { return skip_depth_ > 0; }

  // Whether the root fits `root`; the misfit when it does not.
  [[nodiscard]] Status RootFits() const { return Describe(*root_, root_failure_); }

  // Fills what the envelope's root members say, and hands over the addresses.
  void Envelope(EnvelopeCheck& out) {
    out.addresses = std::move(addresses_);
    out.is_object = root_object_;
    if (const Pick* code = Find(Pick::kCode, kCodeKey)) out.code = code->integer;
    if (const Pick* msg = Find(Pick::kMsg, kMsgKey)) out.msg = msg->text;
    if (const Pick* data = Find(Pick::kData, kDataKey)) {
      out.has_data = true;
      if (data_ != nullptr) {
        if (auto fits = Describe(*data_, data->failure); !fits) out.data_misfit = fits.error();
      }
    }
  }

 private:
  // Sibling objects of one record (the entries of a list) list their keys in the same order, so
  // the field a key fills is guessed from the one the previous key filled, as it went in the
  // previous sibling; only a wrong guess searches the fields. Kept per depth.
  struct KeyOrder {
    const Shape* shape = nullptr;
    // next[f + 1]: the field that followed field f (next[0]: the first field); kUnknown if none.
    std::array<std::uint8_t, 65> next{};
  };
  static constexpr std::uint8_t kUnknown = 0xFF;

  struct Frame {
    Kind kind;  // kRecord or kList
    const Shape* shape;
    // kRecord: the shape the next member's value must fit (nullptr: not looked at) and the
    // entry it fills (kNone: none).
    const Shape* expect = nullptr;
    std::int32_t entry = kNone;
    std::size_t entries_begin = 0;
    std::uint64_t seen = 0;           // fields (by index, the first 64) that a member filled
    std::int32_t last_field = kNone;  // the field the previous member filled
    KeyOrder* order = nullptr;  // the key order of records at this depth
    bool picks = false;   // the envelope's root: "code", "msg" and "data" are picked out
    bool refill = false;  // the member being read repeats a key: its verdict replaces the last
    bool seeks = false;   // addresses are sought inside: seeks_.back() says where they are
    // kList: the index of the next element and the first failure; after one, nothing is checked
    // (but for addresses, while they are sought and the elements can hold some).
    std::size_t index = 0;
    std::int32_t failure = kNone;
  };

  // Where the addresses of a container that seeks them are, kept beside its frame (and out of
  // the frames, which the usual check without addresses pushes for every record): where its
  // addresses begin, where those of the member being read began (kRecord), the key of the field
  // that holds it (kList: its elements' addresses are named after it), and whether a list's
  // elements can hold addresses.
  struct Seek {
    std::size_t begin = 0;
    std::size_t member_begin = 0;
    std::string_view key{};
    bool elements_hold_addresses = false;
  };
  // The addresses of an entry's last value.
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };


  // One distinct member key of an object that fills a field. (The key is kept as pointer and
  // size, written one by one: a string_view built on the stack and copied whole stalls the
  // store forwarding on every key.)
  struct Entry {
    const Field* field;
    const char* key_data;
    std::size_t key_size;
    std::int32_t failure;

    [[nodiscard]] std::string_view key() const { return {key_data, key_size}; }
  };

  void AddEntry(const Field* field, std::string_view key) {
    const std::string_view kept = Keep(key);
    Entry& entry = entries_.emplace_back();
    entry.field = field;
    entry.key_data = kept.data();
    entry.key_size = kept.size();
    entry.failure = kNone;
  }

  // One distinct root member key that json::FindMember could return for "code", "msg" or
  // "data", with what its last value was.
  struct Pick {
    enum Name { kCode, kMsg, kData };
    Name name = kCode;
    std::string_view key;
    std::optional<std::int64_t> integer;
    std::optional<std::string> text;
    std::int32_t failure = kNone;  // "data" against its record
    Span addresses;  // "data": the addresses of its last value

    void Set(std::optional<std::int64_t> value = std::nullopt) {
      integer = value;
      text.reset();
    }
  };

  // The shape the value that comes next must fit; nullptr when it is not looked at.
  [[nodiscard]] const Shape* Expected() const {
    if (frames_.empty()) return root_done_ ? nullptr : root_;
    const Frame& top = frames_.back();
    if (top.kind == Kind::kList) {
      return top.failure == kNone || (top.seeks && seeks_.back().elements_hold_addresses &&
                                      Seeking())
                 ? top.shape->element
                 : nullptr;
    }
    return top.expect;
  }

  // Whether addresses are sought in the value that comes next.
  [[nodiscard]] bool Seeking() const {
    if (most_addresses_ == 0) return false;
    if (frames_.empty()) return !root_done_;
    const Frame& top = frames_.back();
    return top.seeks && (top.kind == Kind::kRecord ||
                         addresses_.size() - seeks_.back().begin < most_addresses_);
  }
  // Whether the text that comes next is an address that is sought.
  [[nodiscard]] bool SeekingAddress() const {
    const Shape* shape = Expected();
    return shape != nullptr && shape->address && Seeking();
  }
  // The declared key of the field an address that comes next is in.
  [[nodiscard]] std::string_view AddressKey() const {
    if (frames_.empty()) return {};
    const Frame& top = frames_.back();
    if (top.kind == Kind::kList) return seeks_.back().key;
    return top.entry != kNone ? entries_[static_cast<std::size_t>(top.entry)].field->key
                              : std::string_view();
  }

  // The root member whose value is being read, when that member is picked out.
  [[nodiscard]] Pick* Picking() {
    if (!envelope_ || frames_.size() != 1 || skip_depth_ > 0 || pick_ == kNone) return nullptr;
    return &picks_[static_cast<std::size_t>(pick_)];
  }

  template <class Got>
  void Scalar(Kind kind, Got got) {
    const Shape* shape = Expected();
    Deliver(shape == nullptr || shape->kind == kind ? kNone : Fail(*shape, got()));
  }

  std::int32_t Fail(const Shape& shape, std::string got) {
    failures_.push_back(Failure{&shape, std::move(got), {}});
    return static_cast<std::int32_t>(failures_.size() - 1);
  }

  void Begin(Kind kind) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return;
    }
    if (Pick* pick = Picking()) pick->Set();
    const bool at_root = frames_.empty() && !root_done_;
    const Shape* shape = Expected();
    if (shape == nullptr) {
      skip_depth_ = 1;
      return;
    }
    if (shape->kind != kind) {
      Deliver(Fail(*shape, kind == Kind::kRecord ? "object" : "array"));
      skip_depth_ = 1;
      return;
    }
    if (at_root) root_object_ = kind == Kind::kRecord;
    const bool seeks = Seeking();
    if (seeks) {
      seeks_.push_back({.begin = addresses_.size(),
                        .key = AddressKey(),
                        .elements_hold_addresses =
                            kind == Kind::kList && HoldsAddresses(*shape->element)});
    }
    frames_.push_back(Frame{.kind = kind, .shape = shape, .entries_begin = entries_.size()});
    frames_.back().seeks = seeks;
    if (kind == Kind::kRecord) {
      if (orders_.size() < frames_.size()) orders_.resize(frames_.size());
      KeyOrder& order = orders_[frames_.size() - 1];
      if (order.shape != shape) {
        order.shape = shape;
        order.next.fill(kUnknown);
      }
      Frame& top = frames_.back();
      top.order = &order;
      top.picks = envelope_ && frames_.size() == 1;
    }
  }

  void End() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return;
    }
    Frame& top = frames_.back();
    std::int32_t failure = kNone;
    if (top.kind == Kind::kList) {
      failure = top.failure;
    } else {
      for (std::size_t e = top.entries_begin; e < entries_.size(); ++e) {
        if (entries_[e].failure == kNone) continue;
        failure = entries_[e].failure;
        failures_[static_cast<std::size_t>(failure)].steps.push_back(
            {.key = entries_[e].field->key});
        break;
      }
      if (top.seeks && addresses_.size() > seeks_.back().begin) OrderAddresses(top);
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(top.entries_begin),
                     entries_.end());
    }
    if (top.seeks) seeks_.pop_back();
    frames_.pop_back();
    Deliver(failure);
  }

  // The usual key, inline: the field guessed from the key order, not filled before in this
  // object, outside the envelope's root. False when the key needs Key().
  bool QuickKey(std::string_view key) {
    Frame& top = frames_.back();
    if (top.picks) return false;
    const auto slot = static_cast<std::size_t>(top.last_field + 1);
    const KeyOrder& order = *top.order;
    if (slot >= order.next.size()) return false;
    const std::size_t guess = order.next[slot];
    const std::span<const Field> fields = top.shape->fields;
    if (guess >= fields.size() || guess >= 64 || ((top.seen >> guess) & 1) != 0 ||
        fields[guess].key != key) {
      return false;
    }
    top.seen |= std::uint64_t{1} << guess;
    top.last_field = static_cast<std::int32_t>(guess);
    top.refill = false;
    AddEntry(&fields[guess], key);
    top.expect = fields[guess].shape;
    top.entry = static_cast<std::int32_t>(entries_.size() - 1);
    if (top.seeks) seeks_.back().member_begin = addresses_.size();
    return true;
  }

  // A key inside an object that is looked at.
  [[gnu::noinline]] void Key(std::string_view key) {
    Frame& top = frames_.back();
    top.refill = false;
    if (top.seeks) seeks_.back().member_begin = addresses_.size();
    if (top.picks) {
      pick_ = PickFor(key);
      if (pick_ != kNone && picks_[static_cast<std::size_t>(pick_)].name == Pick::kData) {
        top.expect = data_;
        top.entry = kNone;
        return;
      }
    }
    const std::span<const Field> fields = top.shape->fields;
    KeyOrder& order = *top.order;
    const auto slot = static_cast<std::size_t>(top.last_field + 1);
    const Field* field = nullptr;
    if (slot < order.next.size()) {
      const std::uint8_t guess = order.next[slot];
      // An exact match is the one FindField would return: keys are distinct within a record.
      if (guess < fields.size() && fields[guess].key == key) field = &fields[guess];
    }
    if (field == nullptr) {
      field = FindField(fields, key);
      if (field == nullptr) {
        top.expect = nullptr;
        top.entry = kNone;
        return;
      }
      const auto index = static_cast<std::size_t>(field - fields.data());
      if (slot < order.next.size() && index < kUnknown) {
        order.next[slot] = static_cast<std::uint8_t>(index);
      }
    }
    const auto bit = static_cast<std::size_t>(field - fields.data());
    top.last_field = static_cast<std::int32_t>(bit);
    std::int32_t entry = kNone;
    if (bit >= 64 || ((top.seen >> bit) & 1) != 0) {
      for (std::size_t e = top.entries_begin; e < entries_.size(); ++e) {
        if (entries_[e].key() == key) {
          entry = static_cast<std::int32_t>(e);
          break;
        }
      }
    }
    if (bit < 64) top.seen |= std::uint64_t{1} << bit;
    if (entry == kNone) {
      AddEntry(field, key);
      entry = static_cast<std::int32_t>(entries_.size() - 1);
    } else {
      top.refill = true;
    }
    top.expect = field->shape;
    top.entry = entry;
  }

  std::int32_t PickFor(std::string_view key) {
    Pick::Name name;
    if (json::EqualsIgnoreAsciiCase(key, kCodeKey)) {
      name = Pick::kCode;
    } else if (json::EqualsIgnoreAsciiCase(key, kMsgKey)) {
      name = Pick::kMsg;
    } else if (json::EqualsIgnoreAsciiCase(key, kDataKey)) {
      name = Pick::kData;
    } else {
      return kNone;
    }
    for (std::size_t p = 0; p < picks_.size(); ++p) {
      if (picks_[p].key != key) continue;
      picks_[p].Set();  // a repeated key: its last value counts
      return static_cast<std::int32_t>(p);
    }
    Pick& pick = picks_.emplace_back();
    pick.name = name;
    pick.key = Keep(key);
    return static_cast<std::int32_t>(picks_.size() - 1);
  }

  // The pick json::FindMember would return: the exact key, else the last one in order.
  [[nodiscard]] const Pick* Find(Pick::Name name, std::string_view key) const {
    const Pick* folded = nullptr;
    for (const Pick& pick : picks_) {
      if (pick.name != name) continue;
      if (pick.key == key) return &pick;
      folded = &pick;
    }
    return folded;
  }

  // A key that stays valid until the check ends.
  std::string_view Keep(std::string_view key) {
    if (keys_outlive_ ||
        (key.data() >= text_.data() && key.data() + key.size() <= text_.data() + text_.size())) {
      return key;
    }
    return Copy(key);
  }
  // A key the parser unescaped into a buffer of its own (rare).
  [[gnu::noinline]] std::string_view Copy(std::string_view key) {
    return key_copies_.emplace_front(key);
  }

  // Hands the verdict on the value just read to whatever holds it.
  void Deliver(std::int32_t failure) {
    if (frames_.empty()) {
      root_done_ = true;
      root_failure_ = failure;
      return;
    }
    Frame& top = frames_.back();
    if (top.kind == Kind::kList) {
      if (top.failure != kNone) return;
      if (failure != kNone) {
        failures_[static_cast<std::size_t>(failure)].steps.push_back({.index = top.index});
        top.failure = failure;
      }
      ++top.index;
      return;
    }
    if (top.picks && pick_ != kNone && picks_[static_cast<std::size_t>(pick_)].name == Pick::kData) {
      Pick& data = picks_[static_cast<std::size_t>(pick_)];
      data.failure = failure;
      if (top.seeks) data.addresses = {seeks_.back().member_begin, addresses_.size()};
      return;
    }
    if (top.entry == kNone) return;
    Entry& entry = entries_[static_cast<std::size_t>(top.entry)];
    // A new entry holds no failure: only a failure, or a repeated key's new verdict, is written.
    if (failure != kNone || top.refill) entry.failure = failure;
    if (top.seeks) {
      if (entry_addresses_.size() < entries_.size()) entry_addresses_.resize(entries_.size());
      entry_addresses_[static_cast<std::size_t>(top.entry)] = {seeks_.back().member_begin,
                                                               addresses_.size()};
    }
  }

  // Collects the string that ends with `last` when it is an address that is sought.
  [[gnu::noinline]] void Collect(std::string_view last) {
    if (!SeekingAddress()) return;
    std::string_view url = last;
    if (!url_buffer_.empty()) {
      url_buffer_.append(url);
      url = url_buffer_;
    }
    if (!url.empty() && (admits_ == nullptr || (*admits_)(url))) {
      addresses_.push_back({AddressKey(), std::string(url)});
    }
    url_buffer_.clear();
  }

  // Puts the addresses of the record that ends in the order of its fields (and of the
  // envelope's "data" after them), each from the member json::FindMember would find, as many
  // as are sought.
  void OrderAddresses(const Frame& top) {
    std::vector<Address> ordered;
    const auto take = [&](Span span) {
      for (std::size_t a = span.begin; a < span.end && ordered.size() < most_addresses_; ++a) {
        ordered.push_back(std::move(addresses_[a]));
      }
    };
    for (const Field& field : top.shape->fields) {
      std::size_t found = entries_.size();
      for (std::size_t e = top.entries_begin; e < entries_.size(); ++e) {
        if (entries_[e].field != &field) continue;
        found = e;
        if (entries_[e].key() == field.key) break;
      }
      if (found < entries_.size()) take(entry_addresses_[found]);
    }
    if (top.picks) {
      if (const Pick* data = Find(Pick::kData, kDataKey)) {
        take(data->addresses);
      }
    }
    addresses_.erase(addresses_.begin() + static_cast<std::ptrdiff_t>(seeks_.back().begin),
                     addresses_.end());
    addresses_.insert(addresses_.end(), std::make_move_iterator(ordered.begin()),
                      std::make_move_iterator(ordered.end()));
  }

  // The failure recorded at `index` as the misfit of a value against `root`; kNone fits.
  [[nodiscard]] Status Describe(const Shape& root, std::int32_t index) const {
    if (index == kNone) return {};
    const Failure& failure = failures_[static_cast<std::size_t>(index)];
    std::string text(root.name);
    for (auto step = failure.steps.rbegin(); step != failure.steps.rend(); ++step) {
      if (step->key.empty()) {
        fmt::format_to(std::back_inserter(text), "[{}]", step->index);
      } else {
        text += '.';
        text += step->key;
      }
    }
    text += ": expected ";
    text += KindText(failure.shape->kind);
    text += ", got ";
    text += failure.got;
    return tarnwell::Fail(std::move(text));
  }

  const Shape* root_;
  const Shape* data_;
  bool envelope_;
  std::string_view text_;
  bool keys_outlive_;
  std::size_t most_addresses_;
  const std::function<bool(std::string_view)>* admits_;
  std::vector<Address> addresses_;
  std::vector<Seek> seeks_;         // one per frame that seeks addresses
  std::vector<Span> entry_addresses_;  // beside entries_, while addresses are sought
  std::string url_buffer_;  // an address the parser hands over in parts

  std::vector<Frame> frames_;
  std::vector<Entry> entries_;
  std::vector<Failure> failures_;
  std::vector<Pick> picks_;
  std::deque<KeyOrder> orders_;  // a deque, so that frames may point into it
  std::int32_t pick_ = kNone;
  std::forward_list<std::string> key_copies_;  // no allocation until a key is copied
  std::string key_buffer_;
  std::size_t skip_depth_ = 0;
  bool root_done_ = false;
  bool root_object_ = false;
  std::int32_t root_failure_ = kNone;
};

// Feeds a parsed value to the checker as the parser would, without descending into what the
// checker skips.
void Walk(const bj::value& value, Checker& checker) {
  ErrorCode ec;
  switch (value.kind()) {
    case bj::kind::null:
      checker.on_null(ec);
      break;
    case bj::kind::bool_:
      checker.on_bool(value.get_bool(), ec);
      break;
    case bj::kind::int64:
      checker.on_int64(value.get_int64(), {}, ec);
      break;
    case bj::kind::uint64:
      checker.on_uint64(value.get_uint64(), {}, ec);
      break;
    case bj::kind::double_:
      checker.on_double(value.get_double(), {}, ec);
      break;
    case bj::kind::string:
      checker.on_string(value.get_string(), value.get_string().size(), ec);
      break;
    case bj::kind::array: {
      const bj::array& array = value.get_array();
      checker.on_array_begin(ec);
      if (!checker.skipping()) {
        for (const bj::value& element : array) Walk(element, checker);
      }
      checker.on_array_end(array.size(), ec);
      break;
    }
    case bj::kind::object: {
      const bj::object& object = value.get_object();
      checker.on_object_begin(ec);
      if (!checker.skipping()) {
        for (const auto& member : object) {
          checker.on_key(member.key(), member.key().size(), ec);
          Walk(member.value(), checker);
        }
      }
      checker.on_object_end(object.size(), ec);
      break;
    }
  }
}

}  // namespace

Status Check(const bj::value& data, const Shape& shape) {
  // Keys live in the value for as long as the check runs: none is copied.
  Checker checker(shape, false, nullptr, {}, true);
  Walk(data, checker);
  return checker.RootFits();
}

EnvelopeCheck CheckEnvelope(std::string_view text, const Shape& envelope, const Shape* data,
                            const Keep& keep) {
  EnvelopeCheck result;
  const auto finish = [&result](Checker& checker) {
    if (auto fits = checker.RootFits(); !fits) result.misfit = std::move(fits.error());
    checker.Envelope(result);
  };
  if (keep.value) {
    auto parsed = json::Parse(text);
    if (!parsed) {
      result.syntax = std::move(parsed.error());
      return result;
    }
    result.value = std::move(*parsed);
    // Keys live in the value for as long as the check runs: none is copied.
    Checker checker(envelope, true, data, {}, true, &keep);
    Walk(result.value, checker);
    finish(checker);
    return result;
  }
  bj::parse_options options;
  options.max_depth = json::kMaxDepth;
  options.allow_invalid_utf8 = true;
  bj::basic_parser<Checker> parser(options, envelope, true, data, text, false, &keep);
  ErrorCode ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // As json::Parse: exactly one JSON text, surrounding white space allowed.
  if (!ec && used < text.size()) ec = bj::error::extra_data;
  if (ec) {
    result.syntax = Error(ec.message());
    return result;
  }
  finish(parser.handler());
  return result;
}

namespace {

const bj::value* Member(const bj::value& record, std::string_view key) {
  return record.is_object() ? json::FindMember(record.get_object(), key) : nullptr;
}

}  // namespace

const bj::value* DataOf(const bj::value& reply) { return Member(reply, kDataKey); }

std::string TextField(const bj::value& record, std::string_view key) {
  const bj::value* field = Member(record, key);
  return field != nullptr && field->is_string() ? std::string(field->get_string()) : std::string();
}

std::int64_t IntField(const bj::value& record, std::string_view key) {
  const bj::value* field = Member(record, key);
  return field != nullptr && field->is_int64() ? field->get_int64() : 0;
}

const bj::value* RecordField(const bj::value& record, std::string_view key) {
  const bj::value* field = Member(record, key);
  return field != nullptr && field->is_object() ? field : nullptr;
}

}  // namespace tarnwell::model
