// Other sources for a delta, chosen by the anchors they share with the new
// file.
#include "builder/diff/sources.h"

#include <algorithm>
#include <new>
#include <thread>
#include <unordered_set>

#include "builder/diff/delta.h"
#include "package/delta.h"

namespace builder {

namespace {

constexpr uint64_t BASE = 0x100000001B3ull;
constexpr uint64_t MIX = 0x9E3779B97F4A7C15ull;

// Calls f(key) at every anchor of data: a position whose ANCHOR_SPAN bytes
// hash, once mixed, with the top ANCHOR_BITS bits zero. The mix spreads every
// input bit into the top bits, which the plain polynomial hash does not.
template <class F>
void for_each_anchor(const uint8_t* data, uint64_t size, F&& f) {
  constexpr unsigned span = SourcePicker::ANCHOR_SPAN;
  if (size < span) return;
  uint64_t top = 1;  // BASE^(span-1)
  for (unsigned k = 1; k < span; k++) top *= BASE;
  uint64_t h = 0;
  for (unsigned k = 0; k < span; k++) h = h * BASE + data[k];
  for (uint64_t i = span;; i++) {
    uint64_t key = h * MIX;
    if ((key >> (64 - SourcePicker::ANCHOR_BITS)) == 0) f(key);
    if (i == size) break;
    h = (h - data[i - span] * top) * BASE + data[i];
  }
}

}  // namespace

// The format gives a source's size in 4 bytes and its name in at most
// DELTA_MAX_NAME bytes; a name the engine would refuse would make the whole
// package malformed.
bool SourcePicker::fits(const std::string& path, uint64_t size) {
  return size >= ANCHOR_SPAN && size <= UINT32_MAX && path.size() <= DELTA_MAX_NAME && name_problem(path, PackageForm::Extended).empty();
}

SourcePicker::SourcePicker(const Tree& oldTree, const std::vector<std::string>& touched, unsigned indexThreads)
    : threads(indexThreads < 1 ? 1 : indexThreads) {
  // Names are compared as the engine finds them, without regard to case.
  std::unordered_set<std::string> busy;
  for (const std::string& t : touched) busy.insert(fold_case(t));
  for (const TreeNode& n : oldTree.nodes) {
    if (n.kind != NodeKind::File || !fits(n.path, n.size) || busy.count(fold_case(n.path))) continue;
    files.push_back({n.path, oldTree.root + "/" + n.path, n.size});
  }
  // The index keeps to its budget by leaving out the largest files.
  std::stable_sort(files.begin(), files.end(),
                   [](const DeltaSource& a, const DeltaSource& b) { return a.size < b.size; });
  uint64_t total = 0;
  size_t keep = 0;
  while (keep < files.size() && total + files[keep].size <= INDEX_BUDGET) total += files[keep++].size;
  files.resize(keep);
  usableFrom.assign(keep, 0);
  indexedBytes = total;
}

void SourcePicker::offer(const std::string& path, const std::string& file, uint64_t size, size_t from) {
  if (!fits(path, size) || indexedBytes + size > INDEX_BUDGET) return;
  indexedBytes += size;
  files.push_back({path, file, size});
  usableFrom.push_back(from);
}

// Indexes every file, offered ones included, in the order of `files`; a file
// that cannot be read is noted and left out. The first pick makes it, the
// others wait for it. The files are read and their anchors found on up to
// `threads` threads, each a run of files of about equal bytes; the anchors
// go into the map in the order of the files, so the first file of each
// anchor is the same on any number of threads. False with the first
// unreadable file among the usable ones.
bool SourcePicker::index(size_t usable, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(indexing);
    if (!indexed) {
      indexed = true;
      unreadable.assign(files.size(), "");
      std::vector<std::vector<uint64_t>> keys(files.size());
      auto scan = [&](size_t from, size_t to) {
        std::vector<uint8_t> data;
        for (size_t k = from; k < to; k++) {
          std::string why;
          if (!read_range(files[k].file, 0, files[k].size, &data, &why)) {
            unreadable[k] = why.empty() ? files[k].file + ": cannot read" : why;
            continue;
          }
          keys[k].reserve(data.size() >> (ANCHOR_BITS - 1));
          for_each_anchor(data.data(), data.size(), [&](uint64_t key) { keys[k].push_back(key); });
        }
      };
      size_t parts = std::max<size_t>(1, std::min<size_t>(threads, files.size() / 64));
      std::vector<size_t> bounds = {0};
      uint64_t done = 0;
      for (size_t k = 0; k < files.size() && bounds.size() < parts; k++) {
        done += files[k].size;
        if (done * parts >= indexedBytes * bounds.size()) bounds.push_back(k + 1);
      }
      bounds.push_back(files.size());
      // A thread that runs out of memory leaves its files out; the pick
      // that made the index then fails with it.
      std::vector<char> outOfMemory(bounds.size(), 0);
      std::vector<std::thread> pool;
      for (size_t t = 1; t + 1 < bounds.size(); t++)
        pool.emplace_back([&, t] {
          try {
            scan(bounds[t], bounds[t + 1]);
          } catch (const std::bad_alloc&) {
            outOfMemory[t] = 1;
          }
        });
      try {
        scan(bounds[0], bounds[1]);
      } catch (const std::bad_alloc&) {
        outOfMemory[0] = 1;
      }
      for (std::thread& t : pool) t.join();
      if (std::count(outOfMemory.begin(), outOfMemory.end(), 1)) throw std::bad_alloc();
      size_t total = 0;
      for (const std::vector<uint64_t>& k : keys) total += k.size();
      anchors.reserve(total);
      for (uint32_t k = 0; k < files.size(); k++) {
        for (uint64_t key : keys[k]) anchors.emplace(key, k);
        std::vector<uint64_t>().swap(keys[k]);
      }
    }
  }
  for (size_t k = 0; k < usable; k++)
    if (!unreadable[k].empty()) {
      *error = unreadable[k];
      return false;
    }
  return true;
}

bool SourcePicker::pick(size_t entry, const uint8_t* oldData, uint64_t oldSize, const uint8_t* newData,
                        uint64_t newSize, size_t most, uint64_t budget, std::vector<DeltaSource>* picked,
                        std::string* error) {
  picked->clear();
  // The files this entry may use: the old ones, and the new versions that
  // earlier entries write.
  const size_t usable = size_t(std::upper_bound(usableFrom.begin(), usableFrom.end(), entry) - usableFrom.begin());
  if (usable == 0 || most == 0) return true;
  if (!index(usable, error)) return false;
  std::unordered_map<uint32_t, uint64_t> shared;
  // What the old version holds, the delta finds there: only the rest counts.
  // An anchor repeated in the new file counts once.
  std::unordered_set<uint64_t> seen;
  for_each_anchor(oldData, oldSize, [&](uint64_t key) { seen.insert(key); });
  for_each_anchor(newData, newSize, [&](uint64_t key) {
    if (!seen.insert(key).second) return;
    if (auto it = anchors.find(key); it != anchors.end() && it->second < usable) shared[it->second]++;
  });
  std::vector<std::pair<uint64_t, uint32_t>> ranked;
  for (const auto& [file, count] : shared)
    if (count >= MIN_SHARED) ranked.push_back({count, file});
  // Most anchors first; among equals, the order of the tree.
  std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : files[a.second].path < files[b.second].path;
  });
  uint64_t total = 0;
  for (const auto& [count, file] : ranked) {
    if (picked->size() == most) break;
    if (total + files[file].size > budget) continue;
    total += files[file].size;
    picked->push_back(files[file]);
  }
  return true;
}

}  // namespace builder
