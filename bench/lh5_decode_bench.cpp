// Decoding speed of DecompressedStream against other decoders of the same
// data: lhasa's -lh5- decoder (in process, when liblhasa is linked), 7-Zip
// on the same member wrapped in an .lzh archive, and libdeflate-gunzip on a
// gzip -6 of the same input (both as commands, their whole run timed).
//
// lh5_decode_bench [--input FILE] [--work DIR] [--runs N] [--size MB]
//   --input  the data to compress and decode; default: built from files in
//            /usr/bin, /usr/lib and /usr/share/doc (binaries and text)
//   --work   where the input, the stream and the archives are kept and
//            reused (default /tmp/parvane_lh5_bench)
//   --runs   timed runs of each decoder; the median is shown (default 5)
//   --size   size of the built input in MB (default 64)
//   --jlha   compress with jlha even when our encoder is there
//   --only   time only our stream (for profiling)
//
// The stream is made with our encoder when the library has it, else with
// jlha. Speeds are of decompressed bytes.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lh5/stream.h"
#include "platform/os2.h"

#ifdef PARVANE_HAVE_ENCODER
#include "lh5/encoder.h"
#endif
#ifdef PARVANE_HAVE_LHASA
extern "C" {
#include <lhasa.h>
}
#endif

// The benchmark uses no resources.
const ResourceEntry platform_resources[] = {{0, 0, nullptr, 0}};
const ULONG platform_resource_count = 0;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Whether derived is missing or older than source.
bool stale(const std::string& derived, const std::string& source) {
  struct stat d, s;
  if (stat(derived.c_str(), &d) != 0) return true;
  if (stat(source.c_str(), &s) != 0) return false;
  return d.st_mtim.tv_sec < s.st_mtim.tv_sec ||
         (d.st_mtim.tv_sec == s.st_mtim.tv_sec && d.st_mtim.tv_nsec < s.st_mtim.tv_nsec);
}

// Files that hold compressed data (the changelogs in /usr/share/doc).
bool already_compressed(const std::string& name) {
  for (const char* ext : {".gz", ".xz", ".bz2", ".zst", ".lz", ".zip", ".jar", ".png", ".jpg"}) {
    size_t n = std::strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) return true;
  }
  return false;
}

// Appends regular files below dir (depth first, in directory order) until
// out holds limit bytes; each file at most perFile bytes.
void gather(const std::string& dir, size_t limit, size_t perFile, int depth, Bytes* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (out->size() >= limit) return;
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) gather(path, limit, perFile, depth - 1, out);
    } else if (S_ISREG(st.st_mode) && st.st_size > 0 && !already_compressed(name)) {
      Bytes b = read_file(path);
      size_t n = std::min({b.size(), perFile, limit - out->size()});
      out->insert(out->end(), b.begin(), b.begin() + long(n));
    }
  }
}

// Binaries and libraries and documentation text in turns of a few MB.
Bytes build_input(size_t size) {
  Bytes bin, lib, doc;
  gather("/usr/bin", size / 3, 1 << 20, 0, &bin);
  gather("/usr/lib/x86_64-linux-gnu", size / 3, 1 << 20, 0, &lib);
  gather("/usr/share/doc", size, 1 << 20, 3, &doc);
  Bytes out;
  size_t piece = 4 << 20;
  for (size_t at = 0; out.size() < size && (at < bin.size() || at < lib.size() || at < doc.size()); at += piece) {
    for (const Bytes* src : {&bin, &doc, &lib}) {
      if (at >= src->size()) continue;
      size_t n = std::min(piece, src->size() - at);
      out.insert(out.end(), src->begin() + long(at), src->begin() + long(at + n));
    }
  }
  if (out.size() > size) out.resize(size);
  return out;
}

uint16_t crc16(const Bytes& data) {
  uint16_t crc = 0;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; i++) crc = uint16_t(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

// An .lzh archive of one -lh5- member with a level-0 header.
Bytes lzh_archive(const Bytes& stream, const Bytes& original) {
  const char name[] = "data.bin";
  size_t nameLength = sizeof name - 1;
  Bytes h;
  h.push_back(0);  // header size, set below
  h.push_back(0);  // header checksum, set below
  for (char c : std::string("-lh5-")) h.push_back(uint8_t(c));
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) h.push_back(uint8_t(v >> (8 * i)));
  };
  le32(uint32_t(stream.size()));
  le32(uint32_t(original.size()));
  le32(0x5A210000);  // 2025-01-01 00:00 in DOS form
  h.push_back(0x20);  // archive attribute
  h.push_back(0);     // header level 0
  h.push_back(uint8_t(nameLength));
  h.insert(h.end(), name, name + nameLength);
  uint16_t crc = crc16(original);
  h.push_back(uint8_t(crc));
  h.push_back(uint8_t(crc >> 8));
  h[0] = uint8_t(h.size() - 2);
  uint8_t sum = 0;
  for (size_t i = 2; i < h.size(); i++) sum = uint8_t(sum + h[i]);
  h[1] = sum;
  h.insert(h.end(), stream.begin(), stream.end());
  h.push_back(0);
  return h;
}

