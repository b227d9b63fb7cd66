// Finding renamed files by content.
//
// Every deleted and added file is read once. Exact renames are files of the
// same size and the same 64-bit content hash (the patch, a single copy,
// proves it later). For close ones each file gets a sketch: the content is
// cut at content-defined anchors (a gear rolling hash whose low bits are
// zero, about every 32 bytes), each anchor gives a feature (the rolling hash
// there, which depends on the 64 bytes before it), and the sketch keeps the
// SKETCH_SIZE smallest features after mixing (a bottom-k min-hash). An edit
// changes only the features near it, so the share of features two sketches
// have in common estimates how much of the content they share, whatever the
// files' names or sizes.
#include "builder/plan/renames.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "builder/io/files.h"

namespace builder {

namespace {

constexpr size_t SKETCH_SIZE = 128;
constexpr uint64_t ANCHOR_MASK = 31;  // an anchor about every 32 bytes
// Files smaller than this have too few anchors for a sketch that means
// anything; they are paired only when exact.
constexpr uint64_t CLOSE_MIN_SIZE = 512;
// Exact renames of files smaller than this save nothing over adding them.
constexpr uint64_t EXACT_MIN_SIZE = 64;
// The least estimated share of content for a close pair; below it adding the
// file whole costs about as much as the patch.
constexpr double CLOSE_MIN_SHARE = 0.2;
// A feature found in more files than this (runs of zeros, common headers)
// tells nothing about which file is which.
constexpr size_t FEATURE_MAX_FILES = 64;

uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

struct GearTable {
  uint64_t v[256];
  GearTable() {
    for (int i = 0; i < 256; i++) v[i] = mix64(0x9e3779b97f4a7c15ULL * uint64_t(i + 1));
  }
};
const GearTable gear;

struct FileInfo {
  const TreeNode* node;
  uint64_t hash = 0;              // content hash
  std::vector<uint64_t> sketch;   // sorted, at most SKETCH_SIZE
};

// Reads one file into its content hash and sketch.
bool describe(const std::string& root, const TreeNode* node, FileInfo* info, std::string* error) {
  info->node = node;
  uint64_t h = 0x243f6a8885a308d3ULL, g = 0;
  std::vector<uint64_t> features;
  bool ok = read_in_pieces(
      root + "/" + node->path,
      [&](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i++) {
          h = (h ^ p[i]) * 0x100000001b3ULL;
          g = (g << 1) + gear.v[p[i]];
          if ((g & ANCHOR_MASK) == 0) features.push_back(mix64(g));
        }
        // Keep the set small while reading a large file.
        if (features.size() > 16 * SKETCH_SIZE) {
          std::sort(features.begin(), features.end());
          features.erase(std::unique(features.begin(), features.end()), features.end());
          if (features.size() > SKETCH_SIZE) features.resize(SKETCH_SIZE);
        }
      },
      error);
  std::sort(features.begin(), features.end());
  features.erase(std::unique(features.begin(), features.end()), features.end());
  if (features.size() > SKETCH_SIZE) features.resize(SKETCH_SIZE);
  info->hash = mix64(h ^ node->size);
  info->sketch = std::move(features);
  return ok;
}

// The bottom-k estimate of the share of content two files have in common:
// of the SKETCH_SIZE smallest features of both together, the part found in
// both.
double share(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  size_t i = 0, j = 0, taken = 0, common = 0;
  while (taken < SKETCH_SIZE && (i < a.size() || j < b.size())) {
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      i++;
    } else if (i == a.size() || b[j] < a[i]) {
      j++;
    } else {
      common++;
      i++;
      j++;
    }
    taken++;
  }
  return taken ? double(common) / double(taken) : 0.0;
}

std::string extension_of(const std::string& path) {
  std::string base = base_name(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
}

}  // namespace

std::vector<RenamePair> find_renames(const Tree& oldTree, const std::vector<const TreeNode*>& deleted,
                                     const Tree& newTree, const std::vector<const TreeNode*>& added,
                                     Diagnostics* diag) {
  std::vector<FileInfo> olds(deleted.size()), news(added.size());
  for (size_t i = 0; i < deleted.size(); i++) {
    std::string error;
    if (!describe(oldTree.root, deleted[i], &olds[i], &error)) diag->error(error);
  }
  for (size_t i = 0; i < added.size(); i++) {
    std::string error;
    if (!describe(newTree.root, added[i], &news[i], &error)) diag->error(error);
  }
  std::vector<RenamePair> pairs;
  std::vector<bool> oldUsed(olds.size()), newUsed(news.size());

  // Exact: the same size and hash; among several, the same base name first,
  // then path order.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<size_t>> byContent;
  for (size_t i = 0; i < olds.size(); i++)
    if (olds[i].node->size >= EXACT_MIN_SIZE) byContent[{olds[i].node->size, olds[i].hash}].push_back(i);
  for (int pass = 0; pass < 2; pass++) {
    for (size_t k = 0; k < news.size(); k++) {
      if (newUsed[k]) continue;
      auto it = byContent.find({news[k].node->size, news[k].hash});
      if (it == byContent.end()) continue;
      for (size_t i : it->second) {
        if (oldUsed[i]) continue;
        if (pass == 0 && base_name(olds[i].node->path) != base_name(news[k].node->path)) continue;
        oldUsed[i] = newUsed[k] = true;
        pairs.push_back({olds[i].node->path, news[k].node->path});
        break;
      }
    }
  }

  // Close: candidates share sketch features (found through an index of the
  // OLD sketches); the best estimated share wins, with a small preference
  // for the same base name and extension to break near ties.
  std::unordered_map<uint64_t, std::vector<uint32_t>> index;
  for (size_t i = 0; i < olds.size(); i++) {
    if (oldUsed[i] || olds[i].node->size < CLOSE_MIN_SIZE) continue;
    for (uint64_t f : olds[i].sketch) index[f].push_back(uint32_t(i));
  }
  struct Candidate {
    double score;
    size_t oldIndex, newIndex;
  };
  std::vector<Candidate> candidates;
  for (size_t k = 0; k < news.size(); k++) {
    if (newUsed[k] || news[k].node->size < CLOSE_MIN_SIZE) continue;
    std::unordered_map<uint32_t, uint32_t> hits;
    for (uint64_t f : news[k].sketch) {
      auto it = index.find(f);
      if (it == index.end() || it->second.size() > FEATURE_MAX_FILES) continue;
      for (uint32_t i : it->second) hits[i]++;
    }
    for (auto [i, count] : hits) {
      if (double(count) < CLOSE_MIN_SHARE * double(news[k].sketch.size())) continue;
      double s = share(olds[i].sketch, news[k].sketch);
      if (s < CLOSE_MIN_SHARE) continue;
      const std::string& op = olds[i].node->path;
      const std::string& np = news[k].node->path;
      if (base_name(op) == base_name(np)) s += 0.02;
      if (extension_of(op) == extension_of(np)) s += 0.01;
      candidates.push_back({s, i, k});
    }
  }
  std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.newIndex != b.newIndex) return news[a.newIndex].node->path < news[b.newIndex].node->path;
    return olds[a.oldIndex].node->path < olds[b.oldIndex].node->path;
  });
  for (const Candidate& c : candidates) {
    if (oldUsed[c.oldIndex] || newUsed[c.newIndex]) continue;
    oldUsed[c.oldIndex] = newUsed[c.newIndex] = true;
    pairs.push_back({olds[c.oldIndex].node->path, news[c.newIndex].node->path});
  }
  return pairs;
}

}  // namespace builder
