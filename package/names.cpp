// The name rules.
#include "package/names.h"

#include <string.h>

namespace {
NameRule rule = NAMES_FOLD_CASE;
}

void name_rule_set(NameRule r) { rule = r; }
NameRule name_rule() { return rule; }
char name_compare_form(char c) { return rule == NAMES_EXACT ? c : name_fold(c); }

bool names_equal(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; a++, b++)
    if (name_compare_form(*a) != name_compare_form(*b)) return false;
  return *a == *b;
}

size_t name_key(const char* name, char* key) {
  size_t n = 0;
  for (const char* c = name; *c != '\0';) {
    while (name_separator(*c)) c++;
    const char* end = c;
    while (*end != '\0' && !name_separator(*end)) end++;
    // Empty and "." components name the directory they stand in.
    if (end - c == 1 && *c == '.') {
      c = end;
      continue;
    }
    if (end == c) break;
    if (n > 0 && n < NAME_KEY_SIZE - 1) key[n++] = '\\';
    for (; c < end && n < NAME_KEY_SIZE - 1; c++) key[n++] = name_compare_form(*c);
    c = end;  // what does not fit is cut
  }
  key[n] = 0;
  return n;
}

bool same_name(const char* a, const char* b) {
  char keyA[NAME_KEY_SIZE], keyB[NAME_KEY_SIZE];
  name_key(a, keyA);
  name_key(b, keyB);
  return strcmp(keyA, keyB) == 0;
}

bool name_in_undo_folder(const char* name) {
  char key[NAME_KEY_SIZE];
  name_key(name, key);
  char* slash = strchr(key, '\\');
  if (slash) *slash = 0;  // the first component alone
  // Whatever the package's rule: a file system that does not tell case
  // apart finds the folder under any case of its letters.
  static const char* const folders[] = {UNDO_FOLDER, UNDO_FOLDER_PREVIOUS};
  for (const char* folder : folders) {
    size_t k = 0;
    while (folder[k] != 0 && name_fold(key[k]) == name_fold(folder[k])) k++;
    if (folder[k] == 0 && key[k] == 0) return true;
  }
  return false;
}

const char* installation_name(const char* name) {
  while (name_separator(*name)) name++;
  return name;
}

NameFault name_fault(const char* name, bool rootAllowed) {
  if (name_separator(name[0]) && !rootAllowed) return NAME_ROOTED;
  bool first = true;
  for (const char* c = name;;) {
    const char* end = c;
    while (*end != '\0' && !name_separator(*end)) end++;
    size_t n = size_t(end - c);
    if (n == 2 && c[0] == '.' && c[1] == '.') return NAME_PARENT;
    if (n > 0) {
      // "X:" on the first component there is, also behind a leading
      // separator.
      char letter = name_fold(c[0]);
      if (first && n >= 2 && letter >= 'a' && letter <= 'z' && c[1] == ':') return NAME_DRIVE_LETTER;
      first = false;
    }
    if (*end == '\0') return NAME_INSIDE;
    c = end + 1;
  }
}
