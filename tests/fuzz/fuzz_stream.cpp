// Fuzz targets: the DecompressedStream on arbitrary compressed input
// (fuzz_stream), and our encoder and the decoder in a round trip
// (fuzz_round_trip). See fuzz_targets.h for the input forms.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "lh5/encoder.h"
#include "lh5/stream.h"
#include "package/records.h"

namespace hardening {

namespace {

// Reads of a fuzzed stream stop here, so a full 32-bit N costs no more than
// a small one.
constexpr uint32_t READ_LIMIT = 1u << 18;
// Round trips take data up to this size: four chunks, and the encoder's
// deeper searches stay fast enough to fuzz.
constexpr size_t ROUND_TRIP_LIMIT = 32768;
constexpr size_t INPUT_HEAD = 9;

struct Rng {
  uint64_t x;
  uint32_t next() {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(x >> 33);
  }
};

// What one pass of reads saw: every byte delivered and, after every
// operation, the position and the failed state.
struct Trace {
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> steps;
  std::string problem;
  void step() { steps.push_back(uint64_t(stream_position()) << 1 | (stream_failed() ? 1 : 0)); }
  void fail(const std::string& what) {
    if (problem.empty()) problem = what + " at position " + std::to_string(stream_position());
  }
};

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != 0) return false;
  return true;
}

// A fixed sequence of reads and skips, drawn from seed, over the open stream,
// with the position rules checked after each.
Trace read_stream(uint32_t seed, bool readToEnd) {
  Trace t;
  Rng rng{seed};
  const uint32_t n = stream_size();
  for (int op = 0; op < 200 && stream_position() < n && stream_position() < READ_LIMIT; op++) {
    const uint32_t pos = stream_position();
    const bool failedBefore = stream_failed();
    if (failedBefore != (stream_fault() != STREAM_OK)) t.fail("failed state and fault disagree");
    uint32_t choice = readToEnd ? 1 : rng.next() % 8;
    if (choice == 0) {
      uint8_t b = stream_get_byte();
      t.bytes.push_back(b);
      if (stream_position() != pos + 1) t.fail("stream_get_byte moved the position wrongly");
      if (stream_failed() && b != 0) t.fail("a failed stream delivered a byte other than 0");
    } else if (choice <= 4) {
      uint32_t count = readToEnd ? n - pos : rng.next() % (choice == 4 ? 40000 : 300);
      if (count > n - pos) count = n - pos;
      if (count > READ_LIMIT - pos) count = READ_LIMIT - pos;
      size_t at = t.bytes.size();
      t.bytes.resize(at + count);
      stream_read(t.bytes.data() + at, count);
      if (stream_position() != pos + count) t.fail("stream_read moved the position wrongly");
      if (failedBefore && !all_zero(t.bytes.data() + at, count))
        t.fail("a failed stream delivered bytes other than 0");
    } else {
      // Forward mostly; now and then exactly the position, behind it, or
      // beyond N.
      uint32_t r = rng.next() % 16;
      uint32_t offset = r == 0   ? pos
                        : r == 1 ? (pos > 0 ? pos - 1 - rng.next() % pos : 0)
                        : r == 2 ? n + 1 + rng.next() % 1000
                                 : pos + rng.next() % 20000;
      if (offset > READ_LIMIT && r != 2) offset = READ_LIMIT;
      if (r == 2 && n > READ_LIMIT) offset = pos;  // a skip beyond N would decode up to it
      stream_skip_to(offset);
      uint32_t want = pos;
      if (failedBefore) {
        want = offset > pos ? offset : pos;
      } else if (offset < pos) {
        want = pos;
      } else {
        want = offset;
      }
      if (stream_position() != want) t.fail("stream_skip_to moved the position wrongly");
      if (!failedBefore && offset != pos && (offset < pos || offset > n) && !stream_failed())
        t.fail("a skip backwards or beyond N did not fail the stream");
      if (!failedBefore && offset == pos && stream_failed()) t.fail("a skip to the position failed the stream");
    }
    if (failedBefore && !stream_failed()) t.fail("a failed stream came back");
    t.step();
  }
  if (stream_position() == n && !stream_failed()) {
    // Asking for a byte at N fails the stream and delivers 0.
    uint8_t b = stream_get_byte();
    if (b != 0 || !stream_failed() || stream_fault() != STREAM_PAST_END)
      t.fail("a byte at N did not fail the stream");
    t.step();
  }
  return t;
}

