// What a package fault means.
#include "package/container.h"

const char* package_fault_text(PackageFault fault) {
  switch (fault) {
    case PACKAGE_FOUND: return "a package is appended";
    case PACKAGE_NO_TRAILER: return "no package appended";
    case PACKAGE_TRAILER_UNREADABLE: return "no package appended (its trailer cannot be read)";
    case PACKAGE_TRAILER_OUTSIDE: return "no package appended (its trailer points outside the file)";
    case PACKAGE_HEADER_UNREADABLE: return "cannot read the stream header";
    case PACKAGE_HEADER_DISAGREES: return "no package appended (the trailer and the stream header disagree)";
    case PACKAGE_STREAM_SHORT: return "the package stream is shorter than its header";
  }
  return "an unknown fault";
}
