// The path and name rule every file built from outside input goes through.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shared/safe_path.hpp"

namespace {

namespace fs = std::filesystem;
using shared::path::base_name;
using shared::path::is_safe_name;
using shared::path::is_within;
using shared::path::NameKind;

using namespace std::string_literals;

struct NameCase {
  NameKind kind;
  std::string name;
  bool safe;
};

const char* kind_name(NameKind kind) {
  switch (kind) {
    case NameKind::Part: return "Part";
    case NameKind::Component: return "Component";
    case NameKind::FileName: return "FileName";
    case NameKind::Extension: return "Extension";
  }
  return "?";
}

TEST(SafePath, NamesOfEachKind) {
  const std::string x64(64, 'x');
  const std::string x128(128, 'x');
  const std::string x16(16, 'x');
  const NameCase cases[] = {
      // Part: serial numbers, PINs, FIDs, image keys, store names.
      {NameKind::Part, "None", true},
      {NameKind::Part, "ABC123", true},
      {NameKind::Part, "1001-6", true},
      {NameKind::Part, "a_b", true},
      {NameKind::Part, x64, true},
      {NameKind::Part, x64 + "x", false},
      {NameKind::Part, "", false},
      {NameKind::Part, ".", false},
      {NameKind::Part, "..", false},
      {NameKind::Part, "a.b", false},
      {NameKind::Part, "a/b", false},
      {NameKind::Part, "/etc", false},
      {NameKind::Part, "a\\b", false},
      {NameKind::Part, "a b", false},
      {NameKind::Part, "x\0y"s, false},
      {NameKind::Part, "\xc3\xa9", false},
      {NameKind::Part, "\xff", false},
      // Component: one folder or key from a device's or operator's name.
      {NameKind::Component, "admin", true},
      {NameKind::Component, "op_1", true},
      {NameKind::Component, "a.b-c", true},
      {NameKind::Component, "26", true},
      {NameKind::Component, "v1.2", true},
      {NameKind::Component, ".hidden", true},
      {NameKind::Component, x64, true},
      {NameKind::Component, x64 + "x", false},
      {NameKind::Component, "", false},
      {NameKind::Component, ".", false},
      {NameKind::Component, "..", false},
      {NameKind::Component, "a..b", false},
      {NameKind::Component, "../x", false},
      {NameKind::Component, "a/b", false},
      {NameKind::Component, "/etc", false},
      {NameKind::Component, "a\\b", false},
      {NameKind::Component, "a b", false},
      {NameKind::Component, "x\n", false},
      {NameKind::Component, "x\0"s, false},
      {NameKind::Component, "\xc3\xa9", false},
      // FileName: a stored file's name.
      {NameKind::FileName, "dump.tgz", true},
      {NameKind::FileName, "42_dump.tgz", true},
      {NameKind::FileName, "_.._etc_passwd", true},
      {NameKind::FileName, x128, true},
      {NameKind::FileName, x128 + "x", false},
      {NameKind::FileName, "", false},
      {NameKind::FileName, ".", false},
      {NameKind::FileName, "..", false},
      {NameKind::FileName, ".hidden", false},
      {NameKind::FileName, "na me.txt", false},
      {NameKind::FileName, "a/b.txt", false},
      {NameKind::FileName, "/etc/passwd", false},
      {NameKind::FileName, "x.bmp\0.sh"s, false},
      {NameKind::FileName, "\xe5\xb9\xb4.txt", false},
      // Extension: appended to a key.
      {NameKind::Extension, ".bmp", true},
      {NameKind::Extension, ".b_p", true},
      {NameKind::Extension, "." + x16, true},
      {NameKind::Extension, "." + x16 + "x", false},
      {NameKind::Extension, "", false},
      {NameKind::Extension, ".", false},
      {NameKind::Extension, "..", false},
      {NameKind::Extension, "..bmp", false},
      {NameKind::Extension, "bmp", false},
      {NameKind::Extension, ".b/p", false},
      {NameKind::Extension, ".bmp\0"s, false},
      {NameKind::Extension, ".\xc3\xa9", false},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(is_safe_name(c.name, c.kind), c.safe) << kind_name(c.kind) << " \"" << c.name << "\"";
  }
}

TEST(SafePath, BaseNames) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/mnt/mtdblock/options.cfg", "options.cfg"},
      {"C:\\dir\\a.txt", "a.txt"},
      {"a.txt", "a.txt"},
      {"dir/..x", "..x"},
      {"dir/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"x/..", std::nullopt},
      {"a/b\\.", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    std::optional<std::string_view> base = base_name(path);
    EXPECT_EQ(base.has_value(), expected.has_value()) << path;
    if (base && expected) EXPECT_EQ(*base, *expected) << path;
  }
}

TEST(SafePath, RelativePaths) {
  const std::pair<std::string, bool> cases[] = {
      {"a.log", true},        {"lf space.log", true}, {"sub/a.log", true},    {"./a.log", true},
      {"sub//a.log", true},   {"\xe6\x97\xa5.log", true}, {"..x.log", true}, {"a..b/c", true},
      {"a\\..\\b", true},     {"", false},            {"/abs.log", false},    {"//x", false},
      {"..", false},          {"../x", false},        {"sub/../a.log", false}, {"sub/..", false},
      {"a\0b"s, false},
  };
  for (const auto& [path, relative] : cases) EXPECT_EQ(shared::path::is_relative_path(path), relative) << path;
}

// A real folder tree:
//   <tmp>/root/in/file          a file inside the root
//   <tmp>/root/out -> <tmp>/outside        a link out of the root
//   <tmp>/root/up -> ..                    a relative link out of the root
//   <tmp>/root/loop -> loop                a link to itself
//   <tmp>/root/back -> <tmp>/root/in       a link that stays inside
//   <tmp>/root-evil/                       a sibling sharing the root's prefix
//   <tmp>/linked-root -> <tmp>/root        the root reached through a link
class SafePathTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/safe-path-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/in");
    fs::create_directories(base_ + "/outside");
    fs::create_directories(base_ + "/root-evil");
    std::ofstream(root_ + "/in/file") << "x";
    std::ofstream(base_ + "/outside/secret") << "x";
    fs::create_directory_symlink(base_ + "/outside", root_ + "/out");
    fs::create_directory_symlink("..", root_ + "/up");
    fs::create_symlink("loop", root_ + "/loop");
    fs::create_directory_symlink(root_ + "/in", root_ + "/back");
    fs::create_directory_symlink(root_, base_ + "/linked-root");
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string base_;
  std::string root_;
};