// The raw stream of the first member of a jlha archive (header level 2).
Bytes jlha_stream(const std::string& inputPath, const std::string& work) {
  std::string archive = work + "/jlha.lzh";
  std::remove(archive.c_str());
  std::string cmd = "cd '" + work + "' && jlha a2q jlha.lzh '" + inputPath + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  Bytes a = read_file(archive);
  if (a.size() < 27 || std::memcmp(&a[2], "-lh5-", 5) != 0) return {};
  size_t headerSize = size_t(a[0]) | size_t(a[1]) << 8;
  size_t packed = size_t(a[7]) | size_t(a[8]) << 8 | size_t(a[9]) << 16 | size_t(a[10]) << 24;
  if (headerSize + packed > a.size()) return {};
  return Bytes(a.begin() + long(headerSize), a.begin() + long(headerSize + packed));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Our stream over the file (header + stream), read in 64 KB pieces.
double time_ours(const std::string& path, const Bytes& expected, bool verify, bool* ok) {
  static Bytes out(size_t(64) << 10);
  HFILE hf = 0;
  ULONG action = 0;
  if (DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
              OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr) != NO_ERROR) {
    *ok = false;
    return 0;
  }
  Clock::time_point t = Clock::now();
  stream_open_file(hf);
  uint32_t n = stream_size();
  bool same = n == expected.size();
  while (stream_position() < n) {
    uint32_t step = std::min<uint32_t>(uint32_t(out.size()), n - stream_position());
    size_t at = stream_position();
    stream_read(out.data(), step);
    if (verify && same) same = std::memcmp(out.data(), expected.data() + at, step) == 0;
  }
  double s = seconds_since(t);
  *ok = *ok && same && !stream_failed();
  DosClose(hf);
  return s;
}

#ifdef PARVANE_HAVE_LHASA
struct MemorySource {
  const Bytes* data;
  size_t at;
};
size_t memory_read(void* buf, size_t len, void* user) {
  MemorySource* m = static_cast<MemorySource*>(user);
  size_t n = std::min(len, m->data->size() - m->at);
  std::memcpy(buf, m->data->data() + m->at, n);
  m->at += n;
  return n;
}

double time_lhasa(const Bytes& stream, const Bytes& expected, bool verify, bool* ok) {
  static Bytes out(size_t(64) << 10);
  MemorySource src{&stream, 0};
  char method[] = "-lh5-";
  Clock::time_point t = Clock::now();
  LHADecoder* d = lha_decoder_new(lha_decoder_for_name(method), memory_read, &src, expected.size());
  size_t total = 0;
  bool same = true;
  while (total < expected.size()) {
    size_t n = lha_decoder_read(d, out.data(), out.size());
    if (n == 0) break;
    if (verify && same) same = std::memcmp(out.data(), expected.data() + total, n) == 0;
    total += n;
  }
  lha_decoder_free(d);
  double s = seconds_since(t);
  *ok = *ok && same && total == expected.size();
  return s;
}
#endif

