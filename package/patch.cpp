// What the end of a patch walk means.
#include "package/patch.h"

const char* patch_walk_text(PatchWalkEnd end) {
  switch (end) {
    case PATCH_WALK_DONE: return "its patch reads whole";
    case PATCH_WALK_TRUNCATED: return "its patch has no terminator before entryEnd";
    case PATCH_WALK_SOURCE_FAILED: return "the compressed package stream is damaged";
    case PATCH_WALK_STOPPED: return "its patch was stopped";
  }
  return "an unknown end";
}
