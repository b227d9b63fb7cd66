// Writes the seed corpora of the fuzz targets into a directory:
//   OUT/stream/            inputs of fuzz_stream: each seed package stream compressed
//   OUT/round_trip/        inputs of fuzz_round_trip: the seed files
//   OUT/package/           inputs of fuzz_package: the package part of each seed
//   OUT/package_stream/    inputs of fuzz_package_stream and fuzz_package_extended:
//                          each decompressed stream
//   OUT/inspect/           inputs of fuzz_inspect: whole update files, with and
//                          without the digest block
//   OUT/journal/           inputs of fuzz_journal: journals of temporary files
//   OUT/engine_mark/       inputs of fuzz_engine_mark: engine files
// Further arguments are self-applying files (the builder's, say); their
// package parts and streams join the corpora.
//   make_seeds --trees DIR writes the seed installation to DIR/old and what the
// sample package makes of it to DIR/new, for the builder to compare: its
// packages then patch the very files that the fuzz targets lay out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine_runner.h"
#include "lh5/stream.h"
#include "package/container.h"
#include "package/records.h"
#include "seed_tree.h"

namespace {

void write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!f) {
    fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    exit(1);
  }
}

// A fuzz_stream input: mode, N, a read seed, then the compressed bytes or the
// data of a round trip.
std::vector<uint8_t> stream_input(uint8_t mode, uint32_t n, uint32_t seed, const uint8_t* body,
                                  size_t size) {
  std::vector<uint8_t> in(9);
  in[0] = mode;
  put_le32(in.data() + 1, n);
  put_le32(in.data() + 5, seed);
  in.insert(in.end(), body, body + size);
  return in;
}

// The whole file that write_update makes of a part.
std::vector<uint8_t> whole_file(const std::string& out, const std::vector<uint8_t>& part, bool digestBlock) {
  std::string path = out + "/whole.tmp";
  if (!hardening::write_update(path, part.data(), part.size(), digestBlock)) {
    fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    exit(1);
  }
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  unlink(path.c_str());
  return file;
}

// Journals: the magic alone, and records of both kinds, naming temporary
// files and a seed file; a second byte of 1 or more gives a record the
// identity of a seed file (fuzz_journal_one).
void add_journals(const std::string& out) {
  constexpr size_t RECORD = 4 + 8 + 8 + 128 + 128;
  const std::vector<uint8_t> magic = {'P', 'V', 'J', 'R', 'N', 'L', '0', '1'};
  auto record = [&](uint8_t kind, uint8_t file, const char* name, const char* target) {
    std::vector<uint8_t> r(RECORD);
    r[0] = kind;
    r[1] = file;
    std::copy(name, name + strlen(name), r.begin() + 20);
    if (target) std::copy(target, target + strlen(target), r.begin() + 20 + 128);
    return r;
  };
  write(out + "/journal/magic", magic);
  std::vector<uint8_t> j = magic;
  for (const auto& r : {record('T', 1, "_UPDTEMP.AAA", nullptr), record('T', 2, "SUB\\_UPDTEMP.ABC", nullptr),
                        record('B', 3, "_UPDTEMP.AAB", "APP.BAK"), record('T', 0, "..\\_UPDTEMP.AAA", nullptr)})
    j.insert(j.end(), r.begin(), r.end());
  write(out + "/journal/records", j);
  j.resize(j.size() - 100);
  write(out + "/journal/cut", j);
}

void add_package(const std::string& out, const std::string& name, const std::vector<uint8_t>& part,
                 const std::vector<uint8_t>& stream) {
  write(out + "/package/" + name, part);
  write(out + "/inspect/" + name, whole_file(out, part, false));
  write(out + "/inspect/" + name + "-digest", whole_file(out, part, true));
  write(out + "/package_stream/" + name, stream);
  const uint8_t* compressed = part.data() + STREAM_HEADER_SIZE;
  size_t t = part.size() - STREAM_HEADER_SIZE - PACKAGE_TRAILER_SIZE;
  uint32_t n = uint32_t(stream.size());
  write(out + "/stream/" + name + "-read", stream_input(0, n, 1, compressed, t));
  write(out + "/stream/" + name + "-skips", stream_input(0, n, 7, compressed, t));
}

}  // namespace

void write_tree(const std::string& dir, const std::map<std::string, std::string>& tree) {
  mkdir(dir.c_str(), 0777);
  for (const auto& [path, content] : tree) {
    if (path.back() == '/')
      mkdir((dir + "/" + path).c_str(), 0777);
    else
      write(dir + "/" + path, std::vector<uint8_t>(content.begin(), content.end()));
  }
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--trees") {
    mkdir(argv[2], 0777);
    write_tree(std::string(argv[2]) + "/old", hardening::seed_tree());
    write_tree(std::string(argv[2]) + "/new", hardening::sample_result());
    return 0;
  }
  if (argc < 2) {
    fprintf(stderr, "usage: make_seeds OUT [SELF-APPLYING-FILE...]\n       make_seeds --trees DIR\n");
    return 2;
  }
  std::string out = argv[1];
  for (const char* sub : {"", "/stream", "/round_trip", "/package", "/package_stream", "/inspect", "/journal",
                          "/engine_mark"})
    mkdir((out + sub).c_str(), 0777);
  add_journals(out);
  write(out + "/engine_mark/image", std::vector<uint8_t>(hardening::IMAGE, hardening::IMAGE + hardening::IMAGE_SIZE));

  int count = 0;
  for (const auto& seed : hardening::seed_packages()) {
    add_package(out, seed.name, hardening::package_part(seed.stream, 5), seed.stream);
    count++;
  }
  int level = 0;
  for (const auto& [path, content] : hardening::seed_tree()) {
    if (content.empty()) continue;
    size_t size = content.size() < 4096 ? content.size() : 4096;
    // Byte 1 is the encoder level less one.
    std::vector<uint8_t> in = stream_input(0, uint32_t(level++ % 9), 3,
                                           reinterpret_cast<const uint8_t*>(content.data()), size);
    std::string name = hardening::normal_name(path.c_str());
    for (char& c : name)
      if (c == '/') c = '-';
    write(out + "/round_trip/" + name, in);
  }

  // Self-applying files: the package part is the tail that the trailer gives.
  for (int i = 2; i < argc; i++) {
    std::ifstream f(argv[i], std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto readAt = [&file](uint64_t offset, uint8_t* buffer, uint32_t count) {
      std::copy_n(file.begin() + ptrdiff_t(offset), count, buffer);
      return true;
    };
    PackageLocation where;
    if (package_locate(file.size(), readAt, &where) != PACKAGE_FOUND) continue;
    std::vector<uint8_t> part(file.begin() + ptrdiff_t(where.start), file.end());
    // The stream, decoded with the engine's own DecompressedStream.
    int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || lseek(fd, off_t(file.size() - part.size()), SEEK_SET) < 0) continue;
    stream_open_file(HFILE(fd));
    std::vector<uint8_t> stream(stream_size());
    stream_read(stream.data(), uint32_t(stream.size()));
    bool ok = !stream_failed();
    close(fd);
    if (!ok) continue;
    std::string name = argv[i];
    name = "file-" + name.substr(name.find_last_of('/') + 1);
    add_package(out, name, part, stream);
    // The file as it stands, and the engine in front of its package.
    write(out + "/inspect/" + name + "-whole", file);
    write(out + "/engine_mark/" + name, std::vector<uint8_t>(file.begin(), file.begin() + ptrdiff_t(where.start)));
    count++;
  }
  printf("%d packages written to %s\n", count, out.c_str());
  return 0;
}
