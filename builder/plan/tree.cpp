// Scanning a directory tree, and the rules for the names that a package can
// carry.
#include "builder/plan/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "package/extension.h"
#include "package/names.h"

namespace builder {

namespace {

// Files of 4 GiB or more do not fit the 32-bit sizes of an EntryRecord: only
// the extension carries them.
constexpr uint64_t FILE_SIZE_LIMIT = uint64_t(1) << 32;

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

std::string os_reason() { return std::strerror(errno); }

TreeNode node_of(const std::string& path, NodeKind kind, const struct stat& st) {
  TreeNode n;
  n.path = path;
  n.kind = kind;
  n.size = kind == NodeKind::File ? uint64_t(st.st_size) : 0;
  n.mtime = int64_t(st.st_mtim.tv_sec);
  n.mtimeNsec = uint32_t(st.st_mtim.tv_nsec);
  n.mode = uint32_t(st.st_mode & 07777);
  n.uid = uint32_t(st.st_uid);
  n.gid = uint32_t(st.st_gid);
  return n;
}

// Calls read(buffer, size) for a list or value of the kernel's, growing the
// buffer while the kernel says it is too small (ERANGE: it grew in between).
// The length read, or -1 with errno.
template <typename Read>
ssize_t read_grown(std::vector<char>* buffer, Read read) {
  for (int tries = 0;; tries++) {
    ssize_t n = read(buffer->data(), buffer->size());
    if (n >= 0 || errno != ERANGE || tries == 4) return n;
    ssize_t need = read(nullptr, 0);
    if (need < 0) return need;
    buffer->resize(size_t(need) + 256);
  }
}

// The extended attributes of full (never followed) into n->attrs, by name;
// what cannot be read or carried into tree->unreadableAttrs. A file system
// without attributes has none to read.
void read_attributes(const std::string& full, TreeNode* n, Tree* tree) {
  std::vector<char> names(4096);
  ssize_t len = read_grown(&names, [&](char* b, size_t k) { return llistxattr(full.c_str(), b, k); });
  if (len < 0) {
    if (errno != ENOTSUP) tree->unreadableAttrs.push_back(full + " (the list of its attributes): " + os_reason());
    return;
  }
  std::vector<char> value(4096);
  for (ssize_t at = 0; at < len;) {
    const std::string name(names.data() + at);
    at += ssize_t(name.size()) + 1;
    if (name.empty()) continue;
    // A link has no user.* (the kernel refuses them), and what a tree shows
    // of it there is not its own.
    if (n->kind == NodeKind::Link && name.compare(0, 5, "user.") == 0) continue;
    if (!own_attr_name_allowed(name.c_str(), uint32_t(name.size()))) {
      tree->unreadableAttrs.push_back(full + " (" + name + "): a namespace an update does not carry");
      continue;
    }
    ssize_t v = read_grown(&value, [&](char* b, size_t k) { return lgetxattr(full.c_str(), name.c_str(), b, k); });
    if (v < 0) {
      // Gone since the list was read: not an attribute of the tree.
      if (errno != ENODATA) tree->unreadableAttrs.push_back(full + " (" + name + "): " + os_reason());
      continue;
    }
    n->attrs.push_back({name, std::vector<uint8_t>(value.begin(), value.begin() + v)});
  }
  std::sort(n->attrs.begin(), n->attrs.end(), [](const Attribute& a, const Attribute& b) { return a.name < b.name; });
}

// What scan_dir keeps to for the whole tree.
struct ScanRules {
  bool skipSpecial;
  PackageForm form;  // links are kept only in the extended form
  bool oneFileSystem;
  bool specials;        // FIFOs and devices are kept (the extended form only)
  bool readAttributes;  // the extended attributes of every name are read
  const PathPatterns* exclude;  // what is left out, never read; may be nullptr
};

// The SPECIAL_* type of a FIFO or device node, 0 for any other kind.
uint8_t special_type_of(mode_t mode) {
  return S_ISFIFO(mode) ? SPECIAL_FIFO : S_ISCHR(mode) ? SPECIAL_CHAR : S_ISBLK(mode) ? SPECIAL_BLOCK : 0;
}

// Whether to read below the directory full, whose stat is st, met in a
// directory on the file system dev: not below a mount point with
// oneFileSystem. A mount point is warned about either way.
bool descend_into(const std::string& full, const struct stat& st, dev_t dev, const ScanRules& rules,
                  Diagnostics* diag) {
  if (st.st_dev == dev) return true;
  if (rules.oneFileSystem) {
    diag->warning(full + ": a mount point (another file system): kept as an empty directory, "
                  "nothing below it is read (--one-file-system)");
    return false;
  }
  diag->warning(full + ": a mount point (another file system), read as part of the tree "
                "(--one-file-system leaves out what lies below it)");
  return true;
}

void scan_dir(const std::string& root, const std::string& rel, dev_t dev, const ScanRules& rules,
              Tree* tree, Diagnostics* diag) {
  const bool skipSpecial = rules.skipSpecial;
  std::string dirPath = rel.empty() ? root : root + "/" + rel;
  DIR* d = opendir(dirPath.c_str());
  if (!d) {
    diag->error(dirPath + ": cannot read the directory: " + os_reason());
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // An installation's undo folder (an old tree copied from one) is the
    // engine's way back there, no part of a release.
    if (rel.empty() && name_in_undo_folder(e->d_name)) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = join(rel, name);
    std::string full = root + "/" + path;
    struct stat st;
    const bool stated = lstat(full.c_str(), &st) == 0;
    // An excluded name is not there for the update: neither it nor what is
    // below it is read, so it can be something no update carries (/proc,
    // a device, a socket) or gone by now.
    if (rules.exclude && rules.exclude->matches(path, stated ? S_ISDIR(st.st_mode) : false)) continue;
    if (!stated) {
      if (rules.exclude && rules.exclude->matches(path, true)) continue;
      diag->error(full + ": cannot read: " + os_reason());
      continue;
    }
    auto keep = [&](TreeNode n) {
      if (rules.readAttributes) read_attributes(full, &n, tree);
      tree->nodes.push_back(std::move(n));
    };
    const bool extended = rules.form == PackageForm::Extended;
    if (S_ISDIR(st.st_mode)) {
      keep(node_of(path, NodeKind::Directory, st));
      if (descend_into(full, st, dev, rules, diag)) scan_dir(root, path, st.st_dev, rules, tree, diag);
    } else if (S_ISREG(st.st_mode)) {
      if (uint64_t(st.st_size) >= FILE_SIZE_LIMIT && rules.form == PackageForm::Base) {
        // The base records' sizes are 32 bits; the extension's are 64
        // (docs/format-large.md).
        diag->error(full + ": a file of " + std::to_string(st.st_size) +
                    " bytes, which a --compat package cannot carry: a file's size is at most 4,294,967,295 bytes "
                    "(4 GiB - 1)");
        continue;
      }
      int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        diag->error(full + ": cannot read the file: " + os_reason());
        continue;
      }
      TreeNode file = node_of(path, NodeKind::File, st);
      file.device = uint64_t(st.st_dev);
      file.inode = uint64_t(st.st_ino);
      file.links = uint64_t(st.st_nlink);
      // Fewer blocks than the size needs is a hole, or data kept inline by
      // the file system; SEEK_HOLE tells them apart.
      if (uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size)) {
        const off_t hole = lseek(fd, 0, SEEK_HOLE);
        file.sparse = hole >= 0 && hole < st.st_size;
      }
      close(fd);
      keep(file);
    } else if (S_ISLNK(st.st_mode) && extended) {
      std::string target(size_t(st.st_size) + 1, '\0');
      ssize_t n = readlink(full.c_str(), target.data(), target.size());
      if (n <= 0 || size_t(n) >= target.size()) {
        diag->error(full + ": cannot read the symbolic link: " + os_reason());
        continue;
      }
      target.resize(size_t(n));
      if (target.size() > 4095) {
        diag->error(full + ": a symbolic link whose target is longer than 4095 bytes");
        continue;
      }
      TreeNode link = node_of(path, NodeKind::Link, st);
      link.mode = 0;
      link.linkTarget = target;
      keep(link);
    } else if (rules.specials && extended && special_type_of(st.st_mode) != 0) {
      TreeNode node = node_of(path, NodeKind::Special, st);
      node.specialType = special_type_of(st.st_mode);
      if (node.specialType != SPECIAL_FIFO) {
        node.devMajor = major(st.st_rdev);
        node.devMinor = minor(st.st_rdev);
      }
      // A larger number than a Linux node holds would make another device.
      if (node.devMajor > SPECIAL_MAJOR_MAX || node.devMinor > SPECIAL_MINOR_MAX) {
        diag->error(full + ": a device whose numbers (" + std::to_string(node.devMajor) + ", " +
                    std::to_string(node.devMinor) + ") lie beyond the 12 and 20 bits an update carries");
        continue;
      }
      keep(node);
    } else if (rules.specials && extended && S_ISSOCK(st.st_mode)) {
      tree->sockets.push_back(full);
    } else {
      const char* what = S_ISLNK(st.st_mode)    ? "a symbolic link"
                         : S_ISFIFO(st.st_mode) ? "a FIFO (named pipe)"
                         : S_ISSOCK(st.st_mode) ? "a socket"
                         : S_ISCHR(st.st_mode)  ? "a character device"
                         : S_ISBLK(st.st_mode)  ? "a block device"
                                                : "a special file";
      if (skipSpecial) {
        diag->warning(full + ": " + what + ", left out");
      } else {
        diag->error(full + ": " + what + ", which " +
                    (S_ISLNK(st.st_mode) ? "a --compat package" : "an update") +
                    " cannot carry (--skip-special leaves it out)");
      }
    }
  }
}

