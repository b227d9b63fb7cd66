// Builds the installation, the expected result and the update of the huge-file
// benchmark (bench/huge_files.sh): files of more than 2 GiB and up to
// 4 GiB - 1, kept cheap as sparse files that hold a few marked regions and
// zeros elsewhere.
//
//   make_huge_package ENGINE DIR
//
// writes DIR/old (the installation), DIR/expected (what the update makes of
// it) and DIR/UPDATE (the engine with the package appended). The package:
//   1. BIG1.DAT, 4 GiB - 1 bytes, patched in place: regions replaced across
//      the 2 GiB mark, behind 3 GiB and at the very end, a skip and an
//      insert of the same length near 4 GiB;
//   2. ADDED.BIN, added, sized so that the package stream is exactly
//      4 GiB - 1 bytes long, the largest stream position the format has;
//   3. BIG2.DAT, 2 GiB + 1000 bytes, patched with its bytes shifted: 100
//      bytes cut at the start, 5000 inserted behind 2 GiB. Its patch commands
//      are read at stream positions just below 4 GiB.
// The checksums are computed from the regions: a run of k zero bytes turns a
// checksum h into h * 17^k (mod 65536), so no file is read to compute them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "builder/writer/update_file.h"
#include "package/patch.h"
#include "package/records.h"
#include "package/writer.h"

namespace {

constexpr uint64_t GiB = uint64_t(1) << 30;
constexpr uint64_t MAX_SIZE = 0xFFFFFFFFu;  // 4 GiB - 1

// A file's content: marked regions of pseudo-random bytes, zeros between.
struct Region {
  uint64_t offset;
  std::vector<uint8_t> bytes;
};
struct Content {
  uint64_t size;
  std::vector<Region> regions;  // sorted, not overlapping

  // The bytes from offset on, n of them.
  void read(uint64_t offset, uint8_t* out, size_t n) const {
    std::memset(out, 0, n);
    for (const Region& r : regions) {
      uint64_t a = std::max(offset, r.offset), b = std::min(offset + n, r.offset + r.bytes.size());
      if (a < b) std::memcpy(out + (a - offset), r.bytes.data() + (a - r.offset), b - a);
    }
  }
};

std::vector<uint8_t> marker(uint32_t seed, size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x | 1);  // never zero, so a region is told from the zeros
  }
  return v;
}

uint16_t pow17(uint64_t k) {
  uint32_t result = 1, base = 17;
  for (; k; k >>= 1) {
    if (k & 1) result = (result * base) & 0xFFFF;
    base = (base * base) & 0xFFFF;
  }
  return uint16_t(result);
}

uint16_t checksum(const Content& c) {
  uint32_t h = 0;
  uint64_t at = 0;
  for (const Region& r : c.regions) {
    h = (h * pow17(r.offset - at)) & 0xFFFF;
    for (uint8_t b : r.bytes) h = (h * 17 + b) & 0xFFFF;
    at = r.offset + r.bytes.size();
  }
  return uint16_t((h * pow17(c.size - at)) & 0xFFFF);
}

// Writes the content as a sparse file.
void write_sparse(const std::string& path, const Content& c) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && ftruncate(fd, off_t(c.size)) == 0;
  for (const Region& r : c.regions)
    ok = ok && pwrite(fd, r.bytes.data(), r.bytes.size(), off_t(r.offset)) == ssize_t(r.bytes.size());
  if (fd < 0 || close(fd) != 0 || !ok) {
    fprintf(stderr, "make_huge_package: cannot write %s\n", path.c_str());
    exit(1);
  }
}

// One edit of an old file: at old offset `at`, skip `cut` old bytes and put
// `put` in their place (same length: a replace; otherwise skip and insert).
struct Edit {
  uint64_t at;
  uint64_t cut;
  std::vector<uint8_t> put;
};

// The patch command stream and the new content of a file edited in order.
std::vector<uint8_t> make_patch(const Content& old, const std::vector<Edit>& edits, Content* now) {
  std::vector<uint8_t> out;
  PatchWriter w(&out);
  now->regions.clear();
  uint64_t oldPos = 0, newPos = 0;
  auto copy_to = [&](uint64_t end) {
    // The old regions in [oldPos, end) move to the new offset.
    for (const Region& r : old.regions) {
      uint64_t a = std::max(oldPos, r.offset), b = std::min(end, r.offset + r.bytes.size());
      if (a < b)
        now->regions.push_back({newPos + (a - oldPos), std::vector<uint8_t>(r.bytes.begin() + long(a - r.offset),
                                                                            r.bytes.begin() + long(b - r.offset))});
    }
    w.copy(end - oldPos);
    newPos += end - oldPos;
    oldPos = end;
  };
  for (const Edit& e : edits) {
    copy_to(e.at);
    if (e.cut == e.put.size()) {
      w.replace(e.put.data(), e.put.size());
    } else {
      w.skip(e.cut);
      w.insert(e.put.data(), e.put.size());
    }
    now->regions.push_back({newPos, e.put});
    oldPos += e.cut;
    newPos += e.put.size();
  }
  copy_to(old.size);
  w.finish();
  now->size = newPos;
  // Neighbouring regions may touch; the reader handles any order of regions
  // that do not overlap.
  return out;
}

