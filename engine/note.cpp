// The engine's mark: the ELF note of package/engine_note.h, which the builder
// looks for before it copies an executable as the engine of an update. The
// note is data only; the engine never reads it.
#include <stdint.h>

#include "package/engine_note.h"

namespace {

struct EngineNote {
  uint32_t nameSize, descSize, type;
  char name[ENGINE_NOTE_NAME_SIZE];
  uint32_t layout, reserved;
};
static_assert(sizeof(EngineNote) == 12 + ENGINE_NOTE_NAME_SIZE + ENGINE_NOTE_DESC_SIZE, "a note has no gaps");

constexpr bool same_name(const char* a, const char* b) {
  for (; *a || *b; a++, b++)
    if (*a != *b) return false;
  return true;
}

// A section whose name begins with ".note" is a note section; the linker
// places it in the image's note segment and keeps it, referenced or not.
// Notes are laid out in the byte order of the machine, as ELF requires.
[[gnu::section(".note.parvane"), gnu::used, gnu::retain, gnu::aligned(4)]] constexpr EngineNote ENGINE_NOTE = {
    ENGINE_NOTE_NAME_SIZE, ENGINE_NOTE_DESC_SIZE, ENGINE_NOTE_TYPE, "Parvane", ENGINE_NOTE_LAYOUT, 0};
static_assert(same_name(ENGINE_NOTE.name, ENGINE_NOTE_NAME));

}  // namespace
