// Building an update: the checks of the settings and the output, scanning
// both trees, planning the entries, and writing the self-applying file (a
// copy of the engine with the package appended).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "builder/plan/plan.h"
#include "builder/plan/tree.h"
#include "lh5/encoder.h"

namespace builder {

// The encoder level of a build unless one is asked for: an update is built
// once and fetched and applied many times, so the build spends the time that
// the smallest package takes.
constexpr int BUILD_LEVEL_DEFAULT = LH5_LEVEL_MAX;

// Where a build stands, for a progress display.
struct BuildProgress {
  uint64_t entriesDone, entriesTotal;
  // Bytes of the files read for the entries, with the part of the current
  // file diffed so far.
  uint64_t bytesDone, bytesTotal;
  const std::string* current;  // the entry's name; nullptr when the build is done
  uint64_t fileDone, fileTotal;  // the file being diffed: bytes done, its size; 0, 0 between files
  bool indexing;                 // its old version is being indexed (fileDone is 0)
  // Updates from several releases: those finished, and all (0 for one).
  uint64_t releasesDone, releasesTotal;
};

struct BuildOptions {
  std::string oldDir, newDir;
  std::string output;  // STANDARD_OUTPUT ("-") for standard output
  std::string enginePath;
  // The target the update is for (builder/checks/target.h): the engine must
  // be built for it. "" takes the engine as it is.
  std::string target;
  std::string title;  // shown by the engine when not empty (PKG_SHOW_TITLE)
  bool password = false;
  std::string passwordText;  // PKG_PASSWORD when password is set
  bool verifyFirst = false;
  bool searchSubdirs = false;
  bool deleteBackup = false;
  bool skipSpecial = false;
  // FIFOs and device nodes are carried (EXT_SPECIAL); sockets are left out.
  bool specials = false;
  // Each name's numeric owner and group are recorded (EXT_OWNERSHIP).
  bool owners = false;
  // The extended attributes of the new tree's names are recorded (unless
  // --no-xattrs); with --compat they are read only to say what is left out.
  bool attributes = true;
  bool oneFileSystem = false;  // nothing below a mount point in either tree is read
  bool detectRenames = true;
  // What is left out of both trees, unread (--exclude, --exclude-from), and
  // what holds configuration files, whose user's changes win (--config).
  PathPatterns exclude;
  PathPatterns config;
  // The package form, which every stage reads: with the extension unless
  // the base format alone is asked for (--compat).
  PackageForm form = PackageForm::Extended;
  bool force = false;        // an existing regular file at the output is replaced
  bool strictNames = false;  // names that are not portable are errors, not warnings
  // Names that Windows and OS/2 cannot use are warned about; a product for
  // Linux alone turns that off.
  bool portableNames = true;
  // The package's options (PKG_OPTION_*, package/extension.h), written as
  // its first extension entry when any is set: --no-undo.
  uint32_t packageOptions = 0;
  std::string backupSuffix;  // "": no backup
  // The time that the files the builder writes (updates, manifest.json, the
  // directory it makes for them) are given, from SOURCE_DATE_EPOCH, instead
  // of the time of the build; the package's bytes hold no time of the build.
  bool sourceDateEpochSet = false;
  int64_t sourceDateEpoch = 0;  // seconds since 1970-01-01 UTC
  int level = BUILD_LEVEL_DEFAULT;  // -lh5- encoder level, 1 to 9
  // The thread budget of the build, the calling thread included: the index
  // of old files, the diff workers (the writer among them) and the
  // compressor (at most ENCODER_THREADS_MAX of it) each use at most this
  // many; 0 for default_build_threads(). The package is the same whatever
  // the number.
  unsigned threads = 0;
  // Called after each entry, and within a file as its diff goes on; may be
  // empty.
  std::function<void(const BuildProgress&)> progress;
  // Called with a line for each entry written (--verbose); may be empty.
  std::function<void(const std::string&)> log;
};

struct BuildResult {
  uint64_t updated = 0, renamed = 0, added = 0, deleted = 0, dirsMade = 0, dirsRemoved = 0;
  uint64_t links = 0;  // symbolic links made or changed
  uint64_t specials = 0;  // FIFOs and device nodes made or changed
  uint64_t hardLinks = 0;  // names linked to a file of another name
  uint64_t entries = 0;
  uint64_t streamSize = 0;      // the package stream, decompressed
  uint64_t compressedSize = 0;  // the package stream, compressed
  uint64_t fileSize = 0;        // the self-applying file
};

// The threads of a build unless told: the processors, at most 8. Each
// thread holds the files it diffs; beyond 8 the time gained is small (a tree
// of 2,125 changed and added files: 12% less on 15 threads, for 1.7 times
// the memory).
unsigned default_build_threads();

// Checks of the package settings that the command line applies too: the
// title (one line of at most 66 bytes) and the password (at most 24 bytes,
// no NUL).
std::string title_problem(const std::string& title);
std::string password_problem(const std::string& password);

// Whether the build carries the extended attributes of the trees (and so
// reads those of the old tree, to compare).
inline bool attributes_carried(const BuildOptions& o) { return o.attributes && o.form == PackageForm::Extended; }

// The checks that need neither tree: title, password, and that the engine
// carries the engine's mark. Errors go to diag; in the base form, the note
// that the records' times are local.
bool check_settings(const BuildOptions& options, Diagnostics* diag);

// SOURCE_DATE_EPOCH as the reproducible-builds convention gives it: a
// decimal count of seconds since 1970-01-01 UTC, nothing else. False for
// any other text.
bool parse_source_date_epoch(const char* text, int64_t* seconds);

// Gives the file or directory at path the time of SOURCE_DATE_EPOCH when
// the options carry one; true otherwise.
bool stamp_build_time(const BuildOptions& options, const std::string& path, std::string* error);

// The checks of an output path: that its directory exists, that it lies in
// none of the trees (a scan would see it), and output_problem (output.h).
void check_output(const std::string& output, bool force, const std::vector<std::string>& trees,
                  Diagnostics* diag);

// The plan from oldTree to newTree, final as the writer reads it (the
// package's entry count, the new bytes, whether it verifies first, the
// sources it offers), and its checks: the names that the update creates,
// warned about (errors with strictNames) when other systems cannot use
// them, and the times that the format cannot carry. False with errors in
// diag when the plan is not to be written.
bool prepare_update(const BuildOptions& options, const Tree& oldTree, const Tree& newTree, Plan* plan,
                    Diagnostics* diag);

// Writes the update of a prepared plan to path (a part file, which it
// replaces). The plan is read as it stands: a rename whose patch does not
// pay is written as an add of its new file, its delete staying where it is.
// With oldTree, a changed file's delta may also copy from old files that the
// plan leaves alone. The updates and adds are diffed on options.threads
// threads, a few entries ahead of the writer and within a memory budget
// (1 GiB for the work in flight; a pair larger than that is diffed alone),
// and written in the plan's order: the bytes do not depend on the threads.
// The first error in the plan's order is the one reported.
bool write_update(const BuildOptions& options, const Tree& newTree, const Plan& plan, const std::string& path,
                  BuildResult* result, Diagnostics* diag, const Tree* oldTree = nullptr);

// Builds the update at options.output. Every check that can fail before the
// package is written (settings, output, names, sizes, links, unreadable
// files) runs first; on any error nothing is left at options.output, and an
// earlier file there is replaced only with options.force, and then only by
// a complete update. Errors and warnings go to diag.
bool build_update(const BuildOptions& options, BuildResult* result, Diagnostics* diag);

}  // namespace builder
