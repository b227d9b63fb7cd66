// What the gap in front of a package means.
#include "package/image.h"

const char* package_gap_text(PackageGap gap) {
  switch (gap) {
    case GAP_NONE: return "no digest block: a package of the base format";
    case GAP_DIGEST_BLOCK: return "a digest block";
    case GAP_UNREADABLE: return "the engine's image cannot be read";
    case GAP_NOT_ELF: return "the engine's ELF header is damaged";
    case GAP_TABLES_OUTSIDE: return "the engine's ELF header places its tables outside the file";
    case GAP_IMAGE_PAST_PACKAGE: return "the engine's image ends behind the package's start";
    case GAP_NOT_A_BLOCK: return "the bytes between the engine and the package are not a digest block";
  }
  return "an unknown fault";
}
