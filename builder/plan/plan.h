// The tree comparison: what the package must do to turn the OLD tree into the
// NEW one, as a list of entries in an order in which every step is possible.
//
//   file only in NEW            ENT_ADD
//   file in both, changed       ENT_UPDATE in place (old checksum, patch, new checksum)
//   file only in OLD            ENT_DELETE
//   directory only in NEW       ENT_MKDIR, parents before children, before what is put in them
//   directory only in OLD       ENT_RMDIR, children before parents, after what leaves them
//   renamed file (found by      ENT_UPDATE with oldName the OLD path and newName the NEW
//   content)                    path, then ENT_DELETE of the OLD path
//
// The engine finds existing names without regard to case, so the order also
// frees a name before anything is created under a name that differs from it
// only in case, and a rename between such names (FOO.TXT -> foo.txt, or a
// directory whose case changes) goes through an intermediate name in the top
// directory: ENT_UPDATE of the OLD file to the intermediate (the old version
// moved aside to its backup name, which frees the OLD name), ENT_UPDATE of the
// backup to the NEW name, then ENT_DELETE of the intermediate and of the
// backup (see route_through_intermediate in plan.cpp for why). A rename that
// no order allows otherwise (a file that moves into a directory of its own
// name), or whose backup the package deletes at once, is added whole.
//
// Among the entries that may come next, the order takes directories made
// first, then updates, adds, deletes and directories removed; updates and
// adds by their file name read from the end (so that alike files stand
// together and compress together), then by path; the others by path
// (removed directories deepest first). The same trees always give the same
// package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/plan/tree.h"

