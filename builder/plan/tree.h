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
#include "builder/plan/patterns.h"
#include "package/records.h"

namespace builder {

enum class NodeKind : uint8_t { File, Directory, Link, Special };

// An extended attribute as the kernel gives it (getxattr): its name and its
// raw value.
struct Attribute {
  std::string name;
  std::vector<uint8_t> value;
  bool operator==(const Attribute& o) const { return name == o.name && value == o.value; }
};

struct TreeNode {
  std::string path;   // relative, '/'-separated
  NodeKind kind;
  uint64_t size;      // bytes (files)
  int64_t mtime;      // modification time, seconds since the epoch
  uint32_t mtimeNsec = 0;  // and nanoseconds
  uint32_t mode = 0;       // permission bits (07777)
  std::string linkTarget;  // a link's target as stored
  uint32_t uid = 0, gid = 0;  // the numeric owner and group
  uint8_t specialType = 0;    // Special: SPECIAL_FIFO, SPECIAL_CHAR or SPECIAL_BLOCK
  uint32_t devMajor = 0, devMinor = 0;  // Special: a device's numbers
  // The extended attributes of the namespaces a package carries, by name
  // (read only when asked for, see scan_tree).
  std::vector<Attribute> attrs;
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
  // What the scan could not carry and did not refuse, for one line of each
  // kind (build.cpp): "path (attribute): reason" of the attributes that
  // could not be read or lie in a namespace the format does not carry, and
  // the sockets left out.
  std::vector<std::string> unreadableAttrs;
  std::vector<std::string> sockets;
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

// One warning for many alike items, as "what (count): the first three, …",
// or none for no item: the builder says what it does not carry once a kind.
void diag_summary(Diagnostics* diag, const std::vector<std::string>& items, const std::string& what);

// Whether root is a directory that can be scanned; the error names it. Both
// trees are checked before either is read, so that a mistyped OLD_DIR stops
// the build at once rather than after NEW_DIR has been read whole.
bool check_tree_root(const std::string& root, Diagnostics* diag);

// Reads every file and directory below root, and in the extended form every
// symbolic link (as a link: never followed), and with specials every FIFO
// and device node (sockets are listed in tree->sockets and left out).
// Special files otherwise, and links in the base form, are errors, or left
// out with a warning when skipSpecial is set; files and directories that
// cannot be read, and files of 4 GiB or more, are errors. Every message
// names the path as root/relative path.
//
// With readAttributes the extended attributes of every name are read too
// (never through a link; no user.* on a link, which cannot have them): those
// of the namespaces a package carries (own_attr_name_allowed) into attrs,
// what cannot be read or carried into tree->unreadableAttrs.
//
// A directory on another file system than the one holding its parent (a
// mount point: /proc or /sys bind-mounted into a tree, a tmpfs) is warned
// about; with oneFileSystem it is kept as an empty directory and nothing
// below it is read, as rsync -x and tar --one-file-system do.
//
// A name that exclude matches (patterns.h) is left out with all below it,
// unread, as if it were not there.
bool scan_tree(const std::string& root, bool skipSpecial, Tree* tree, Diagnostics* diag,
               PackageForm form = PackageForm::Base, bool oneFileSystem = false, bool specials = false,
               bool readAttributes = false, const PathPatterns* exclude = nullptr);

// The longest name the package's 128-byte name fields hold, and the longest
// of the extended form, which carries a longer one in an EXT_LONG_NAMES
// entry: a path of PATH_MAX.
constexpr size_t ENGINE_NAME_MAX = NAME_FIELD_SIZE - 1;
constexpr size_t LONG_NAME_MAX = NAME_SIZE_MAX - 1;

// The package form of a relative path: '/' becomes the backslash.
std::string engine_name(const std::string& path);

// Why a package of the form cannot carry this relative path as an entry's
// name, or "" when it can: longer than 127 bytes in the base form (4,095 in
// the extended form), a component with a backslash or a control character,
// or a first component that the engine would read as a drive letter
// ("C:...").
std::string name_problem(const std::string& path, PackageForm form);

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

// The path as the engine compares the names of a package of the form: as
// fold_case gives it in the base form, as it is in the extended form, whose
// names are exact (EXT_PACKAGE_OPTIONS).
std::string engine_key(const std::string& path, PackageForm form);

// The directory part of a path ("" for a top-level name) and the last part.
std::string parent_path(const std::string& path);
std::string base_name(const std::string& path);

}  // namespace builder
