// The platform's built-in catalogue as the sandbox offers it: public voices, public digital
// persons with their figures, and subtitle fonts. Fixed data, read-only.
#pragma once

#include <span>
#include <string_view>

namespace tarnwell::sandbox {

struct CommonVoice {
  std::string_view id;
  std::string_view name;
  std::string_view gender;
  std::string_view lang;
  std::string_view desc;
  int grade;
};

struct PersonFigure {
  std::string_view type;  // what create_video's person.figure_type names
  int width;
  int height;
};

struct CommonPerson {
  std::string_view id;
  std::string_view name;
  std::string_view gender;
  int width;
  int height;
  std::string_view audio_man_id;  // a public voice
  std::span<const PersonFigure> figures;
};

struct Font {
  std::string_view id;
  std::string_view name;
};

[[nodiscard]] std::span<const CommonVoice> CommonVoices();
[[nodiscard]] std::span<const CommonPerson> CommonPersons();
[[nodiscard]] std::span<const Font> Fonts();

// Look-ups by id; nullptr when the catalogue has none.
[[nodiscard]] const CommonVoice* FindCommonVoice(std::string_view id);
[[nodiscard]] const CommonPerson* FindCommonPerson(std::string_view id);
[[nodiscard]] const Font* FindFont(std::string_view id);

}  // namespace tarnwell::sandbox