EntryRecord update_record(const char* name, const Content& old, const Content& now) {
  EntryRecord e = entry_record_make(ENT_UPDATE, name, "", name);
  e.oldChecksum = checksum(old);
  e.newChecksum = checksum(now);
  e.oldSize = uint32_t(old.size);
  e.newSize = uint32_t(now.size);
  e.fileTime = 0x6000;
  e.fileDate = 0x5A21;
  return e;
}

void put_record(UpdateFileWriter& w, const EntryRecord& e) {
  uint8_t b[ENTRY_RECORD_SIZE];
  entry_record_format(e, b);
  w.write(b, sizeof b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: make_huge_package ENGINE DIR\n");
    return 2;
  }
  std::string engine = argv[1], dir = argv[2];
  for (const char* sub : {"", "/old", "/expected"}) mkdir((dir + sub).c_str(), 0777);

  Content big1{MAX_SIZE,
               {{0, marker(1, 4096)},
                {GiB - 3, marker(2, 4096)},
                {2 * GiB - 2048, marker(3, 8192)},
                {3 * GiB + 17, marker(4, 4096)},
                {MAX_SIZE - 4096, marker(5, 4096)}}};
  Content big2{2 * GiB + 1000, {{0, marker(6, 4096)}, {2 * GiB - 100, marker(7, 1100)}}};
  Content big1New, big2New;
  std::vector<uint8_t> patch1 = make_patch(
      big1,
      {{2 * GiB - 500, 1000, marker(11, 1000)},
       {3 * GiB + 1000, 3000, marker(12, 3000)},
       {MAX_SIZE - 10000, 50, marker(13, 50)},
       {MAX_SIZE - 100, 100, marker(14, 100)}},
      &big1New);
  std::vector<uint8_t> patch2 =
      make_patch(big2, {{0, 100, {}}, {2 * GiB + 10, 0, marker(15, 5000)}}, &big2New);

  // The add fills the stream up to 4 GiB - 1.
  uint64_t fixed = PACKAGE_HEADER_SIZE + 3 * ENTRY_RECORD_SIZE + patch1.size() + patch2.size();
  Content added{MAX_SIZE - fixed, {}};
  added.regions = {{0, marker(21, 4096)}, {2 * GiB - 7, marker(22, 4096)}};
  added.regions.push_back({added.size - 4096, marker(23, 4096)});

  write_sparse(dir + "/old/BIG1.DAT", big1);
  write_sparse(dir + "/old/BIG2.DAT", big2);
  write_sparse(dir + "/expected/BIG1.DAT", big1New);
  write_sparse(dir + "/expected/BIG2.DAT", big2New);
  write_sparse(dir + "/expected/ADDED.BIN", added);

  UpdateFileWriter w;
  std::string error;
  if (!w.open(engine, dir + "/UPDATE", 1, &error)) {
    fprintf(stderr, "make_huge_package: %s\n", error.c_str());
    return 1;
  }
  PackageHeader h = package_header_make(3, 0, "", nullptr);
  uint8_t hb[PACKAGE_HEADER_SIZE];
  package_header_format(h, hb);
  w.write(hb, sizeof hb);

  EntryRecord e1 = update_record("BIG1.DAT", big1, big1New);
  e1.entryEnd = uint32_t(w.position() + ENTRY_RECORD_SIZE + patch1.size());
  put_record(w, e1);
  w.write(patch1.data(), patch1.size());

  EntryRecord ea = entry_record_make(ENT_ADD, "", "", "ADDED.BIN");
  ea.newSize = uint32_t(added.size);
  ea.newChecksum = checksum(added);
  ea.fileTime = 0x6000;
  ea.fileDate = 0x5A21;
  ea.entryEnd = uint32_t(w.position() + ENTRY_RECORD_SIZE + added.size);
  put_record(w, ea);
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t at = 0; at < added.size; at += chunk.size()) {
    size_t n = size_t(std::min<uint64_t>(chunk.size(), added.size - at));
    added.read(at, chunk.data(), n);
    w.write(chunk.data(), n);
  }

  EntryRecord e2 = update_record("BIG2.DAT", big2, big2New);
  e2.entryEnd = uint32_t(w.position() + ENTRY_RECORD_SIZE + patch2.size());
  put_record(w, e2);
  w.write(patch2.data(), patch2.size());

  uint64_t n = w.position();
  if (!w.finish(&error)) {
    fprintf(stderr, "make_huge_package: %s\n", error.c_str());
    return 1;
  }
  printf("package stream N = %llu bytes (4 GiB - 1 = %llu); patches %zu and %zu bytes\n",
         (unsigned long long)n, (unsigned long long)MAX_SIZE, patch1.size(), patch2.size());
  printf("BIG1.DAT %llu -> %llu bytes, BIG2.DAT %llu -> %llu bytes, ADDED.BIN %llu bytes\n",
         (unsigned long long)big1.size, (unsigned long long)big1New.size,
         (unsigned long long)big2.size, (unsigned long long)big2New.size,
         (unsigned long long)added.size);
  return n == MAX_SIZE ? 0 : 1;
}
