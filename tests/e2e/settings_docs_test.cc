// The settings table, the READMEs' settings tables and the server's --help agree: every row is
// listed in each of them, a default the table gives is the one each README states, and --help
// marks the secrets. The READMEs (English and Chinese) link to each other from their first lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string_view>

#include "config/settings.h"
#include "support/child_process.h"
#include "support/target.h"

namespace tarnwell {
namespace {

// A README: its file, the heading of its settings section and the file its first lines link to.
struct Readme {
  const char* file;
  std::string_view settings_heading;
  std::string_view other;
};
constexpr std::array<Readme, 2> kReadmes = {{
    {TARNWELL_README_FILE, "## Settings", "README.zh-CN.md"},
    {TARNWELL_README_ZH_FILE, "## 配置项", "README.md"},
}};

std::string WholeFile(const char* path) {
  std::ifstream file(path);
  std::stringstream whole;
  whole << file.rdbuf();
  return whole.str();
}

// The rows of the README's table under its settings heading, as lines.
std::vector<std::string> ReadmeSettingsRows(const Readme& readme) {
  const std::string text = WholeFile(readme.file);
  const auto section = text.find("\n" + std::string(readme.settings_heading) + "\n");
  if (section == std::string::npos) return {};
  std::vector<std::string> rows;
  std::istringstream lines(text.substr(section + 1));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line) && !line.starts_with("## ")) {
    if (line.starts_with("| `")) rows.push_back(line);
  }
  return rows;
}

TEST(SettingsDocs, EveryRowIsInEachReadmeWithItsDefaultAndInHelp) {
  std::array<std::vector<std::string>, kReadmes.size()> readmes;
  for (std::size_t i = 0; i < kReadmes.size(); ++i) {
    readmes[i] = ReadmeSettingsRows(kReadmes[i]);
    ASSERT_FALSE(readmes[i].empty()) << kReadmes[i].file << " has no table under "
                                     << kReadmes[i].settings_heading;
  }
  testing::ChildProcess help(testing::ServerCommand({"--help"}), testing::BaseEnv());
  const std::string text = help.ReadToEnd().value_or("");
  ASSERT_EQ(help.Wait(), 0);
  for (const config::Setting* row : config::kSettings) {
    SCOPED_TRACE(row->name);
    const std::string quoted = "`" + std::string(row->name) + "`";
    for (std::size_t i = 0; i < kReadmes.size(); ++i) {
      SCOPED_TRACE(kReadmes[i].file);
      const std::vector<std::string>& readme = readmes[i];
      // The row's first cell names the variable; its last cell is the default.
      const auto found = std::find_if(readme.begin(), readme.end(), [&](const std::string& line) {
        return line.substr(0, line.find(" |", 2)).find(quoted) != std::string::npos;
      });
      if (found == readme.end()) {
        ADD_FAILURE() << "no row names " << quoted;
        continue;
      }
      if (!row->fallback.empty()) {
        const std::string default_cell = found->substr(found->rfind(" | ") + 3);
        EXPECT_NE(default_cell.find(row->fallback), std::string::npos) << *found;
      }
    }
    // --help gives the row a line of its own, with the default and the second spelling.
    const auto line_start = text.find("\n  " + std::string(row->name) + " ");
    ASSERT_NE(line_start, std::string::npos) << text;
    const std::string line =
        text.substr(line_start + 1, text.find('\n', line_start + 1) - line_start - 1);
    EXPECT_NE(line.find(row->help), std::string::npos) << line;
    if (!row->fallback.empty()) {
      EXPECT_NE(line.find("(default " + std::string(row->fallback) + ")"), std::string::npos)
          << line;
    }
    if (!row->also.empty()) {
      EXPECT_NE(line.find(row->also), std::string::npos) << line;
    }
    // A secret says so, for the release's registry entry as for the reader.
    EXPECT_EQ(line.ends_with(" (secret)"), row->secret) << line;
  }
}

TEST(SettingsDocs, EachReadmeLinksToTheOtherInItsFirstLines) {
  for (const Readme& readme : kReadmes) {
    SCOPED_TRACE(readme.file);
    std::istringstream lines(WholeFile(readme.file));
    std::string first_lines;
    std::string line;
    for (int i = 0; i < 5 && std::getline(lines, line); ++i) first_lines += line + "\n";
    EXPECT_NE(first_lines.find("](" + std::string(readme.other) + ")"), std::string::npos)
        << first_lines;
  }
}

}  // namespace
}  // namespace tarnwell