namespace builder {

struct PlannedEntry {
  uint8_t type = 0;        // ENT_*
  std::string oldName;     // relative '/' paths, written with backslashes
  std::string backupName;  // "" for no backup
  std::string newName;
  std::string oldFile;     // ENT_UPDATE, ENT_DELETE of a file: the file on disk that holds the old version
                           // (EXT_HARDLINK: of the file it replaces)
  // ENT_UPDATE, ENT_ADD: the file on disk that holds the new version; for an
  // ENT_DELETE, the new tree's file under a name that differs from oldName
  // in case only, which the engine would find under oldName on a second run
  std::string newFile;
  int64_t mtime = 0;       // ENT_UPDATE, ENT_ADD: the new version's modification time
  uint32_t mtimeNsec = 0;  // and its nanoseconds
  uint32_t mode = 0;       // the new version's permission bits
  uint8_t extKind = 0;     // ENT_EXTENSION: EXT_SYMLINK (newName, linkTarget),
                           // EXT_SPECIAL (newName, mode, time, the node's type
                           // and numbers), EXT_OWNERSHIP in place (extData),
                           // EXT_HARDLINK (newName another name of the file
                           // linkTarget, on disk at newFile),
                           // EXT_SET_INFO (mode and time of newName) or, once
                           // set-infos are packed, EXT_STAMPS (extData)
  bool setMode = true;     // EXT_SET_INFO: the mode differs from what stands there
  bool setTime = true;     // EXT_SET_INFO: the time must be set
  std::string linkTarget;
  std::vector<uint8_t> extData;  // EXT_STAMPS, EXT_OWNERSHIP: the entry's data
  uint8_t specialType = 0;       // EXT_SPECIAL: SPECIAL_*
  uint32_t devMajor = 0, devMinor = 0;
  // The data of the EXT_OWNERSHIP entry in front of the entry (in front of
  // its EXT_FILE_INFO), which gives newName its owner and attributes; empty
  // for none. For an update or add, an ENT_MKDIR, a link or a node.
  std::vector<uint8_t> ownership;
  uint32_t stampCount = 0;       // EXT_STAMPS: the stamps in it
  // ENT_ADD: a configuration file (--config), whose user's changes win. A
  // changed one is added whole, its old version's digest beside (oldFile),
  // so that the engine tells the vendor's old version from the user's and
  // has the new version to put beside the user's.
  bool config = false;
  bool sparse = false;     // ENT_UPDATE, ENT_ADD: the new version has holes (EXT_SPARSE)
  bool separate = false;   // EXT_HARDLINK: newName becomes a file of its own (HARDLINK_SEPARATE)
  uint32_t linkNames = 0;  // EXT_HARDLINK: the names of the file in the new tree
  bool rename = false;     // ENT_UPDATE: a file found by content under another name
  bool temporary = false;  // an entry of the intermediate steps of a rename
};

struct PlanOptions {
  std::string backupSuffix;  // "": no backup
  bool deleteBackup = false;  // PKG_DELETE_BACKUP: backups go as soon as they are made
  bool detectRenames = true;
  // In the extended form links are made by ENT_EXTENSION entries, and
  // behind every other entry come the modes and times of files whose
  // contents stay and of every directory that is new, changes its own mode
  // or time, or has a name added or removed, deepest first.
  PackageForm form = PackageForm::Base;
  // In the extended form: the owners and groups (--owners) and the
  // extended attributes that the update records of the new tree's names,
  // in front of the entry that writes each name, or in place (behind the
  // other entries, in front of the stamps) for a name whose contents stay.
  bool owners = false;
  bool attributes = false;
  // What holds configuration files (--config); nullptr or empty for none.
  // Only in the extended form.
  const PathPatterns* config = nullptr;
};

// A new version that an entry writes, offered as a source to the deltas of
// the entries behind it.
struct SourceOffer {
  size_t entry;   // the entry that writes it, in entries
  uint64_t size;  // its bytes
};

// The plan as it is written: the writer and the diff read it and change
// nothing in it. What prepare_update (build.h) settles besides the entries
// and renames is filled in there.
struct Plan {
  std::vector<PlannedEntry> entries;
  uint64_t renames = 0;  // renamed files among the updates
  // The package's entries: those of the plan, and in the extended form the
  // package's options, the EXT_FILE_INFO entry in front of each update, add
  // and delete of a file of the old tree (file_info_wanted), the EXT_OWNERSHIP
  // entries in front of entries, and the EXT_LONG_NAMES in front of records
  // whose names are longer than their fields.
  uint64_t packageEntries = 0;
  // The bytes of the new versions that the updates and adds read, for the
  // progress.
  uint64_t newBytes = 0;
  // PKG_VERIFY_FIRST: asked for, and possible (verifiable_first).
  bool verifyFirst = false;
  // The new versions that serve later entries as sources, in entry order.
  std::vector<SourceOffer> offers;
};

// Compares the trees (reading files to tell identical ones apart and to find
// renames) and orders the entries. Errors (names the format cannot carry,
// names the engine could not create, clashing backup names) go to diag and
// make it return false; then the plan is not to be written.
bool make_plan(const Tree& oldTree, const Tree& newTree, const PlanOptions& options, Plan* plan,
               Diagnostics* diag);

// The backup name of a path: its extension replaced by suffix, or suffix
// appended after a dot when the name has none ("prog.exe" -> "prog.bak",
// "README" -> "README.bak"; a leading dot does not start an extension).
std::string backup_name_for(const std::string& path, const std::string& suffix);

// Whether the update can check its files before it starts: not when an
// update patches a file that an earlier entry makes (the second step of a
// rename whose names differ only in case), which the check would find
// missing.
bool verifiable_first(const Plan& plan);

// Whether an entry of the extended form has an EXT_FILE_INFO in front: an
// update, an add, and a delete of a file of the old tree (not of a name the
// plan itself makes for a rename's intermediate steps).
bool file_info_wanted(const PlannedEntry& e);
// A name of NEW that the update makes beside another that differs from it
// only in case (Pod beside pod): two names where the file systems tell case
// apart, one on those that do not. Names that stand in OLD as they are need
// nothing made.
struct CaseCollision {
  std::string made;   // the name the update makes
  std::string other;  // the one beside it
};
std::vector<CaseCollision> case_collisions(const Tree& oldTree, const Tree& newTree);

// The package's entries in the given form (Plan::packageEntries).
uint64_t package_entry_count(const Plan& plan, PackageForm form);

// The new version that an update or add writes may serve the entries after
// it as a source when none of them touches its name: offered from the entry
// behind the last one that names it. A rename that becomes an add still
// writes its new name, so the offers follow from the plan alone. (Not for a
// package that searches subdirectories, which may write a version elsewhere
// than under its name as stored; the caller leaves them out then.) For the
// extended form only, whose names compare exactly.
std::vector<SourceOffer> source_offers(const Plan& plan, const Tree& newTree);

// Turns an ENT_UPDATE rename back into an ENT_ADD of its new file (the
// patch would cost more than adding the file whole); the ENT_DELETE of the
// old name stays where it is, so the order remains valid.
void rename_to_add(PlannedEntry* entry);

}  // namespace builder