TEST_F(SafePathTree, ConfinesByRealPath) {
  const std::string& r = root_;
  const std::pair<std::string, bool> cases[] = {
      {r + "/in/file", true},
      {r + "/in", true},
      {r + "/in/", true},
      {r + "/new/folder/file", true},       // not there yet: taken as written
      {r + "/in/../in/file", true},
      {r + "/back/file", true},             // a link that stays inside
      {r + "//in///file", true},
      {r, false},                           // the root itself
      {r + "/", false},
      {r + "/.", false},
      {r + "/in/..", false},
      {r + "/..", false},
      {r + "/../outside/secret", false},    // traversal
      {r + "/in/../../outside", false},
      {r + "/new/../../outside", false},    // traversal through a missing folder
      {r + "/../root-evil/x", false},       // a sibling sharing the prefix
      {base_ + "/root-evil/x", false},
      {"/etc/passwd", false},               // absolute path elsewhere
      {"/", false},
      {r + "/out", false},                  // symlinks out of the root
      {r + "/out/secret", false},
      {r + "/out/missing", false},
      {r + "/up/outside/secret", false},
      {r + "/loop", false},                 // a link loop cannot be resolved
      {r + "/loop/x", false},
      {"", false},
      {r + "/in/file\0/../../../etc"s, false},  // NUL
      {r + "/" + std::string(300, 'x'), false}, // a name over the system limit: unresolvable
  };
  for (const auto& [path, inside] : cases) {
    EXPECT_EQ(is_within(path, r), inside) << path;
  }
}

TEST_F(SafePathTree, TheRootIsResolvedToo) {
  EXPECT_TRUE(is_within(root_ + "/in/file", base_ + "/linked-root"));
  EXPECT_TRUE(is_within(base_ + "/linked-root/in/file", root_));
  EXPECT_TRUE(is_within(root_ + "/in/file", root_ + "/"));
  EXPECT_FALSE(is_within(root_ + "/in/file", ""));
  EXPECT_FALSE(is_within(root_ + "/in/file", root_ + "\0"s));
  EXPECT_TRUE(is_within(base_ + "/outside/secret", root_ + "/out"));  // the link's target
  EXPECT_FALSE(is_within("/", "/"));
}

TEST_F(SafePathTree, RelativePathsStartAtTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  EXPECT_TRUE(is_within("in/file", root_));
  EXPECT_TRUE(is_within("in/file", "."));
  EXPECT_FALSE(is_within("../outside/secret", "."));
  EXPECT_FALSE(is_within("out/secret", "."));
  fs::current_path(before);
}

}  // namespace
