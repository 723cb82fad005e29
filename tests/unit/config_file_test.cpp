// The sectioned settings reader: line helpers, loading and lookups on real files.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config_file.h"
#include "config_temp_dir.h"

namespace voiced {
namespace {

// Checks the settings reader from single-line helpers up to lookups in loaded files.
// ConfigFile_Load turns text into sections that each hold items, and ConfigFile_FetchValue
// searches them by section and key without regard to case. The file tests write their content into
// a temporary directory first, so they go through real file reading with its line length limit.
// Lookups pass through fetch, which turns a null result into nullopt so that a missing value can
// be compared like any other.
std::optional<std::string> fetch(const ConfigFile* file, const char* section, const char* key) {
  const char* value = ConfigFile_FetchValue(file, section, key);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(StripSpaceAndTab, OnlyTheFirstBlankDecidesTheCut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  \tabc", "abc"},
      {"abc \t\r\n", "abc"},
      {"abc !", "abc"},          // '!' (0x21) counts as blank-like
      {"a b  ", "a b  "},        // a later printable keeps the trailing blanks too
      {"\tx y\n", "x y\n"},
      {"abc\r\n", "abc\r\n"},    // no blank at all: nothing is cut
      {"   ", ""},
      {std::string("ab \0cd", 6), "ab"},  // the line buffer ends at its first NUL
  };
  // Leading blanks go first; then the first blank left decides. In "abc !" everything after it is
  // blank-like, so the text is cut to "abc". In "a b  " a 'b' follows it, so nothing is cut and
  // the trailing blanks stay. "abc\r\n" has no space or tab to start a cut.
  for (const Case& c : cases) EXPECT_EQ(StripSpaceAndTab(c.in), c.out) << '"' << c.in << '"';
}

TEST(ConfigLineHelpers, KeyAndValue) {
  EXPECT_EQ(getstr_before_equal("  BROCAST_PORT = 50000\n"), "BROCAST_PORT");
  EXPECT_EQ(getstr_before_equal("=v\n"), "");
  // Keys are limited to 31 characters, and a longer one is shortened without an error.
  EXPECT_EQ(getstr_before_equal(std::string(40, 'K') + "=v\n"), std::string(31, 'K'));

  struct Case {
    std::string text;
    std::optional<std::string> value;
  } cases[] = {
      {" 50000\n", "50000"},
      {"224.0.0.50 # kept   \n", "224.0.0.50 # kept   "},
      {"v\r\n", "v\r"},  // a carriage return is not a blank
      {"\n", std::nullopt},
      {"", std::nullopt},
      {" \r\n", std::nullopt},
  };
  // Only the line feed is taken off the end, so blanks and a '#' after the value remain part of
  // it. A value with nothing in it is reported as absent and not as an empty string.
  for (const Case& c : cases) EXPECT_EQ(getstr_after_equal(c.text), c.value) << '"' << c.text << '"';
}

class ConfigFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<ConfigFile> load(const std::string& content) {
    // Every load in a test writes the same file name, so a second call replaces the first content
    // on disk.
    return ConfigFile_Load(dir_.write("voice.cfg", content));
  }
  test::ConfigTempDir dir_;
};

TEST_F(ConfigFileTest, LoadsSectionsItemsAndLooksUpIgnoringCase) {
  ASSERT_TRUE(dir_.ok());
  auto file = load(
      "# before any section\n"
      "stray=line\n"
      "[BROCAST]\n"
      "BROCAST_PORT = 50000\n"
      "\n"
      "# comment inside\n"
      "BROCAST_ADDR=224.0.0.50 # part of the value\n"
      "BROCAST_MODE=\n"
      "no equals sign here\n"
      "link=[not a header]\n"
      "[ brocast2 ]\n"
      "brocast_port=60000\n");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->count(), 2u);
  EXPECT_EQ(file->sections[0].section_name, "BROCAST");
  // Five lines in this section are neither blank nor comments, yet only four count as items.
  EXPECT_EQ(file->sections[0].items.size(), 4u);
  // The blanks inside the brackets are not part of the name.
  EXPECT_EQ(file->sections[1].section_name, "brocast2");

