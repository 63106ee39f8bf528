// The settings table, the README's settings table and the server's --help agree: every row is
// listed in both, a default the table gives is the one the README states, and --help marks the
// secrets.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "config/settings.h"
#include "support/child_process.h"
#include "support/target.h"

namespace tarnwell {
namespace {

// The rows of the README's table under "## Settings", as lines.
std::vector<std::string> ReadmeSettingsRows() {
  std::ifstream file(TARNWELL_README_FILE);
  std::stringstream whole;
  whole << file.rdbuf();
  const std::string readme = whole.str();
  const auto section = readme.find("\n## Settings\n");
  if (section == std::string::npos) return {};
  std::vector<std::string> rows;
  std::istringstream lines(readme.substr(section + 1));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line) && !line.starts_with("## ")) {
    if (line.starts_with("| `")) rows.push_back(line);
  }
  return rows;
}

TEST(SettingsDocs, EveryRowIsInTheReadmeWithItsDefaultAndInHelp) {
  const std::vector<std::string> readme = ReadmeSettingsRows();
  ASSERT_FALSE(readme.empty()) << TARNWELL_README_FILE;
  testing::ChildProcess help(testing::ServerCommand({"--help"}), testing::BaseEnv());
  const std::string text = help.ReadToEnd().value_or("");
  ASSERT_EQ(help.Wait(), 0);
  for (const config::Setting* row : config::kSettings) {
    SCOPED_TRACE(row->name);
    const std::string quoted = "`" + std::string(row->name) + "`";
    // The row's first cell names the variable; its last cell is the default.
    const auto found = std::find_if(readme.begin(), readme.end(), [&](const std::string& line) {
      return line.substr(0, line.find(" |", 2)).find(quoted) != std::string::npos;
    });
    ASSERT_NE(found, readme.end());
    if (!row->fallback.empty()) {
      const std::string default_cell = found->substr(found->rfind(" | ") + 3);
      EXPECT_NE(default_cell.find(row->fallback), std::string::npos) << *found;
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

}  // namespace
}  // namespace tarnwell
