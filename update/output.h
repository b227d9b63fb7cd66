// The OutputWriter through which every file an entry writes is produced.
#pragma once

#include <stdint.h>

#include "digest/sha256.h"
#include "package/records.h"
#include "platform/os2.h"

// Files are read and written through buffers of this size: large enough that
// the system calls cost little next to the copying (4 KiB buffers made a
// 200 MB update 1.6 times slower).
constexpr uint32_t OUTPUT_BUFFER_SIZE = 65536;

// Sequential buffered writing of the temporary output file. A full buffer is
// written when the next byte arrives, and out_commit writes the rest, so an
// output of exactly one buffer goes to the disk in one write.
struct OutputWriter {
  HFILE handle;
  uint8_t buffer[OUTPUT_BUFFER_SIZE];
  uint32_t bufPos;   // bytes in buffer
  uint32_t written;  // bytes handed to the writer since the reset
  bool failed;       // a write did not take all its bytes
};
extern OutputWriter output_writer;

void out_reset(HFILE handle);
// Room for up to count bytes at the end of the buffer (at least one byte),
// which the caller fills at once; writes the full buffer first.
uint32_t out_reserve(uint32_t count, uint8_t** room);
void out_put_bytes(const uint8_t* data, uint32_t count);
// Writes what is left in the buffer.
void out_flush();

// The SHA-256 of the bytes an entry writes, kept beside its checksum when the
// entry has an EXT_FILE_INFO.
extern Sha256State output_digest;
// Folds n output bytes into the checksum h and, when a digest is kept, into
// output_digest.
void output_fold(uint16_t* h, const uint8_t* data, uint32_t n);
// Whether the output's digest is the entry's new digest (true when the entry
// has none).
bool output_digest_matches();
inline bool out_failed() { return output_writer.failed; }

// Gives the open output file the entry's last-write date and time.
void set_write_time(const EntryRecord& entry);
