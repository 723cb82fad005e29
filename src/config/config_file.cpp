#include "config/config_file.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/unique_file.h"

namespace voiced {

namespace {

using File = UniqueFile;

// fgets-sized line buffer: longer lines arrive as several pieces, each handled as a line.
constexpr size_t kLineBytes = 256;
// The key buffer holds 31 characters and its NUL; longer keys are cut rather than overrun it.
constexpr size_t kKeyChars = 31;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The C-string view of a buffer: everything up to its first NUL.
std::string_view as_c_string(std::string_view text) {
  return text.substr(0, std::min(text.find('\0'), text.size()));
}

std::string_view cut_at_line_feed(std::string_view text) {
  return text.substr(0, std::min(text.find('\n'), text.size()));
}

// "[name]" -> name; without ']' the name runs to the end of the line as read.
std::string section_name_of(std::string_view line) {
  std::string_view rest = line.substr(line.find('[') + 1);
  return StripSpaceAndTab(rest.substr(0, std::min(rest.find(']'), rest.size())));
}

ConfigItem item_of(std::string_view line) {
  size_t eq = line.find('=');
  return ConfigItem{getstr_before_equal(line), getstr_after_equal(line.substr(eq + 1))};
}

}  // namespace

std::string StripSpaceAndTab(std::string_view text) {
  text = as_c_string(text);
  size_t start = 0;
  while (start < text.size() && is_blank(text[start])) ++start;
  text.remove_prefix(start);
  size_t blank = 0;
  while (blank < text.size() && !is_blank(text[blank])) ++blank;
  if (blank == text.size()) return std::string(text);
  for (size_t i = blank; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x22) return std::string(text);
  }
  return std::string(text.substr(0, blank));
}

std::string getstr_before_equal(std::string_view line) {
  line = as_c_string(line);
  std::string_view key = line.substr(0, std::min(line.find('='), line.size()));
  key = key.substr(0, std::min(key.size(), kKeyChars));
  return StripSpaceAndTab(cut_at_line_feed(key));
}

std::optional<std::string> getstr_after_equal(std::string_view text) {
  std::string value = StripSpaceAndTab(cut_at_line_feed(as_c_string(text)));
  if (value.empty() || static_cast<unsigned char>(value[0]) < 0x21) return std::nullopt;
  return value;
}

std::unique_ptr<ConfigFile> ConfigFile_Load(const std::string& path) {
  File fp(std::fopen(path.c_str(), "r"));
  if (!fp) return nullptr;
  auto file = std::make_unique<ConfigFile>();
  std::array<char, kLineBytes> read_str{};
  // A header that ended the previous section is handled without reading a new line.
  bool header_pending = false;

  while (!std::feof(fp.get())) {
    if (!header_pending && !std::fgets(read_str.data(), kLineBytes, fp.get())) break;
    header_pending = false;
    std::string_view line(read_str.data());
    if (line.empty() || line[0] == '#' || line.find('[') == std::string_view::npos) continue;

    ConfigSection& section = file->sections.emplace_back();
    section.section_name = section_name_of(line);
    while (std::fgets(read_str.data(), kLineBytes, fp.get())) {
      line = read_str.data();
      if (line.empty() || line[0] == '#' || line == "\n") continue;
      if (line.find('=') != std::string_view::npos) {
        section.items.push_back(item_of(line));
      } else if (line.find('[') != std::string_view::npos) {
        // Taken as the next header, unless it was the file's last, unterminated line: then
        // end-of-file is already set and the outer loop stops before it.
        header_pending = true;
        break;
      }
    }
  }
  return file;
}

const char* ConfigFile_FetchValue(const ConfigFile* file, const char* section, const char* key) {
  if (!file || !section || !key || file->sections.empty()) return nullptr;
  // A file whose first section is empty answers nothing, whatever the later sections hold.
  if (file->sections.front().items.empty()) return nullptr;
  for (const ConfigSection& s : file->sections) {
    if (strcasecmp(s.section_name.c_str(), section) != 0) continue;
    for (const ConfigItem& item : s.items) {
      if (strcasecmp(item.key.c_str(), key) == 0) return item.value ? item.value->c_str() : nullptr;
    }
  }
  return nullptr;
}

}  // namespace voiced
