// The path and name rule every file built from outside input goes through. The cases are
// in tests/cases/safe_path.tsv, which the host's Python rule is tested against too; its
// path comes from the build (SAFE_PATH_CASES).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/safe_path.hpp"

namespace {

namespace fs = std::filesystem;
using shared::path::base_name;
using shared::path::is_relative_path;
using shared::path::is_safe_name;
using shared::path::is_within;
using shared::path::NameKind;

struct Case {
  int line = 0;
  std::string check;
  std::string argument;
  std::string input;
  std::string expected;
};

const std::vector<std::string> kChecks = {"folder",    "file",             "link",     "is_safe_name",
                                          "base_name", "is_relative_path", "is_within"};

// A field with its escapes (\\ \t \n \0 \xHH) and repetitions (c{N}: N times c) written out.
std::string field(const std::string& text, int line) {
  auto fail = [&] { throw std::runtime_error("case line " + std::to_string(line) + ": bad field " + text); };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (++i == text.size()) fail();
      switch (text[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case '0': out += '\0'; break;
        case 'x':
          if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
              !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            fail();
          }
          out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
          i += 2;
          break;
        default: fail();
      }
    } else if (c == '{') {
      const std::size_t close = text.find('}', i);
      if (close == std::string::npos || out.empty()) fail();
      const int count = std::stoi(text.substr(i + 1, close - i - 1));
      out.append(static_cast<std::size_t>(count - 1), out.back());
      i = close;
    } else {
      out += c;
    }
  }
  return out;
}

// Every case of the file, in file order; throws when the file is missing, a line is no
// case or the file holds none.
std::vector<Case> read_cases() {
  std::ifstream in(SAFE_PATH_CASES);
  if (!in) throw std::runtime_error("cannot read " SAFE_PATH_CASES);
  std::vector<Case> cases;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    if (text.empty() || text[0] == '#') continue;
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
      const std::size_t tab = text.find('\t', start);
      fields.push_back(text.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() != 4 || std::find(kChecks.begin(), kChecks.end(), fields[0]) == kChecks.end()) {
      throw std::runtime_error("case line " + std::to_string(number) + " is no case: " + text);
    }
    cases.push_back({number, fields[0], field(fields[1], number), field(fields[2], number),
                     field(fields[3], number)});
  }
  if (cases.empty()) throw std::runtime_error(SAFE_PATH_CASES " holds no case");
  return cases;
}

// The cases of one check; a test fails when the file cannot be read or has none of them.
std::vector<Case> cases_of(const std::string& check) {
  std::vector<Case> found;
  try {
    for (Case& c : read_cases()) {
      if (c.check == check) found.push_back(std::move(c));
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_FALSE(found.empty()) << "no " << check << " case in " SAFE_PATH_CASES;
  return found;
}

bool truth(const Case& c) {
  if (c.expected != "true" && c.expected != "false") ADD_FAILURE() << "line " << c.line << ": " << c.expected;
  return c.expected == "true";
}

std::string where(const Case& c) { return "case line " + std::to_string(c.line) + ": \"" + c.input + "\""; }

TEST(SafePath, EveryCheckHasCases) {
  for (const std::string& check : kChecks) cases_of(check);
}

TEST(SafePath, NamesOfEachKind) {
  const std::map<std::string, NameKind> kinds = {{"Part", NameKind::Part},
                                                 {"Component", NameKind::Component},
                                                 {"FileName", NameKind::FileName},
                                                 {"Extension", NameKind::Extension}};
  for (const Case& c : cases_of("is_safe_name")) {
    ASSERT_EQ(kinds.count(c.argument), 1u) << where(c);
    EXPECT_EQ(is_safe_name(c.input, kinds.at(c.argument)), truth(c)) << c.argument << " " << where(c);
  }
}

TEST(SafePath, BaseNames) {
  for (const Case& c : cases_of("base_name")) {
    const std::optional<std::string_view> base = base_name(c.input);
    if (c.expected == "(none)") {
      EXPECT_FALSE(base.has_value()) << where(c);
    } else {
      EXPECT_EQ(base.value_or("(none)"), c.expected) << where(c);
    }
  }
}

TEST(SafePath, RelativePaths) {
  for (const Case& c : cases_of("is_relative_path")) EXPECT_EQ(is_relative_path(c.input), truth(c)) << where(c);
}

// The file's tree under a fresh temporary folder ($T), which is the working folder's
// parent while a test runs: the working folder is $T/root.
class SafePathTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/safe-path-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    before_ = fs::current_path();
    for (const std::string& check : std::vector<std::string>{"folder", "file", "link"}) {
      for (const Case& c : cases_of(check)) {
        const fs::path at = base_ + "/" + c.input;
        if (check == "folder") fs::create_directories(at);
        if (check == "file") std::ofstream(at) << "x";
        if (check == "link") fs::create_symlink(in_tree(c.argument), at);
      }
    }
    fs::current_path(base_ + "/root");
  }
  void TearDown() override {
    fs::current_path(before_);
    fs::remove_all(base_);
  }

  // `text` with $T replaced by the tree's folder.
  std::string in_tree(std::string text) const {
    for (std::size_t at = text.find("$T"); at != std::string::npos; at = text.find("$T", at)) {
      text.replace(at, 2, base_);
      at += base_.size();
    }
    return text;
  }

  std::string base_;
  fs::path before_;
};

TEST_F(SafePathTree, ConfinesByRealPath) {
  for (const Case& c : cases_of("is_within")) {
    EXPECT_EQ(is_within(in_tree(c.input), in_tree(c.argument)), truth(c)) << where(c) << " in " << c.argument;
  }
}

}  // namespace
