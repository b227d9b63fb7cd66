// The rules for the names that a package carries, which the engine's
// platform layer, its update operations and the builder all apply.
//
// A name is a path relative to the directory the update runs in, its
// components separated by the backslash; the slash separates them too, as
// on the original platform (and a POSIX path must not slip a ".." past the
// test as one component). Names compare by the rule of the package being
// applied: without regard to ASCII case in a base package (the original
// platform's file systems compare so, and the engine finds an existing name
// that way on a file system that tells case apart), byte for byte in a
// package whose options say its names are exact (package/extension.h), as
// the file systems here compare them.
#pragma once

#include <stddef.h>

#include "package/records.h"

constexpr bool name_separator(char c) { return c == '\\' || c == '/'; }

// ASCII lower case: the form in which two names that the engine cannot tell
// apart are equal.
constexpr char name_fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The rule in force: set by the engine when it has read the package's
// options, back to NAMES_FOLD_CASE at the start of each run; the builder
// never sets it.
enum NameRule : unsigned char {
  NAMES_FOLD_CASE,  // names differing in ASCII case only are one name
  NAMES_EXACT,      // names are equal only byte for byte
};
void name_rule_set(NameRule rule);
NameRule name_rule();
// c in the form in which names compare under the rule in force.
char name_compare_form(char c);

// Whether a and b (NUL-terminated) are the same name under the rule.
bool names_equal(const char* a, const char* b);

// The form in which two names of one file compare equal: ASCII case folded
// (under NAMES_FOLD_CASE),
// '/' and '\\' alike, empty and "." components and leading separators left
// out. key holds NAME_KEY_SIZE bytes (a longer key is cut); returns its
// length.
constexpr size_t NAME_KEY_SIZE = NAME_SIZE_MAX;
size_t name_key(const char* name, char* key);
// Whether two names name the same file for the engine: their keys are equal.
bool same_name(const char* a, const char* b);

// The folder in the installation's root in which an update keeps the old
// versions it replaces and deletes, with the record of what it did
// (docs/undo.md), and the name a finished one has while the next update
// runs, until that update is complete. Neither is ever a package's: an entry
// that names either, or anything in them, is refused, and the builder's scan
// leaves them out.
constexpr char UNDO_FOLDER[] = "_PARVANE.UND";
constexpr char UNDO_FOLDER_PREVIOUS[] = "_PARVANE.UNX";
// Whether the first component of name is one of the two, in any case.
bool name_in_undo_folder(const char* name);

// A name as the installation's services take it: a leading backslash (the
// root form of a backupName) names the installation's root, the directory
// the engine runs in, never the file system's.
const char* installation_name(const char* name);

// Why a name reaches outside the directory it is taken in.
enum NameFault {
  NAME_INSIDE = 0,    // it does not
  NAME_ROOTED,        // it begins with a separator: a path from the root
  NAME_DRIVE_LETTER,  // its first component begins with a drive letter and a colon ("C:")
  NAME_PARENT,        // it has a ".." component
};
// The first of these that the name has; a leading separator counts only
// when rootAllowed is false (a backupName may name a path from the root,
// the engine's paths may all be absolute).
NameFault name_fault(const char* name, bool rootAllowed);
inline bool name_inside_installation(const char* name, bool rootAllowed) {
  return name_fault(name, rootAllowed) == NAME_INSIDE;
}
