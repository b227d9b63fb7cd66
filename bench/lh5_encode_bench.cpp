// Compression ratio and speed of our -lh5- encoder at several levels against
// jlha's -lh5- ("lha", the same format) and gzip -9 on the same input.
//
// lh5_encode_bench [--input FILE] [--size MB] [--levels 5,7,9] [--work DIR] [--verify]
//   --input   the data to compress; default: built from files in /usr/bin,
//             /usr/lib (machine code) and /usr/share (text), in turns
//   --size    size of the built input in MB (default 100)
//   --levels  our levels to run (default 5,7,9)
//   --work    where the built input and the archives are kept (default
//             /tmp/parvane_lh5_encode_bench)
//   --verify  wrap each of our streams in an .lzh archive and have 7z test it
//
// Our encoder is timed in process, fed in 1 MB writes as the builder feeds
// it; jlha and gzip are timed as whole commands. Sizes are of the compressed
// data alone (jlha's member body, without archive headers).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lh5/encoder.h"
#include "tests/lh5/lzh_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

Bytes slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void store(const fs::path& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool is_elf(const Bytes& b) { return b.size() > 4 && std::memcmp(b.data(), "\x7f" "ELF", 4) == 0; }

// Text: no NUL and no gzip magic in the first 4 KB.
bool is_text(const Bytes& b) {
  if (b.size() >= 2 && b[0] == 0x1f && b[1] == 0x8b) return false;
  size_t n = std::min<size_t>(b.size(), 4096);
  return std::find(b.begin(), b.begin() + long(n), uint8_t(0)) == b.begin() + long(n);
}

// The regular files below root (in name order) that keep(), up to limit
// bytes, each between 1 KB and 8 MB.
std::vector<Bytes> files_below(const fs::path& root, bool (*keep)(const Bytes&), size_t limit) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> out;
  size_t total = 0;
  for (const fs::path& p : paths) {
    if (total >= limit) break;
    uintmax_t size = fs::file_size(p, ec);
    if (ec || size < 1024 || size > (8u << 20)) continue;
    Bytes b = slurp(p);
    if (!keep(b)) continue;
    total += b.size();
    out.push_back(std::move(b));
  }
  return out;
}

// Machine code and text, whole files taken in turns, about 55:45.
Bytes build_input(size_t size) {
  std::vector<Bytes> bins = files_below("/usr/bin", is_elf, size * 55 / 200);
  std::vector<Bytes> libs = files_below("/usr/lib", is_elf, size * 55 / 200);
  std::vector<Bytes> texts = files_below("/usr/share", is_text, size * 45 / 100);
  bins.insert(bins.end(), libs.begin(), libs.end());
  Bytes out;
  size_t b = 0, t = 0, binBytes = 0, textBytes = 0;
  while (out.size() < size && (b < bins.size() || t < texts.size())) {
    bool text = b >= bins.size() || (t < texts.size() && textBytes * 55 < binBytes * 45);
    const Bytes& f = text ? texts[t++] : bins[b++];
    (text ? textBytes : binBytes) += f.size();
    out.insert(out.end(), f.begin(), f.end());
  }
  if (out.size() > size) out.resize(size);
  return out;
}

struct Row {
  std::string name;
  size_t size;
  double seconds;
  std::string note;
};

bool have(const char* cmd) { return std::system((std::string("command -v ") + cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The packed size of the first member of a level-2 .lzh archive: the size
// of the compressed data alone.
size_t member_packed_size(const Bytes& a) {
  if (a.size() < 22) return 0;
  return size_t(a[7]) | size_t(a[8]) << 8 | size_t(a[9]) << 16 | size_t(a[10]) << 24;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input;
  fs::path work = "/tmp/parvane_lh5_encode_bench";
  size_t sizeMb = 100;
  std::vector<int> levels = {5, 7, 9};
  bool verify = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--verify") {
      verify = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", a.c_str());
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--input") {
      input = v;
    } else if (a == "--size") {
      sizeMb = size_t(std::max(1, std::atoi(v.c_str())));
    } else if (a == "--work") {
      work = v;
    } else if (a == "--levels") {
      levels.clear();
      std::stringstream ss(v);
      for (std::string item; std::getline(ss, item, ',');) levels.push_back(std::atoi(item.c_str()));
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  fs::create_directories(work);
  if (input.empty()) {
    input = (work / ("input" + std::to_string(sizeMb) + ".bin")).string();
    if (!fs::exists(input)) store(input, build_input(sizeMb * 1000000));
  }
  Bytes original = slurp(input);
  if (original.empty()) {
    std::fprintf(stderr, "no input at %s\n", input.c_str());
    return 2;
  }
  std::printf("input %s: %zu bytes\n", input.c_str(), original.size());

  std::vector<Row> rows;
  bool ok = true;
  constexpr size_t PIECE = 1 << 20;
  for (int level : levels) {
    Bytes stream;
    Clock::time_point t = Clock::now();
    Lh5Encoder enc([&](const uint8_t* d, size_t n) { stream.insert(stream.end(), d, d + n); }, level);
    for (size_t at = 0; at < original.size(); at += PIECE)
      enc.write(original.data() + at, std::min(PIECE, original.size() - at));
    enc.finish();
    double s = seconds_since(t);
    std::string note;
    if (verify && have("7z")) {
      fs::path lzh = work / ("ours" + std::to_string(level) + ".lzh");
      store(lzh, lzh_archive("data.bin", original, stream));
      bool passed = std::system(("7z t -bd '" + lzh.string() + "' >/dev/null 2>&1").c_str()) == 0;
      note = passed ? "7z t ok" : "7z t FAILED";
      ok = ok && passed;
      fs::remove(lzh);
    }
    rows.push_back({"parvane -lh5- level " + std::to_string(level), stream.size(), s, note});
    std::fflush(stdout);
  }
  if (have("jlha")) {
    fs::path archive = work / "jlha.lzh";
    fs::remove(archive);
    Clock::time_point t = Clock::now();
    std::string cmd = "jlha a2o5q '" + archive.string() + "' '" + input + "' >/dev/null 2>&1";
    bool ran = std::system(cmd.c_str()) == 0;
    double s = seconds_since(t);
    Bytes a = slurp(archive);
    std::string method = a.size() > 7 ? std::string(a.begin() + 2, a.begin() + 7) : "";
    rows.push_back({"jlha a2o5", member_packed_size(a), s, ran ? method : "failed"});
    fs::remove(archive);
  }
  if (have("gzip")) {
    fs::path gz = work / "input.gz";
    Clock::time_point t = Clock::now();
    std::system(("gzip -9 -c -n '" + input + "' > '" + gz.string() + "'").c_str());
    double s = seconds_since(t);
    rows.push_back({"gzip -9 (32 KB window)", size_t(fs::file_size(gz)), s, ""});
    fs::remove(gz);
  }

  double mb = double(original.size()) / 1e6;
  std::printf("%-28s %12s %8s %9s %8s\n", "compressor", "bytes", "ratio", "seconds", "MB/s");
  for (const Row& r : rows) {
    std::printf("%-28s %12zu %7.2f%% %9.2f %8.1f  %s\n", r.name.c_str(), r.size,
                100.0 * double(r.size) / double(original.size()), r.seconds, mb / r.seconds, r.note.c_str());
  }
  return ok ? 0 : 1;
}
