// The directory trees that the builder compares: every file and directory
// below a root, with what the package needs of each (kind, size, modification
// time), and the rules that decide whether the format can carry a path.
//
// Paths inside the builder are relative and use '/' as they do on disk; the
// package writes them with the backslash (engine_name). A tree is sorted by
// path in byte order, so that the same trees always give the same package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/plan/form.h"
#include "package/records.h"

namespace builder {

enum class NodeKind : uint8_t { File, Directory, Link };

struct TreeNode {
  std::string path;   // relative, '/'-separated
  NodeKind kind;
  uint64_t size;      // bytes (files)
  int64_t mtime;      // modification time, seconds since the epoch
  uint32_t mtimeNsec = 0;  // and nanoseconds
  uint32_t mode = 0;       // permission bits (07777)
  std::string linkTarget;  // a link's target as stored
  // Files: the identity, which names of one file (hard links) share, and
  // whether the file has holes (SEEK_HOLE finds one before its end).
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 1;      // the names the file has on its file system
  bool sparse = false;
};

struct Tree {
  std::string root;             // the directory as given
  std::vector<TreeNode> nodes;  // sorted by path
  TreeNode top;                 // the root directory itself (path "")
  // The node of a path, or nullptr.
  const TreeNode* find(const std::string& path) const;
};

// What a scan or a later check found wrong; errors stop the build before
// anything is written, warnings are printed and the build goes on. Notes say
// what a build's options mean for the update, nothing wrong.
struct Diagnostics {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
  void error(const std::string& message) { errors.push_back(message); }
  void warning(const std::string& message) { warnings.push_back(message); }
  void note(const std::string& message) { notes.push_back(message); }
};

// Whether root is a directory that can be scanned; the error names it. Both
// trees are checked before either is read, so that a mistyped OLD_DIR stops
// the build at once rather than after NEW_DIR has been read whole.
bool check_tree_root(const std::string& root, Diagnostics* diag);

// Reads every file and directory below root, and in the extended form every
// symbolic link (as a link: never followed). Special files, and links in the
// base form, are errors, or left out with a warning when skipSpecial is set;
// files and directories that cannot be read, and files of 4 GiB or more, are
// errors. Every message names the path as root/relative path.
//
// A directory on another file system than the one holding its parent (a
// mount point: /proc or /sys bind-mounted into a tree, a tmpfs) is warned
// about; with oneFileSystem it is kept as an empty directory and nothing
// below it is read, as rsync -x and tar --one-file-system do.
bool scan_tree(const std::string& root, bool skipSpecial, Tree* tree, Diagnostics* diag,
               PackageForm form = PackageForm::Base, bool oneFileSystem = false);

// The longest name the package's 128-byte name fields hold.
constexpr size_t ENGINE_NAME_MAX = NAME_FIELD_SIZE - 1;

// The package form of a relative path: '/' becomes the backslash.
std::string engine_name(const std::string& path);

// Why the format cannot carry this relative path as an entry's name, or ""
// when it can: longer than 127 bytes, a component with a backslash or a
// control character, or a first component that the engine would read as a
// drive letter ("C:...").
std::string name_problem(const std::string& path);

// Why a name that the format carries may not be usable on other systems, or
// "": a character that Windows and OS/2 refuse in names (* ? " < > | :), a
// device name of theirs (CON, PRN, AUX, NUL, COM1-9, LPT1-9, alone or with an
// extension, in any case), or a name that ends in a dot or a space (which
// they drop). name is one component of a path.
std::string portability_problem(const std::string& name);

// The path folded as the engine compares names (name_fold): names that the
// engine cannot tell apart (it finds existing names without regard to case)
// have the same folded form.
std::string fold_case(const std::string& path);

// The directory part of a path ("" for a top-level name) and the last part.
std::string parent_path(const std::string& path);
std::string base_name(const std::string& path);

}  // namespace builder
