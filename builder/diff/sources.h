// Other sources for a delta: old files that the update leaves as they are,
// from which a changed file may copy (a module moved in from another file,
// two files merged into one), and the new versions that earlier entries
// write of files that no later entry touches (variants of one bundle, built
// side by side, that change alike).
//
// When a delta entry runs, its other sources must hold the content the
// builder diffed against, whatever the order of the entries and however
// often the update is run: an old file that no entry touches always does,
// and so does a file from the moment the entry that writes it has run,
// when nothing after that entry changes it. (An earlier entry that failed
// leaves another version there: the delta then fails too, and nothing is
// lost.)
//
// The choice is by content. Anchors are the places where a rolling hash of
// ANCHOR_SPAN bytes has its low ANCHOR_BITS bits zero; they fall on the same
// content in any file, so one anchor in 2^ANCHOR_BITS positions of the old
// files is indexed (hash to file), and the new file's anchors are looked up.
// The files with the most anchors in common are the candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "builder/plan/tree.h"

namespace builder {

struct DeltaSource {
  std::string path;  // relative, '/'-separated
  std::string file;  // on disk
  uint64_t size;
};

class SourcePicker {
 public:
  // The files of oldTree that the plan's entries leave alone, which every
  // entry may copy from. The index is made on the first pick, on up to
  // indexThreads threads.
  SourcePicker(const Tree& oldTree, const std::vector<std::string>& touched, unsigned indexThreads = 1);

  // Offers the new version of a file that entry `from` - 1 writes, at path
  // (its name) and on disk at file, when no later entry touches that name:
  // the entries from `from` on may copy from it, since it holds that version
  // when they run, on the first run and on any later one. Offers come before
  // any pick, in the order of their entries.
  void offer(const std::string& path, const std::string& file, uint64_t size, size_t from);

  // Up to `most` sources for newData, the new version of the plan's entry
  // `entry`, the best first: each has at least MIN_SHARED anchors of newData
  // that the file's own old version (oldData) lacks, and together they hold
  // at most `budget` bytes. The answer depends only on the entry and the
  // data, whatever the picks made before; picks may run on several threads
  // at once. False with a message on a read error.
  bool pick(size_t entry, const uint8_t* oldData, uint64_t oldSize, const uint8_t* newData, uint64_t newSize,
            size_t most, uint64_t budget, std::vector<DeltaSource>* picked, std::string* error);

  static constexpr unsigned ANCHOR_SPAN = 32;
  static constexpr unsigned ANCHOR_BITS = 6;
  static constexpr unsigned MIN_SHARED = 8;  // about 512 bytes
  // The index covers at most this many bytes of old files, the largest
  // files left out first (they could not be diffed whole beside another).
  static constexpr uint64_t INDEX_BUDGET = 512ull << 20;

 private:
  bool index(size_t usable, std::string* error);
  static bool fits(const std::string& path, uint64_t size);
  std::vector<DeltaSource> files;
  std::vector<size_t> usableFrom;  // per file: the first entry that may copy from it
  uint64_t indexedBytes = 0;
  // Hash -> file: the first file in `files` with that anchor. An entry that
  // may use files [0, n) finds an anchor there only when its file is below
  // n; then it is the first of those n, as if they alone were indexed.
  std::unordered_map<uint64_t, uint32_t> anchors;
  std::vector<std::string> unreadable;  // per file: why it could not be read, "" when it could
  std::mutex indexing;                  // held while the index is made
  bool indexed = false;
  unsigned threads;
};

}  // namespace builder
