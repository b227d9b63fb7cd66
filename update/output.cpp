// The OutputWriter: every file an entry writes is produced through it.
#include "update/output.h"
#include "update/update.h"

#include <string.h>

OutputWriter output_writer;
Sha256State output_digest;
const ExtensionData* entry_file_info;
bool entry_sized;

void output_fold(uint16_t* h, const uint8_t* data, uint32_t n) { *h = checksum_block(*h, data, n); }

namespace {

// The bytes the helper thread digests.
struct DigestBlock {
  Sha256State* state;
  const uint8_t* data;
  uint32_t size;
};
DigestBlock digestBlock;

void digest_block(void* arg) {
  const DigestBlock& b = *static_cast<const DigestBlock*>(arg);
  sha256_update(b.state, b.data, b.size);
}

}  // namespace

void digest_beside(Sha256State* state, const uint8_t* data, uint32_t size) {
  DosWaitHelper();
  digestBlock = DigestBlock{state, data, size};
  DosRunHelper(digest_block, &digestBlock);
}

bool output_digest_matches() {
  if (!entry_file_info) return true;
  OutputWriter& w = output_writer;
  DosWaitHelper();
  if (w.digesting) sha256_update(&output_digest, w.buffer, w.bufPos);
  w.digesting = false;
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_final(&output_digest, digest);
  return sha256_equal(digest, entry_file_info->newDigest);
}

void out_reset(HFILE handle) {
  // The helper may still digest a buffer of the output before.
  DosWaitHelper();
  output_writer.handle = handle;
  output_writer.buffer = output_writer.buffers[0];
  output_writer.bufPos = 0;
  output_writer.written = 0;
  output_writer.failed = false;
  output_writer.digesting = entry_file_info != nullptr;
  output_writer.sparse = entry_file_info != nullptr && (entry_file_info->flags & EXT_SPARSE) != 0;
  sha256_init(&output_digest);
}

static bool write_bytes(const uint8_t* data, uint32_t n) {
  ULONG done = 0;
  return DosWrite(output_writer.handle, data, n, &done) == NO_ERROR && done == n;
}

static bool zero_block(const uint8_t* p) {
  for (uint32_t i = 0; i < SPARSE_BLOCK; i++)
    if (p[i] != 0) return false;
  return true;
}

// Writes a buffer of a sparse file: each run of blocks with data in one
// write, each run of whole blocks of zeros skipped, which leaves a hole in
// the new file (the temporary file is new, so nothing stands there). A
// partial block, and the last block of the file (last: the buffer is the
// file's last), are always written, so the file has its size.
static bool write_sparse(const uint8_t* data, uint32_t n, bool last) {
  const uint32_t end = last && n >= SPARSE_BLOCK ? n - SPARSE_BLOCK : n;
  uint32_t at = 0;
  while (at < n) {
    uint32_t stop = at;
    const bool hole = at < end && n - at >= SPARSE_BLOCK && zero_block(data + at);
    while (stop < n && (stop < end && n - stop >= SPARSE_BLOCK && zero_block(data + stop)) == hole)
      stop += n - stop < SPARSE_BLOCK ? n - stop : SPARSE_BLOCK;
    ULONG position;
    if (hole ? DosSetFilePtr(output_writer.handle, LONG(stop - at), FILE_CURRENT, &position) != NO_ERROR
             : !write_bytes(data + at, stop - at))
      return false;
    at = stop;
  }
  return true;
}

static void out_write_buffer(bool last = false) {
  OutputWriter& w = output_writer;
  if (w.bufPos == 0 && !w.failed) return;
  if (w.digesting && w.bufPos > 0) {
    // The buffer is digested while it is written and the other one fills;
    // the helper is done with the other one before it is handed this one.
    digest_beside(&output_digest, w.buffer, w.bufPos);
  }
  if (!w.failed) w.failed = w.sparse ? !write_sparse(w.buffer, w.bufPos, last) : !write_bytes(w.buffer, w.bufPos);
  w.bufPos = 0;
  if (w.digesting) w.buffer = w.buffer == w.buffers[0] ? w.buffers[1] : w.buffers[0];
}

uint32_t out_reserve(uint32_t count, uint8_t** room) {
  OutputWriter& w = output_writer;
  if (w.bufPos == OUTPUT_BUFFER_SIZE) out_write_buffer();
  uint32_t n = OUTPUT_BUFFER_SIZE - w.bufPos;
  if (n > count) n = count;
  *room = w.buffer + w.bufPos;
  w.bufPos += n;
  w.written += n;
  return n;
}

void out_put_bytes(const uint8_t* data, uint32_t count) {
  while (count > 0) {
    uint8_t* room;
    uint32_t n = out_reserve(count, &room);
    memcpy(room, data, n);
    data += n;
    count -= n;
  }
}

void out_flush() { out_write_buffer(true); }

void set_write_time(const EntryRecord& entry) {
  FILESTATUS3 status;
  if (DosQueryFileInfo(output_writer.handle, FIL_STANDARD, &status, sizeof status) != NO_ERROR)
    return;
  status.fdateLastWrite = entry.fileDate;
  status.ftimeLastWrite = entry.fileTime;
  DosSetFileInfo(output_writer.handle, FIL_STANDARD, &status, sizeof status);
}