// The stat of a tree's root, which must be a directory.
bool root_directory(const std::string& root, struct stat* st, Diagnostics* diag) {
  if (stat(root.c_str(), st) != 0) {
    diag->error(root + ": " + os_reason());
    return false;
  }
  if (!S_ISDIR(st->st_mode)) {
    diag->error(root + ": not a directory");
    return false;
  }
  return true;
}

}  // namespace

void diag_summary(Diagnostics* diag, const std::vector<std::string>& items, const std::string& what) {
  constexpr size_t SHOWN = 3;
  if (items.empty()) return;
  std::string line = what + " (" + std::to_string(items.size()) + "): ";
  for (size_t k = 0; k < items.size() && k < SHOWN; k++) line += (k ? ", " : "") + items[k];
  if (items.size() > SHOWN) line += ", …";
  diag->warning(line);
}

const TreeNode* Tree::find(const std::string& path) const {
  auto it = std::lower_bound(nodes.begin(), nodes.end(), path,
                             [](const TreeNode& n, const std::string& p) { return n.path < p; });
  return it != nodes.end() && it->path == path ? &*it : nullptr;
}

bool check_tree_root(const std::string& root, Diagnostics* diag) {
  struct stat st;
  return root_directory(root, &st, diag);
}

bool scan_tree(const std::string& root, bool skipSpecial, Tree* tree, Diagnostics* diag,
               PackageForm form, bool oneFileSystem, bool specials, bool readAttributes,
               const PathPatterns* exclude) {
  tree->root = root;
  tree->nodes.clear();
  tree->unreadableAttrs.clear();
  tree->sockets.clear();
  size_t errorsBefore = diag->errors.size();
  struct stat st;
  if (!root_directory(root, &st, diag)) return false;
  tree->top = node_of("", NodeKind::Directory, st);
  scan_dir(root, "", st.st_dev, ScanRules{skipSpecial, form, oneFileSystem, specials, readAttributes, exclude}, tree,
           diag);
  // Depth-first order with sorted names is not byte order of the whole path
  // ("a/b" before "a.b" in the walk): sort once, for lookups and the plan.
  std::sort(tree->nodes.begin(), tree->nodes.end(),
            [](const TreeNode& a, const TreeNode& b) { return a.path < b.path; });
  return diag->errors.size() == errorsBefore;
}

