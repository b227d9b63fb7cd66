// What the end of a package walk means.
#include "package/entries.h"

// Maps each way a package walk can end to a string literal, which no caller frees; some, as for
// PACKAGE_WALK_PAST_END, read whole only behind a subject.
const char* package_walk_text(PackageWalkEnd end) {
  switch (end) {
    case PACKAGE_WALK_DONE: return "the package reads whole";
    case PACKAGE_WALK_PAST_END: return "runs past the end of the package stream";
    case PACKAGE_WALK_TITLE_UNTERMINATED: return "the package title has no terminating NUL";
    case PACKAGE_WALK_NAME_UNTERMINATED: return "a name field has no terminating NUL";
    case PACKAGE_WALK_END_OUTSIDE: return "its entryEnd lies outside the package stream";
    case PACKAGE_WALK_DATA_OVERRUN: return "its data was read past its entryEnd";
    case PACKAGE_WALK_SOURCE_FAILED: return "the compressed package stream is damaged";
    case PACKAGE_WALK_STOPPED: return "the walk was stopped";
  }
  // Reached only by a value that matches no case; without a default label, a compiler can warn of
  // an enumerator left out.
  return "an unknown end";
}
