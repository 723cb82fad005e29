#pragma once
// Reader of sectioned settings files: "[SECTION]" lines followed by key=value lines.
// Names match without regard to case. Sections and items keep file order, duplicates included.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voiced {

struct ConfigItem {
  std::string key;
  std::optional<std::string> value;  // empty value -> nullopt
};

struct ConfigSection {
  std::string section_name;
  std::vector<ConfigItem> items;
};

struct ConfigFile {
  std::vector<ConfigSection> sections;
  size_t count() const { return sections.size(); }
};

// The loaded file, or nullptr when it cannot be opened.
std::unique_ptr<ConfigFile> ConfigFile_Load(const std::string& path);
// The value, or nullptr (missing section, key or empty value). Valid while `file` lives.
const char* ConfigFile_FetchValue(const ConfigFile* file, const char* section, const char* key);

// Line helpers of the loader, exposed for tests. They see the text up to its first NUL, as the
// C string the line buffer holds.
// Leading blanks go; the text is cut at its first blank only when every character from there on
// has a code below 0x22 (blanks, control characters, '!'). Later blanks are never looked at.
std::string StripSpaceAndTab(std::string_view text);
// The key of a "key=value" line: the text before the first '=', at most 31 characters.
std::string getstr_before_equal(std::string_view line);
// The value from the text after the first '=': nullopt when nothing printable is left.
std::optional<std::string> getstr_after_equal(std::string_view text);

}  // namespace voiced
