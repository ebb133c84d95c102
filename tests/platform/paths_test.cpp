#include "vexmoor/platform/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vexmoor::platform {
namespace {

namespace fs = std::filesystem;

// UTF-8 text and the same name as the system's UTF-16 would spell it.
struct Name {
  std::string utf8;
  std::u16string utf16;
};

const Name NAMES[] = {
    {"plain.txt", u"plain.txt"},
    {"Caf\xc3\xa9 \xe2\x98\x95.txt", u"Caf\u00e9 \u2615.txt"},
    {"\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82", u"\u041e\u0442\u0447\u0451\u0442"},
    {"\xe6\x97\xa5\xe5\xbf\x97 \xf0\x9f\x93\x8a", u"\u65e5\u5fd7 \U0001F4CA"},
};

TEST(Utf8Paths, NamesRoundTripAndSpellTheSameCharacters) {
  for (const Name& n : NAMES) {
    const fs::path p = path_from_utf8(n.utf8);
    EXPECT_EQ(p.u16string(), n.utf16) << n.utf8;
    EXPECT_EQ(path_to_utf8(p), n.utf8);
    EXPECT_EQ(path_to_utf8(fs::path(n.utf16)), n.utf8);
  }
  EXPECT_EQ(path_to_utf8(path_from_utf8("")), "");
}

TEST(Utf8Paths, AFileNamedInUtf8IsListedUnderThatName) {
  testing::TempDir tmp("vx-paths");
  ASSERT_FALSE(tmp.path().empty());
  // The folder's own name is not ASCII either, as a data folder in a
  // profile such as C:\Users\José is not.
  const fs::path dir = path_from_utf8(path_to_utf8(tmp.path()) + "/Jos\xc3\xa9");
  fs::create_directory(dir);
  const std::string name = "Caf\xc3\xa9 \xe2\x98\x95.txt";
  {
    std::ofstream out(dir / path_from_utf8(name), std::ios::binary);
    out << "brewed";
  }
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(dir)) listed.push_back(path_to_utf8(e.path().filename()));
  EXPECT_EQ(listed, std::vector<std::string>{name});
  EXPECT_EQ(testing::read_file(path_from_utf8(path_to_utf8(dir) + "/" + name)), "brewed");
}

}  // namespace
}  // namespace vexmoor::platform