double time_command(const std::string& cmd, bool* ok) {
  Clock::time_point t = Clock::now();
  *ok = *ok && std::system(cmd.c_str()) == 0;
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, work = "/tmp/parvane_lh5_bench";
  int runs = 5;
  size_t sizeMb = 64;
  bool useJlha = false, onlyOurs = false;
#ifndef PARVANE_HAVE_ENCODER
  useJlha = true;
#endif
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--jlha" || a == "--only") {
      (a == "--jlha" ? useJlha : onlyOurs) = true;
      i--;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", a.c_str());
      return 2;
    }
    if (a == "--input") input = argv[i + 1];
    else if (a == "--work") work = argv[i + 1];
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--size") sizeMb = size_t(std::max(1, std::atoi(argv[i + 1])));
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::system(("mkdir -p '" + work + "'").c_str());
  if (input.empty()) {
    input = work + "/input.bin";
    if (!exists(input) || read_file(input).size() != sizeMb << 20) write_file(input, build_input(sizeMb << 20));
  }
  Bytes original = read_file(input);
  if (original.empty() || original.size() > 0xFFFFFFFFu) {
    std::fprintf(stderr, "no usable input at %s\n", input.c_str());
    return 2;
  }

  // The compressed stream, made once per input and kept.
  std::string streamPath = work + (useJlha ? "/input.jlha.lh5" : "/input.ours.lh5");
  Bytes stream;
  if (!stale(streamPath, input) && read_file(streamPath + ".src") == Bytes(input.begin(), input.end())) {
    stream = read_file(streamPath);
  }
  if (stream.empty()) {
    Clock::time_point t = Clock::now();
    const char* by = useJlha ? "jlha" : "our encoder";
    if (useJlha) stream = jlha_stream(input, work);
#ifdef PARVANE_HAVE_ENCODER
    else stream = lh5_compress(original.data(), original.size());
#endif
    if (stream.empty()) {
      std::fprintf(stderr, "could not compress the input\n");
      return 2;
    }
    std::printf("compressed with %s in %.1f s\n", by, seconds_since(t));
    write_file(streamPath, stream);
    write_file(streamPath + ".src", Bytes(input.begin(), input.end()));
  }

  // Our file: StreamHeader, the stream, and a 4-byte copy of T behind it.
  Bytes file;
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) file.push_back(uint8_t(v >> (8 * i)));
  };
  le32(uint32_t(stream.size()));
  le32(uint32_t(original.size()));
  file.insert(file.end(), stream.begin(), stream.end());
  le32(uint32_t(stream.size()));
  std::string ourPath = work + "/input.pkg";
  write_file(ourPath, file);
  std::string lzhPath = work + "/input.lzh";
  write_file(lzhPath, lzh_archive(stream, original));
  std::string gzPath = work + "/input.gz";
  if (stale(gzPath, input)) std::system(("gzip -6 -c -n '" + input + "' > '" + gzPath + "'").c_str());

  double mb = double(original.size()) / 1e6;
  std::printf("input %s: %.1f MB; -lh5- stream %.1f MB (%.1f%%); gzip -6 %.1f MB\n", input.c_str(), mb,
              double(stream.size()) / 1e6, 100.0 * double(stream.size()) / double(original.size()),
              double(read_file(gzPath).size()) / 1e6);

  struct Result {
    const char* name;
    double seconds;
    bool ok;
  };
  std::vector<Result> results;
  // Each decoder runs once untimed, its output checked where it is in
  // process, then runs times.
  auto run = [&](const char* name, auto fn) {
    bool ok = true;
    fn(true, &ok);
    std::vector<double> t;
    for (int i = 0; i < runs; i++) t.push_back(fn(false, &ok));
    results.push_back({name, median(t), ok});
  };
  run("parvane DecompressedStream", [&](bool verify, bool* ok) { return time_ours(ourPath, original, verify, ok); });
#ifdef PARVANE_HAVE_LHASA
  if (!onlyOurs) run("lhasa lha_decoder_read", [&](bool verify, bool* ok) { return time_lhasa(stream, original, verify, ok); });
#endif
  if (!onlyOurs && std::system("command -v 7z >/dev/null 2>&1") == 0) {
    run("7z x -so (.lzh)", [&](bool, bool* ok) { return time_command("7z x -so '" + lzhPath + "' >/dev/null 2>&1", ok); });
  }
  if (!onlyOurs && std::system("command -v libdeflate-gunzip >/dev/null 2>&1") == 0) {
    run("libdeflate-gunzip -c (gzip -6)",
        [&](bool, bool* ok) { return time_command("libdeflate-gunzip -c '" + gzPath + "' >/dev/null", ok); });
  }

  double ours = results[0].seconds;
  std::printf("%-34s %10s %10s %14s\n", "decoder", "seconds", "MB/s", "time / ours");
  for (const Result& r : results) {
    std::printf("%-34s %10.3f %10.1f %14.2f%s\n", r.name, r.seconds, mb / r.seconds, r.seconds / ours,
                r.ok ? "" : "  (FAILED)");
  }
  bool allOk = true;
  for (const Result& r : results) allOk = allOk && r.ok;
  return allOk ? 0 : 1;
}
