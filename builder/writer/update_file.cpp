// The self-applying file, written as its package stream is produced.
#include "builder/writer/update_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "builder/io/files.h"
#include "lh5/encoder.h"
#include "package/container.h"
#include "package/extension.h"
#include "package/image.h"

// Builds the output in one pass over a single descriptor. open() copies the engine and leaves
// zeroed room behind it, write() feeds an encoder whose sink appends the compressed bytes, and
// finish() appends the trailer and then goes back to fill the room. The calls must come in that
// order, since the encoder exists only once open() has succeeded. They share State, where an fd of
// -1 means there is no unfinished file to remove.
static std::string os_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Whether the engine copied into fd (size bytes) ends where its ELF image
// ends: the engine finds the digest block at its image end, by the rule it
// reads the gap with, so a package put behind it would have no gap.
static bool engine_ends_with_image(int fd, uint64_t size) {
  PackageGapFound found;
  return package_gap_read(size, size, builder::pread_at(fd), &found) == GAP_NONE;
}

bool package_digest(int fd, uint64_t headerOffset, const uint8_t* blockHead, uint8_t* digest) {
  struct stat st;
  // A smaller offset would wrap around in the unsigned subtraction below.
  if (fstat(fd, &st) != 0 || headerOffset < DIGEST_BLOCK_SIZE) return false;
  constexpr uint32_t BUFFER_SIZE = 1 << 20;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[BUFFER_SIZE]);
  return package_digest_compute(uint64_t(st.st_size), headerOffset - DIGEST_BLOCK_SIZE, blockHead, builder::pread_at(fd),
                                buf.get(), BUFFER_SIZE, digest);
}

// Writes the digest block in front of the StreamHeader at headerOffset.
static bool write_digest_block(int fd, uint64_t headerOffset) {
  uint8_t block[DIGEST_BLOCK_SIZE];
  digest_block_fields(block);
  // The digest covers the block's own leading bytes, so these are filled in first; the result
  // lands directly behind them.
  if (!package_digest(fd, headerOffset, block, block + DIGEST_BLOCK_COVERED)) return false;
  return ::pwrite(fd, block, sizeof block, off_t(headerOffset - DIGEST_BLOCK_SIZE)) ==
         ssize_t(sizeof block);
}

struct UpdateFileWriter::State {
  int fd = -1;
  std::string outPath;
  // Counts the engine bytes while they are copied, then stays at the StreamHeader's start.
  uint64_t headerOffset = 0;
  bool digestBlock = false;  // the extended form: finish() writes the package digest
  uint64_t streamBytes = 0;
  // The encoder's sink returns nothing, so a failed write is remembered here until finish()
  // reports it.
  bool ioFailed = false;
  std::unique_ptr<Lh5Encoder> encoder;
};

UpdateFileWriter::UpdateFileWriter() : state(new State) {}
UpdateFileWriter::~UpdateFileWriter() {
  abandon();
  delete state;
}

void UpdateFileWriter::abandon() {
  // After a successful finish() fd is -1, so the destructor's call leaves the finished file alone.
  if (state->fd >= 0) {
    ::close(state->fd);
    state->fd = -1;
    ::unlink(state->outPath.c_str());
  }
}

bool UpdateFileWriter::open(const std::string& enginePath, const std::string& outPath, int level,
                            std::string* error, builder::PackageForm form, unsigned threads) {
  int in = ::open(enginePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = os_error("cannot read the engine", enginePath);
    return false;
  }
  state->outPath = outPath;
  // Opened for reading too, because the image check and the digest read the copy back.
  state->fd = ::open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (state->fd < 0) {
    *error = os_error("cannot create", outPath);
    ::close(in);
    return false;
  }
  uint8_t buf[65536];
  for (;;) {
    // The offset doubles as the read position: with full reads, a 100000-byte engine moves it to
    // 65536, then to 100000, where a read of 0 ends the loop.
    ssize_t r = builder::read_at(in, state->headerOffset, buf, sizeof buf);
    if (r < 0) {
      *error = os_error("cannot read the engine", enginePath);
      ::close(in);
      abandon();
      return false;
    }
    if (r == 0) break;
    if (!builder::write_all(state->fd, buf, size_t(r))) {
      *error = os_error("cannot write", outPath);
      ::close(in);
      abandon();
      return false;
    }
    state->headerOffset += uint64_t(r);
  }
  ::close(in);
  const bool digestBlock = form == builder::PackageForm::Extended;
  state->digestBlock = digestBlock;
  // Must run before the room is written, while the file holds the engine alone.
  if (digestBlock && !engine_ends_with_image(state->fd, state->headerOffset)) {
    *error = enginePath + ": the engine file does not end where its ELF image ends, so the "
             "package digest could not be found";
    abandon();
    return false;
  }
  // Room for the digest block (written by finish) and the StreamHeader.
  uint8_t room[DIGEST_BLOCK_SIZE + STREAM_HEADER_SIZE] = {};
  size_t roomSize = digestBlock ? sizeof room : STREAM_HEADER_SIZE;
  // The digest block takes the place right behind the engine, so the StreamHeader moves up by its
  // size.
  if (digestBlock) state->headerOffset += DIGEST_BLOCK_SIZE;
  if (!builder::write_all(state->fd, room, roomSize)) {
    *error = os_error("cannot write", outPath);
    abandon();
    return false;
  }
  State* s = state;
  state->encoder = std::make_unique<Lh5Encoder>(
      [s](const uint8_t* p, size_t n) {
        // After one failure the rest is dropped, so nothing lands behind a gap.
        if (!s->ioFailed && !builder::write_all(s->fd, p, n)) s->ioFailed = true;
      },
      level, std::clamp(threads, 1u, ENCODER_THREADS_MAX));
  return true;
}

void UpdateFileWriter::write(const uint8_t* data, size_t size) {
  state->encoder->write(data, size);
  state->streamBytes += size;
}

uint64_t UpdateFileWriter::position() const { return state->streamBytes; }

bool UpdateFileWriter::finish(std::string* error) {
  state->encoder->finish();
  uint64_t t = state->encoder->output_size();
  // Both sizes go into 32-bit fields: 0xFFFFFFFF still fits, while 0x100000000 would be cut to 0.
  if (t > 0xFFFFFFFFu || state->streamBytes > 0xFFFFFFFFu) {
    *error = "the package is larger than 4 GiB - 1, which the format cannot carry";
    abandon();
    return false;
  }
  uint8_t header[STREAM_HEADER_SIZE], trailer[PACKAGE_TRAILER_SIZE];
  stream_header_format({uint32_t(t), uint32_t(state->streamBytes)}, header);
  put_le32(trailer, uint32_t(t));
  // The order matters: the trailer is appended at the file position, pwrite fills the header
  // without moving it, and the digest comes after both because it covers them. The first failure
  // skips the remaining steps.
  bool ok = !state->ioFailed && builder::write_all(state->fd, trailer, sizeof trailer) &&
            ::pwrite(state->fd, header, sizeof header, off_t(state->headerOffset)) == ssize_t(sizeof header) &&
            (!state->digestBlock || write_digest_block(state->fd, state->headerOffset)) &&
            ::fsync(state->fd) == 0 && ::fchmod(state->fd, 0755) == 0;
  if (!ok) {
    *error = os_error("cannot write", state->outPath);
    abandon();
    return false;
  }
  ::close(state->fd);
  state->fd = -1;
  return true;
}
