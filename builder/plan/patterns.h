// Path patterns as rsync reads them in --exclude, which the builder's
// --exclude, --exclude-from and --config share:
//
//   *        any run of characters but '/'
//   **       any run of characters, '/' among them
//   ?        one character but '/'
//   [...]    one character of a set (ranges a-z, [:alpha:] and the other
//            POSIX classes, '!' or '^' first for the complement); never '/'
//   \c       the character c itself
//   /first   a leading '/' anchors the pattern at the tree's top; without
//            it the pattern matches the last components of a path (name
//            alone matches a name in any directory, a/b any path ending in
//            the components a/b)
//   dir/     a trailing '/' matches directories only
//   dir/***  the directory and everything below it
//
// Paths are relative to a tree's top, '/'-separated, as the scan names them.
// What a pattern matches, a directory above a path included, covers the
// path: an excluded directory's contents are left out with it, and a
// directory marked as holding configuration files marks every file below.
#pragma once

#include <string>
#include <vector>

namespace builder {

struct PathPattern {
  std::string text;  // as given, for messages and the package's record
  std::string body;  // without the anchor, the trailing '/' and a "/***"
  bool anchored = false;
  bool directoryOnly = false;
  bool andBelow = false;  // a trailing "/***": the directory and what is below
};

class PathPatterns {
 public:
  // Adds a pattern; false with a reason for one that is empty or is only
  // the anchor or a '/'.
  bool add(const std::string& text, std::string* error);
  // Adds the patterns of a file, one a line; blank lines and lines that
  // begin with '#' or ';' are skipped, as rsync's --exclude-from does. A
  // line's CR before its LF is dropped. False with a reason (the file's
  // name, the line) when the file cannot be read or a line is refused.
  bool add_from_file(const std::string& path, std::string* error);

  bool empty() const { return patterns.empty(); }
  const std::vector<PathPattern>& list() const { return patterns; }

  // Whether path (a directory when directory is set) matches a pattern
  // itself, leaving aside the directories above it.
  bool matches(const std::string& path, bool directory) const;
  // Whether path or one of the directories above it matches: the path is
  // covered by the patterns.
  bool covers(const std::string& path, bool directory) const;

 private:
  std::vector<PathPattern> patterns;
};

// Whether text matches the glob pattern as a whole (the rules above,
// without anchors or a trailing '/').
bool glob_match(const char* pattern, const char* text);

}  // namespace builder
