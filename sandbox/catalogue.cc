/*
 * Keeps the catalogue in constant arrays and hands out views of them. The list functions return
 * spans over whole arrays and the Find functions return pointers to single entries, so nothing is
 * copied and the results stay valid for the whole run.
 */
#include "sandbox/catalogue.h"

#include <algorithm>
#include <array>

namespace tarnwell::sandbox {
namespace {

// The count is part of the type: with fewer rows than 12 the rest would become entries with empty
// ids, and with more the code would not compile.
constexpr std::array<CommonVoice, 12> kVoices = {{
    {"cv_xiaoyun", "晓云", "female", "cn", "温柔知性的女声，适合讲解", 1},
    {"cv_yunfeng", "云峰", "male", "cn", "沉稳有力的男声，适合新闻播报", 1},
    {"cv_xiaomei", "小美", "female", "cn", "活泼甜美的女声，适合带货", 2},
    {"cv_haoran", "浩然", "male", "cn", "阳光青年男声", 2},
    {"cv_lingling", "玲玲", "female", "cn", "童声", 3},
    {"cv_laowang", "老王", "male", "cn", "成熟大叔音", 3},
    {"cv_emma", "Emma", "female", "en", "Warm American English", 1},
    {"cv_james", "James", "male", "en", "Clear British English", 1},
    {"cv_olivia", "Olivia", "female", "en", "Lively narrator", 2},
    {"cv_noah", "Noah", "male", "en", "Calm documentary voice", 2},
    {"cv_xiaoxue", "小雪", "female", "cn", "清亮的客服女声", 1},
    {"cv_dawei", "大伟", "male", "cn", "浑厚的旁白男声", 2},
}};

// The figure arrays come before kPersons because its entries hold spans over them, and they need
// static storage for those spans to stay valid.
constexpr std::array<PersonFigure, 2> kStandingAndSitting = {{
    {"whole_body", 1080, 1920},
    {"sit_body", 1080, 1920},
}};
constexpr std::array<PersonFigure, 1> kHalfBody = {{{"half_body", 1080, 1920}}};
constexpr std::array<PersonFigure, 2> kWideFigures = {{
    {"whole_body", 1920, 1080},
    {"circle_view", 1080, 1080},
}};

// The sixth column must be an id from kVoices; nothing here checks that when a row is added or a
// voice is removed.
constexpr std::array<CommonPerson, 6> kPersons = {{
    {"dp_anna", "安娜", "female", 1080, 1920, "cv_xiaoyun", kStandingAndSitting},
    {"dp_chen", "陈先生", "male", 1080, 1920, "cv_yunfeng", kStandingAndSitting},
    {"dp_lily", "莉莉", "female", 1080, 1920, "cv_xiaomei", kHalfBody},
    {"dp_mark", "Mark", "male", 1920, 1080, "cv_james", kWideFigures},
    {"dp_sophia", "Sophia", "female", 1080, 1920, "cv_emma", kHalfBody},
    {"dp_zhou", "周老师", "male", 1080, 1920, "cv_dawei", kStandingAndSitting},
}};

constexpr std::array<Font, 5> kFonts = {{
    {"font_noto_sans_sc", "思源黑体"},
    {"font_noto_serif_sc", "思源宋体"},
    {"font_zcool_kuaile", "站酷快乐体"},
    {"font_alibaba_puhui", "阿里巴巴普惠体"},
    {"font_roboto", "Roboto"},
}};

// Scans in order and returns the first match, so a repeated id would hide the later entry. The
// comparison is exact, including case.
template <class T, std::size_t N>
const T* FindById(const std::array<T, N>& items, std::string_view id) {
  const auto it = std::find_if(items.begin(), items.end(), [&](const T& t) { return t.id == id; });
  return it == items.end() ? nullptr : &*it;
}

}  // namespace

std::span<const CommonVoice> CommonVoices() { return kVoices; }
std::span<const CommonPerson> CommonPersons() { return kPersons; }
std::span<const Font> Fonts() { return kFonts; }

const CommonVoice* FindCommonVoice(std::string_view id) { return FindById(kVoices, id); }
const CommonPerson* FindCommonPerson(std::string_view id) { return FindById(kPersons, id); }
const Font* FindFont(std::string_view id) { return FindById(kFonts, id); }

}  // namespace tarnwell::sandbox
