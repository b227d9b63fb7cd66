// The name rules.
#include "package/names.h"

bool names_equal(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; a++, b++)
    if (name_fold(*a) != name_fold(*b)) return false;
  return *a == *b;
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
