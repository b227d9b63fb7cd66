// Building an update: scanning both trees, planning the entries, and writing
// the self-applying file (a copy of the engine with the package appended).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "builder/tree.h"
#include "lh5/encoder.h"

namespace builder {

// The encoder level of a build unless one is asked for: an update is built
// once and fetched and applied many times, so the build spends the time that
// the smallest package takes.
constexpr int BUILD_LEVEL_DEFAULT = LH5_LEVEL_MAX;

// Where a build stands, for a progress display.
struct BuildProgress {
  uint64_t entriesDone, entriesTotal;
  uint64_t bytesDone, bytesTotal;  // bytes of the files read for the entries
  const std::string* current;      // the entry's name
};

struct BuildOptions {
  std::string oldDir, newDir, output;
  std::string enginePath;
  std::string title;  // shown by the engine when not empty (PKG_SHOW_TITLE)
  bool password = false;
  std::string passwordText;  // PKG_PASSWORD when password is set
  bool verifyFirst = false;
  bool searchSubdirs = false;
  bool deleteBackup = false;
  bool skipSpecial = false;
  bool detectRenames = true;
  // Only the base format's entries: no digest block, no links, modes or
  // exact times (docs/format-extension.md).
  bool compat = false;
  std::string backupSuffix;  // "": no backup
  int level = BUILD_LEVEL_DEFAULT;  // -lh5- encoder level, 1 to 9
  // Called after each entry (and for long files, within it); may be empty.
  std::function<void(const BuildProgress&)> progress;
  // Called with a line for each entry written (--verbose); may be empty.
  std::function<void(const std::string&)> log;
};

struct BuildResult {
  uint64_t updated = 0, renamed = 0, added = 0, deleted = 0, dirsMade = 0, dirsRemoved = 0;
  uint64_t links = 0;  // symbolic links made or changed
  uint64_t entries = 0;
  uint64_t streamSize = 0;      // the package stream, decompressed
  uint64_t compressedSize = 0;  // the package stream, compressed
  uint64_t fileSize = 0;        // the self-applying file
};

// Checks of the package settings that the command line applies too: the
// title (at most 66 characters) and the password (at most 24, no NUL).
std::string title_problem(const std::string& title);
std::string password_problem(const std::string& password);

// Builds the update at options.output. Every check that can fail before the
// package is written (names, sizes, links, unreadable files) runs first; on
// any error nothing is left at options.output (an earlier file there is
// replaced only by a complete update). Errors and warnings go to diag.
bool build_update(const BuildOptions& options, BuildResult* result, Diagnostics* diag);

}  // namespace builder
