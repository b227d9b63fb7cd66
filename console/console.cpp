// Console operations and the start-up decoding of the message table.
#include "console/console.h"

#include <string.h>

#include "lh5/stream.h"
#include "platform/os2.h"

MessageTable message_table;

bool message_table_load() {
  void* resource = nullptr;
  ULONG size = 0;
  if (DosGetResource(0, MESSAGE_RESOURCE_TYPE, MESSAGE_RESOURCE_ID, &resource) != NO_ERROR ||
      DosQueryResourceSize(0, MESSAGE_RESOURCE_TYPE, MESSAGE_RESOURCE_ID, &size) != NO_ERROR)
    return false;
  if (size < STREAM_HEADER_SIZE || size > MESSAGE_RESOURCE_MAX) {
    DosFreeResource(resource);
    return false;
  }
  StreamHeader header = stream_header_parse(static_cast<const uint8_t*>(resource));
  stream_open_memory(resource, size);
  DosFreeResource(resource);
  // The decompressed content is exactly the 34 texts with their NULs, so it
  // must fit the text area; a text may not run past the stream's end.
  if (header.decompressedSize > MESSAGE_AREA_SIZE) return false;
  uint32_t next = 0;
  for (int i = 0; i < MESSAGE_COUNT; i++) {
    message_table.text[i] = message_table.area + next;
    for (;;) {
      if (next >= header.decompressedSize) return false;
      char c = char(stream_get_byte());
      message_table.area[next++] = c;
      if (c == 0) break;
    }
  }
  return !stream_failed() && next == header.decompressedSize;
}

namespace {

// The held writes: hold[released, used) are waiting to go out, each as a
// record of its kind (1 byte, TextKind: the engine's text, the package's,
// which a terminal shows differently, or a note for the terminal alone), its length (2 bytes, low first) and its
// bytes. A write that finds no room sends what is held first, so nothing is
// lost or reordered; the write groups keep well inside the room.
constexpr uint32_t HOLD_RECORD_HEAD = 3;
struct ConsoleHold {
  uint8_t bytes[CONSOLE_HOLD_SIZE];
  uint32_t used;
  uint32_t released;
  bool on;
  bool direct;  // con_release is writing: the outcome lines go straight out
};
ConsoleHold hold;

// The kinds of console text, as a hold record keeps them.
enum TextKind : uint8_t { OWN_TEXT, PACKAGE_TEXT, TERMINAL_NOTE };

void con_out(const void* bytes, ULONG size, uint8_t kind) {
  ULONG written;
  if (kind == PACKAGE_TEXT) DosWriteText(HF_STDERR, bytes, size, &written);
  else if (kind == TERMINAL_NOTE) DosWriteTerminalNote(HF_STDERR, bytes, size);
  else DosWrite(HF_STDERR, bytes, size, &written);
}

void hold_send(uint32_t upto) {
  while (hold.released < upto) {
    const uint8_t* record = hold.bytes + hold.released;
    const uint32_t size = uint32_t(record[1] | record[2] << 8);
    con_out(record + HOLD_RECORD_HEAD, size, record[0]);
    hold.released += HOLD_RECORD_HEAD + size;
  }
}

}  // namespace

static void con_write(const void* bytes, ULONG size, uint8_t kind = OWN_TEXT) {
  if (!hold.on || hold.direct) {
    con_out(bytes, size, kind);
    return;
  }
  if (size > 0xFFFF || size + HOLD_RECORD_HEAD > CONSOLE_HOLD_SIZE - hold.used) {
    hold_send(hold.used);
    con_out(bytes, size, kind);
    return;
  }
  uint8_t* record = hold.bytes + hold.used;
  record[0] = kind;
  record[1] = uint8_t(size);
  record[2] = uint8_t(size >> 8);
  memcpy(record + HOLD_RECORD_HEAD, bytes, size);
  hold.used += HOLD_RECORD_HEAD + uint32_t(size);
}

void con_hold() {
  if (hold.on) return;
  hold.on = true;
  hold.used = hold.released = 0;
}

uint32_t con_held() { return hold.used; }

void con_release(uint32_t mark) {
  if (!hold.on) return;
  hold_send(mark < hold.used ? mark : hold.used);
  hold.direct = true;
}

void con_release_all() {
  if (!hold.on) return;
  hold_send(hold.used);
  hold.on = hold.direct = false;
  hold.used = hold.released = 0;
}

// The engine's own text, code page 437, then the space behind every text.
static void con_own_text(const char* text) {
  con_write(text, ULONG(strlen(text)));
  con_write(" ", 1);
}

void con_text(const char* text) {
  con_write(text, ULONG(strlen(text)), PACKAGE_TEXT);
  con_write(" ", 1);
}

void con_note(const char* text) {
  con_write(text, ULONG(strlen(text)), TERMINAL_NOTE);
  con_write(" ", 1, TERMINAL_NOTE);
}

void con_reason(int reason) {
  if (reason == 0) return;
  con_write("(", 1, TERMINAL_NOTE);
  const char* text = DosReasonText(reason);
  con_write(text, ULONG(strlen(text)), TERMINAL_NOTE);
  con_write(") ", 2, TERMINAL_NOTE);
}

void con_message(int16_t index) {
  if (index >= 0 && index < MESSAGE_COUNT) con_own_text(message_table.text[index]);
}

void con_number(uint16_t count) {
  char digits[8];
  for (int i = 7; i >= 0; i--) {
    digits[i] = char('0' + count % 10);
    count = uint16_t(count / 10);
  }
  con_write(digits, 8);
}

void con_newline() { con_own_text("\r\n"); }

void con_flush() { DosResetBuffer(HF_STDERR); }
