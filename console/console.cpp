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

static void con_write(const void* bytes, ULONG size) {
  ULONG written;
  DosWrite(HF_STDERR, bytes, size, &written);
}

// The engine's own text, code page 437, then the space behind every text.
static void con_own_text(const char* text) {
  con_write(text, ULONG(strlen(text)));
  con_write(" ", 1);
}

void con_text(const char* text) {
  ULONG written;
  DosWriteText(HF_STDERR, text, ULONG(strlen(text)), &written);
  con_write(" ", 1);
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
