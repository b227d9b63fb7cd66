// Runs the engine in this process, over a self-applying file that a test or
// a fuzz target wrote, inside a scratch directory: the module path points at
// the file, the console goes to a capture file, the keyboard line comes from
// a file that holds PASSWORD, and the working directory is the scratch
// directory for the length of the run. Much faster than a fork and exec per
// run, which is what lets the damage sweeps and the fuzz targets make
// thousands of runs.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace hardening {

// The line the keyboard delivers to a password prompt.
constexpr const char* PASSWORD = "FUZZ";

// A small stand-in for the engine's image in front of the package: the head
// of an ELF program (its header and the one program header that loads these
// bytes), which is all the run reads of its image, to find where the image
// ends. It keeps the written files small. A trailer that points into it
// finds a StreamHeader that disagrees with it.
constexpr size_t IMAGE_SIZE = 120;
extern const uint8_t IMAGE[IMAGE_SIZE];

class EngineRunner {
 public:
  EngineRunner();
  ~EngineRunner();
  EngineRunner(const EngineRunner&) = delete;
  EngineRunner& operator=(const EngineRunner&) = delete;

  // Runs run_update() in dir over the self-applying file at update; returns
  // its exit code (0, -1, -2, -3) and, in *console, what it printed.
  int run(const std::string& update, const std::string& dir, std::string* console);

 private:
  harness::TempDir scratch;  // holds the console and keyboard files
  int consoleFd;
  int keyboardFd;
};

// Writes a self-applying file of IMAGE and the package part: StreamHeader,
// compressed bytes, trailer, exactly as given in part. With digestBlock, a
// valid digest block of the part goes between them, as in every package our
// builder writes: the run then reads the extension entries too.
bool write_update(const std::string& path, const uint8_t* part, size_t size, bool digestBlock = false);
// The package part of a package stream: StreamHeader (T, N), the stream
// compressed at level, the trailer (T).
std::vector<uint8_t> package_part(const std::vector<uint8_t>& stream, int level);

// Points TMPDIR at /dev/shm when it is unset and /dev/shm is a writable
// directory: the engine flushes every file it writes to the disk, which on a
// memory file system costs nothing, and sweeps make thousands of runs.
void prefer_memory_tmpdir();

// The same with the stream coded in the plainest form the format has: blocks
// of literals under a code that gives every byte value 8 bits, so each byte
// is coded as itself. Far quicker than the encoder, for fuzzing.
std::vector<uint8_t> package_part_literal(const std::vector<uint8_t>& stream);

// The names in a directory, "." and ".." left out.
std::set<std::string> dir_listing(const std::string& dir);
// Removes everything below dir, leaving dir itself.
void clear_dir(const std::string& dir);
// The lowest free descriptor: a run that leaks a handle changes it.
int lowest_free_fd();

// The name a package gives in the form the tree listing uses: '/' between
// components, empty and "." components dropped, trailing separators dropped.
std::string normal_name(const char* name);
// Whether a path of the tree listing ("A/B" or "A/B/" for a directory) is the
// file or directory that name stands for: the same without regard to ASCII
// case, or the same below a directory (the target search puts directories
// in front of update names).
bool path_is_name(const std::string& path, const std::string& name);

}  // namespace hardening
