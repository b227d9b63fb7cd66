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
// written when the next byte arrives, and out_finish writes the rest, so an
// output of exactly one buffer goes to the disk in one write. With a digest
// to keep, each full buffer is digested on the helper thread while the other
// buffer fills.
struct OutputWriter {
  HFILE handle;
  uint8_t buffers[2][OUTPUT_BUFFER_SIZE];
  uint8_t* buffer;   // the one being filled
  uint32_t bufPos;   // bytes in buffer
  uint64_t written;  // bytes handed to the writer since the reset
  bool failed;       // a write did not take all its bytes
  bool digesting;    // the written buffers go into output_digest
  bool sparse;       // whole blocks of zeros are left as holes (EXT_SPARSE)
};
// The blocks a sparse file's holes are made of: whole blocks of zeros, at
// multiples of this size in the file, are skipped rather than written. The
// page size and the block of common file systems; a buffer holds whole
// blocks, so every buffer starts at a block.
constexpr uint32_t SPARSE_BLOCK = 4096;
static_assert(OUTPUT_BUFFER_SIZE % SPARSE_BLOCK == 0);
extern OutputWriter output_writer;

void out_reset(HFILE handle);
// Room for up to count bytes at the end of the buffer (at least one byte),
// which the caller fills at once; writes the full buffer first.
uint32_t out_reserve(uint32_t count, uint8_t** room);
void out_put_bytes(const uint8_t* data, uint32_t count);
// Writes what is left in the buffer: the file's last bytes.
void out_flush();

// The SHA-256 of the bytes an entry writes, kept beside its checksum when the
// entry has an EXT_FILE_INFO: every byte folded is a byte of the buffer, in
// the same order, so the digest is taken of the buffers as they are written.
extern Sha256State output_digest;
// Folds n output bytes into the checksum h.
void output_fold(uint16_t* h, const uint8_t* data, uint32_t n);
// Adds size bytes at data to state on the helper thread, once its job before
// is done; the caller leaves the three alone until DosWaitHelper returns.
void digest_beside(Sha256State* state, const uint8_t* data, uint32_t size);
// Whether the output's digest is the entry's new digest (true when the entry
// has none). It ends the digest: called once the whole output is in.
bool output_digest_matches();
inline bool out_failed() { return output_writer.failed; }

// Gives the open output file the entry's last-write date and time.
void set_write_time(const EntryRecord& entry);