// A temporary file that holds header, compressed bytes and a 4-byte marker
// behind them, which the stream must never read.
struct StreamFile {
  std::string path;
  int fd = -1;
  StreamFile(const uint8_t* header, const uint8_t* compressed, size_t size) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/parvane-fuzz-stream-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    fd = mkstemp(buf.data());
    if (fd < 0) abort();
    path = buf.data();
    std::vector<uint8_t> all(header, header + STREAM_HEADER_SIZE);
    all.insert(all.end(), compressed, compressed + size);
    all.insert(all.end(), {0xEE, 0xEE, 0xEE, 0xEE});
    if (pwrite(fd, all.data(), all.size(), 0) != ssize_t(all.size())) abort();
    lseek(fd, 0, SEEK_SET);
  }
  ~StreamFile() {
    close(fd);
    unlink(path.c_str());
  }
  off_t offset() const { return lseek(fd, 0, SEEK_CUR); }
};

std::string compare(const Trace& a, const Trace& b) {
  if (!a.problem.empty()) return "memory open: " + a.problem;
  if (!b.problem.empty()) return "file open: " + b.problem;
  if (a.steps != b.steps) return "memory and file opens disagree on positions or failure";
  if (a.bytes != b.bytes) return "memory and file opens delivered different bytes";
  return "";
}

// Opens the stream both ways where the block fits one memory open, reads it
// with the same sequence, and compares.
std::string check_both(const uint8_t* header, const uint8_t* compressed, size_t size,
                       uint32_t seed, bool readToEnd, Trace* fileTrace) {
  const uint32_t t = get_le32(header);
  // A file that ends before T fails at a refill, a block that does at the
  // memory open: the two are compared only over whole data.
  StreamFile file(header, compressed, size);
  stream_open_file(HFILE(file.fd));
  *fileTrace = read_stream(seed, readToEnd);
  if (file.offset() > off_t(STREAM_HEADER_SIZE) + off_t(t))
    return "the file open read behind the T compressed bytes";
  if (size > STREAM_CHUNK_SIZE || t != size) return fileTrace->problem;
  std::vector<uint8_t> block(header, header + STREAM_HEADER_SIZE);
  block.insert(block.end(), compressed, compressed + size);
  stream_open_memory(block.data(), uint32_t(block.size()));
  Trace memoryTrace = read_stream(seed, readToEnd);
  return compare(memoryTrace, *fileTrace);
}

}  // namespace

std::string fuzz_round_trip_one(const uint8_t* data, size_t size) {
  if (size < INPUT_HEAD || size - INPUT_HEAD > ROUND_TRIP_LIMIT) return "";
  const uint8_t* plain = data + INPUT_HEAD;
  size_t plainSize = size - INPUT_HEAD;
  int level = 1 + data[1] % LH5_LEVEL_MAX;
  std::vector<uint8_t> packed = lh5_compress(plain, plainSize, level);
  uint8_t header[STREAM_HEADER_SIZE];
  put_le32(header, uint32_t(packed.size()));
  put_le32(header + 4, uint32_t(plainSize));
  Trace trace;
  std::string problem = check_both(header, packed.data(), packed.size(), get_le32(data + 5),
                                   (data[0] & 2) == 0, &trace);
  if (!problem.empty()) return "round trip at level " + std::to_string(level) + ": " + problem;
  if (stream_fault() != STREAM_OK && stream_fault() != STREAM_PAST_END)
    return "round trip at level " + std::to_string(level) + ": our own stream failed with fault " +
           std::to_string(int(stream_fault()));
  if ((data[0] & 2) == 0 &&
      (trace.bytes.size() != plainSize ||
       (plainSize > 0 && std::memcmp(trace.bytes.data(), plain, plainSize) != 0)))
    return "round trip at level " + std::to_string(level) + ": decoded bytes differ from the input";
  return "";
}

std::string fuzz_stream_one(const uint8_t* data, size_t size) {
  if (size < INPUT_HEAD) return "";
  const uint8_t* compressed = data + INPUT_HEAD;
  size_t t = size - INPUT_HEAD;
  uint32_t n = get_le32(data + 1);
  if (!(data[0] & 4)) n &= READ_LIMIT - 1;
  uint32_t claimed = uint32_t(t);
  if (data[0] & 2) claimed += 1 + data[1];  // the file ends before T
  uint8_t header[STREAM_HEADER_SIZE];
  put_le32(header, claimed);
  put_le32(header + 4, n);
  Trace trace;
  return check_both(header, compressed, t, get_le32(data + 5), false, &trace);
}

}  // namespace hardening