  struct Case {
    const char *section, *key;
    std::optional<std::string> value;
  } cases[] = {
      {"BROCAST", "BROCAST_PORT", "50000"},
      {"brocast", "Brocast_Port", "50000"},
      {"BROCAST", "BROCAST_ADDR", "224.0.0.50 # part of the value"},
      {"BROCAST", "BROCAST_MODE", std::nullopt},
      {"BROCAST", "link", "[not a header]"},
      {"BROCAST2", "BROCAST_PORT", "60000"},
      {"BROCAST", "stray", std::nullopt},
      {"MISSING", "BROCAST_PORT", std::nullopt},
  };
  // The rows also show that a section name must match in full, since BROCAST and BROCAST2 give
  // different ports, and that a line before the first header cannot be found under a later
  // section.
  for (const Case& c : cases) {
    EXPECT_EQ(fetch(file.get(), c.section, c.key), c.value) << c.section << '/' << c.key;
  }
}

TEST_F(ConfigFileTest, HeaderOnTheLastLineNeedsItsLineFeed) {
  ASSERT_TRUE(dir_.ok());
  struct Case {
    std::string content;
    size_t sections;
  } cases[] = {
      {"[A]\nk=v\n[B]", 1},    // ends the first section but is never opened
      {"[A]\nk=v\n[B]\n", 2},  // opens an empty section
      {"[A]", 1},              // a first header is taken as it is read
      {"", 0},
  };
  for (const Case& c : cases) {
    auto file = load(c.content);
    // Even empty content gives an object, with no sections. Null is kept for a file that cannot be
    // opened.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->count(), c.sections) << c.content;
  }
}

TEST_F(ConfigFileTest, EmptyFirstSectionHidesEveryValue) {
  ASSERT_TRUE(dir_.ok());
  auto empty_first = load("[A]\n[B]\nk=v\n");
  ASSERT_NE(empty_first, nullptr);
  // Both sections are loaded, so the missing value below comes from the lookup and not from
  // parsing.
  EXPECT_EQ(empty_first->count(), 2u);
  EXPECT_EQ(fetch(empty_first.get(), "B", "k"), std::nullopt);

  // The same [B] section, with one item now in [A]: the value becomes visible, which pins the
  // cause on the empty first section.
  auto filled_first = load("[A]\nz=1\n[B]\nk=v\n");
  EXPECT_EQ(fetch(filled_first.get(), "B", "k"), "v");
}

TEST_F(ConfigFileTest, DuplicatesAreSearchedInFileOrder) {
  ASSERT_TRUE(dir_.ok());
  auto file = load("[S]\nk=1\nk=2\n[s]\nk=3\nj=4\n");
  // "S" matches both [S] and [s]. For k the first item of the first section wins, giving 1 and not
  // 2 or 3.
  EXPECT_EQ(fetch(file.get(), "S", "k"), "1");
  // A matching section without the key does not end the search, so j is found in the second one.
  EXPECT_EQ(fetch(file.get(), "S", "j"), "4");
}

TEST_F(ConfigFileTest, LongLinesAndKeys) {
  ASSERT_TRUE(dir_.ok());
  // 255 characters fill one read; the rest of the line is read as a line of its own.
  const std::string first_piece = "k=" + std::string(253, 'a');
  const std::string long_key(40, 'K');
  // The piece is 2 + 253 = 255 characters long, so "q=tail" begins a new read and becomes an item
  // of its own, though the file has no line feed between them.
  auto file = load("[S]\n" + first_piece + "q=tail\n" + long_key + "=v\n");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(fetch(file.get(), "S", "k"), std::string(253, 'a'));
  EXPECT_EQ(fetch(file.get(), "S", "q"), "tail");
  EXPECT_EQ(fetch(file.get(), "S", std::string(31, 'K').c_str()), "v");
  // The stored key was cut to 31 characters, but the key asked for is not, so the full 40
  // characters match nothing.
  EXPECT_EQ(fetch(file.get(), "S", long_key.c_str()), std::nullopt);
}

TEST_F(ConfigFileTest, MissingFileAndNullArguments) {
  ASSERT_TRUE(dir_.ok());
  EXPECT_EQ(ConfigFile_Load(dir_.path("absent.cfg")), nullptr);
  EXPECT_EQ(ConfigFile_FetchValue(nullptr, "S", "k"), nullptr);
  // A valid file with a matching item, so that each null argument alone is the reason for the null
  // result.
  auto file = load("[S]\nk=v\n");
  EXPECT_EQ(ConfigFile_FetchValue(file.get(), nullptr, "k"), nullptr);
  EXPECT_EQ(ConfigFile_FetchValue(file.get(), "S", nullptr), nullptr);
}

}  // namespace
}  // namespace voiced
