#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "shared/atomic_file.hpp"

namespace {

TEST(AtomicFile, ReplacesTheWholeFileOrFails) {
  char tmpl[] = "/tmp/atomic-file-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir(tmpl);
  std::string path = dir + "/img.bmp";
  ASSERT_EQ(shared::file::write_atomically(path, "first"), 0);
  ASSERT_EQ(shared::file::write_atomically(path, "2nd"), 0);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "2nd");
  // The file is its owner's alone, whatever the process's umask.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(shared::file::write_atomically(dir + "/missing/x", "x"), 0);
  // No temporary file is left beside it.
  std::remove(path.c_str());
  EXPECT_EQ(rmdir(dir.c_str()), 0);
}

// A bare file name is written in the current folder, which is then synced like any other.
TEST(AtomicFile, WritesABareNameInTheCurrentFolder) {
  char tmpl[] = "/tmp/atomic-file-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(tmpl), 0);
  int written = shared::file::write_atomically("plain.txt", "content");
  std::ifstream in("plain.txt");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove("plain.txt");
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(content, "content");
  EXPECT_EQ(rmdir(tmpl), 0);
}

}  // namespace
