// A fresh directory for each test, made the current directory for the test's
// run, and small file helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/os2.h"

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before chdir, since TearDown has to find its way back.
    savedCwd_ = std::filesystem::current_path();
    // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char name[] = "/tmp/parvane-platform-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    platform_reset_calls();
  }
  void TearDown() override {
    platform_set_trace(nullptr);
    platform_reset_calls();
    // The process leaves the scratch directory before that directory is deleted.
    std::filesystem::current_path(savedCwd_);
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static void put(const std::string& path, const std::string& data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed ASSERT returns from put only; the calling test runs on.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  static std::string get(const std::string& path) {
    std::string data;
    const int fd = open(path.c_str(), O_RDONLY);
    // The marker keeps an unopenable file apart from an empty one.
    if (fd < 0) return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    close(fd);
    return data;
  }
  static bool exists(const std::string& path) {
    struct stat st;
    // lstat makes a dangling link count as existing.
    return lstat(path.c_str(), &st) == 0;
  }

  std::filesystem::path savedCwd_;
  std::string dir_;
};