std::string engine_name(const std::string& path) {
  std::string s = path;
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

std::string name_problem(const std::string& path, PackageForm form) {
  if (form == PackageForm::Base && path.size() > ENGINE_NAME_MAX)
    return "the path is " + std::to_string(path.size()) +
           " bytes long; a --compat package carries at most 127 bytes (without --compat, 4095)";
  if (path.size() > LONG_NAME_MAX)
    return "the path is " + std::to_string(path.size()) + " bytes long; a package carries at most 4095 bytes";
  for (unsigned char c : path) {
    if (c == '\\') return "the name holds a backslash, which the format uses as the separator";
    if (c < 0x20 || c == 0x7F) return "the name holds a control character";
  }
  // A scanned path is relative and has no ".." component; what the engine
  // would still refuse of it is a drive letter.
  switch (name_fault(path.c_str(), false)) {
    case NAME_INSIDE: return "";
    case NAME_DRIVE_LETTER: return "the name begins with a drive letter and colon, which the engine refuses";
    case NAME_ROOTED: return "the name is a path from the root, which the engine refuses";
    case NAME_PARENT: return "the name has a \"..\" component, which the engine refuses";
  }
  return "";
}

std::string portability_problem(const std::string& name) {
  for (char c : name)
    if (c != '\0' && std::strchr("*?\"<>|:", c)) return std::string("the name holds '") + c + "', which Windows and OS/2 refuse in names";
  std::string stem = fold_case(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();  // "nul .txt" is the device too
  bool numbered = stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9' &&
                  (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0);
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || numbered)
    return "the name " + name + " is a device name on Windows and OS/2";
  if (!name.empty() && (name.back() == '.' || name.back() == ' '))
    return std::string("the name ends in a ") + (name.back() == '.' ? "dot" : "space") +
           ", which Windows and OS/2 drop";
  return "";
}

std::string fold_case(const std::string& path) {
  std::string s = path;
  for (char& c : s) c = name_fold(c);
  return s;
}

std::string engine_key(const std::string& path, PackageForm form) {
  return form == PackageForm::Extended ? path : fold_case(path);
}

std::string parent_path(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace builder
