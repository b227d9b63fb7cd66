// The diff: choosing the chain of copied stretches and writing it as a patch
// command stream.
//
// 1. Index. A suffix array of the old file (libdivsufsort) finds, for any
//    new position, the longest old match; in a large file that mostly
//    stays, the long stretches found by hashing and a suffix array of the
//    old bytes near the edits (anchored_index.h).
// 2. Candidates. One pass over the new file proposes exact matches. At each
//    position it first tries the diagonals (old position - new position) of
//    the last few matches: a file that changes a little keeps its diagonal
//    for long stretches and returns to it after every changed byte, and a
//    run there is cheap to continue. A long run on such a diagonal is taken
//    as it stands; otherwise the suffix array gives the longest match
//    anywhere, taken when it is clearly longer than the diagonal's. Both are
//    kept when both are worth having, so that the chain can choose.
// 3. Chain. A dynamic programme over the candidates, in new order, finds the
//    chain with increasing old positions whose patch costs least: copies
//    cost their command bytes, gaps their command bytes plus the data bytes
//    they insert or replace. Each candidate's best predecessor is searched
//    among its near predecessors (with overlaps trimmed off its start) and,
//    through a Fenwick tree of prefix minima over old end positions, among
//    all earlier candidates that end before it in both files. Runs on one
//    diagonal separated by a few changed bytes thus join into copies with
//    short replaces between them, which is what a native binary whose
//    addresses moved needs.
// 4. Encoding, in the builder's habits (patch.h).
#include "builder/diff/diff.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <queue>

#include "builder/diff/anchored_index.h"
#include "package/patch.h"
#include "package/writer.h"

namespace builder {

namespace {

// --- Cost model --------------------------------------------------------------
// In bytes of the patch command stream. Data bytes weigh a little less than
// command bytes: the package is compressed, and new data compresses better
// than the varying counts of the commands.
constexpr double DATA_BYTE_COST = 0.85;

double command_cost(uint64_t count) {
  if (count == 0) return 0;
  if (count <= PATCH_COUNT_MASK) return 1;
  return 3.0 * double((count + PATCH_MAX_COUNT - 1) / PATCH_MAX_COUNT);
}

double gap_cost(uint64_t newGap, uint64_t oldGap) {
  if (newGap == oldGap) return newGap ? command_cost(newGap) + DATA_BYTE_COST * double(newGap) : 0;
  return command_cost(oldGap) + command_cost(newGap) + DATA_BYTE_COST * double(newGap);
}

// The most a gap's commands cost besides its data (a SKIP and an INSERT in
// long form), for predecessors whose gap is not worked out exactly.
constexpr double GAP_COMMANDS_MAX = 6;

// --- Candidate search ----------------------------------------------------------
// A run at least this long on a recent diagonal is taken without asking the
// suffix array.
constexpr uint64_t DIAGONAL_TAKE = 32;
// The suffix array's match must be this much longer than the diagonal's to
// be a candidate in its place.
constexpr uint64_t SWITCH_MARGIN = 8;
// Shortest matches worth a candidate: on a recent diagonal a copy between
// two replaces; elsewhere a copy that pays for a SKIP and an INSERT.
constexpr uint64_t DIAGONAL_MIN = 3;
constexpr uint64_t JUMP_MIN = 12;
constexpr size_t RECENT_DIAGONALS = 4;
// Near predecessors worked out exactly in the chain.
constexpr size_t NEAR_PREDECESSORS = 12;
// And the last few long runs, however many short candidates came after them.
constexpr uint64_t LONG_RUN = 64;
constexpr size_t LONG_PREDECESSORS = 8;
// How often the search along the new file reports its progress.
constexpr uint64_t PROGRESS_STEP = 1 << 20;

struct Candidate {
  uint64_t newPos, oldPos, length;
};

template <class Search>
std::vector<Candidate> find_candidates(const Search& index, const uint8_t* old, uint64_t n,
                                       const uint8_t* nw, uint64_t m, const DiffProgress& progress) {
  std::vector<Candidate> out;
  uint64_t nextReport = PROGRESS_STEP;
  // The diagonals to try first: those of the last few long runs, and the
  // one of the last jump, until a long run confirms it. A jump to a chance
  // match elsewhere thus never pushes the diagonal the file follows out.
  int64_t recent[RECENT_DIAGONALS + 1];
  size_t recentCount = 0, recentNext = 0;
  bool tentative = false;
  auto known = [&](int64_t d) {
    for (size_t k = 0; k < recentCount; k++)
      if (recent[k] == d) return true;
    return false;
  };
  auto confirm = [&](int64_t d) {
    if (tentative && recent[RECENT_DIAGONALS] == d) tentative = false;
    if (known(d)) return;
    recent[recentNext] = d;
    recentNext = (recentNext + 1) % RECENT_DIAGONALS;
    if (recentCount < RECENT_DIAGONALS) recentCount++;
  };
  auto try_later = [&](int64_t d) {
    if (known(d)) return;
    recent[RECENT_DIAGONALS] = d;
    tentative = true;
  };
  // The longest run at new position q along those diagonals (but skip).
  auto best_run = [&](uint64_t q, int64_t skip, bool skipping, int64_t* diag) {
    uint64_t best = 0;
    auto consider = [&](int64_t d) {
      if ((skipping && d == skip) || int64_t(q) + d < 0 || uint64_t(int64_t(q) + d) >= n) return;
      uint64_t o = uint64_t(int64_t(q) + d);
      uint64_t l = match_length(old + o, n - o, nw + q, m - q);
      if (l > best) {
        best = l;
        *diag = d;
      }
    };
    for (size_t k = 0; k < recentCount; k++) consider(recent[k]);
    if (tentative) consider(recent[RECENT_DIAGONALS]);
    return best;
  };
  int64_t last = 0;  // diagonal of the last long run: where the file is expected to go on
  confirm(0);        // files often begin alike
  uint64_t i = 0;
  while (i < m) {
    if (i >= nextReport && progress) {
      progress(false, i);
      nextReport = i + PROGRESS_STEP;
    }
    int64_t diag = 0;
    uint64_t diagLen = best_run(i, 0, false, &diag);
    if (diagLen >= DIAGONAL_TAKE) {
      out.push_back({i, uint64_t(int64_t(i) + diag), diagLen});
      confirm(diag);
      last = diag;
      i += diagLen;
      continue;
    }
    uint64_t expect = uint64_t(std::max<int64_t>(0, int64_t(i) + last));
    uint64_t pos = 0;
    uint64_t len = index.longest(nw + i, m - i, expect, &pos);
    bool jump = len >= JUMP_MIN && len >= diagLen + SWITCH_MARGIN;
    if (!jump && diagLen < DIAGONAL_MIN) {
      i++;
      continue;
    }
    if (!jump) {
      out.push_back({i, uint64_t(int64_t(i) + diag), diagLen});
      i += diagLen;
      continue;
    }
    // The longest match may repeat elsewhere by chance (tables, padding)
    // while the file goes on along a recent diagonal after a changed byte
    // or two: the runs along the recent diagonals within the jump become
    // candidates too, and the chain picks.
    int64_t jumpDiag = int64_t(pos) - int64_t(i);
    out.push_back({i, pos, len});
    uint64_t end = i + len;
    if (diagLen >= DIAGONAL_MIN) out.push_back({i, uint64_t(int64_t(i) + diag), diagLen});
    for (uint64_t q = i + 1; q < end;) {
      int64_t runDiag = 0;
      uint64_t runLen = best_run(q, jumpDiag, true, &runDiag);
      if (runLen >= DIAGONAL_MIN) {
        out.push_back({q, uint64_t(int64_t(q) + runDiag), runLen});
        q += runLen;
        end = std::max(end, q);
      } else {
        q++;
      }
    }
    if (len >= DIAGONAL_TAKE) confirm(jumpDiag); else try_later(jumpDiag);
    i = end;
  }
  return out;
}

// Prefix minima over old end positions (Fenwick tree).
class PrefixMin {
 public:
  explicit PrefixMin(size_t n) : t(n + 1, Entry{std::numeric_limits<double>::infinity(), SIZE_MAX}) {}
  void lower(size_t at, double v, size_t who) {
    for (size_t k = at + 1; k < t.size(); k += k & (~k + 1))
      if (v < t[k].value) t[k] = {v, who};
  }
  // The minimum over positions 0..at-1.
  std::pair<double, size_t> below(size_t at) const {
    Entry best{std::numeric_limits<double>::infinity(), SIZE_MAX};
    for (size_t k = at; k > 0; k -= k & (~k + 1))
      if (t[k].value < best.value) best = t[k];
    return {best.value, best.who};
  }

 private:
  struct Entry {
    double value;
    size_t who;
  };
  std::vector<Entry> t;
};

// The cheapest chain through the candidates (sorted by new position).
std::vector<Match> best_chain(std::vector<Candidate>& cands, uint64_t n, uint64_t m) {
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    return a.newPos != b.newPos ? a.newPos < b.newPos : a.length > b.length;
  });
  size_t k = cands.size();
  std::vector<uint64_t> oldEnds(k);
  for (size_t j = 0; j < k; j++) oldEnds[j] = cands[j].oldPos + cands[j].length;
  std::sort(oldEnds.begin(), oldEnds.end());
  oldEnds.erase(std::unique(oldEnds.begin(), oldEnds.end()), oldEnds.end());
  PrefixMin far(oldEnds.size());

  std::vector<double> cost(k);
  std::vector<size_t> from(k);
  std::vector<uint64_t> trim(k);
  // Candidates enter the Fenwick tree once the new position passes their
  // end, so that what it offers never overlaps in either file.
  using Pending = std::pair<uint64_t, size_t>;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending;
  size_t longRuns[LONG_PREDECESSORS];
  size_t longCount = 0, longNext = 0;
  for (size_t j = 0; j < k; j++) {
    const Candidate& c = cands[j];
    while (!pending.empty() && pending.top().first <= c.newPos) {
      size_t i = pending.top().second;
      pending.pop();
      const Candidate& p = cands[i];
      size_t slot = size_t(std::lower_bound(oldEnds.begin(), oldEnds.end(), p.oldPos + p.length) - oldEnds.begin());
      far.lower(slot, cost[i] - DATA_BYTE_COST * double(p.newPos + p.length), i);
    }
    double best = gap_cost(c.newPos, c.oldPos) + command_cost(c.length);
    size_t bestFrom = SIZE_MAX;
    uint64_t bestTrim = 0;
    size_t slots = size_t(std::upper_bound(oldEnds.begin(), oldEnds.end(), c.oldPos) - oldEnds.begin());
    auto [farCost, farWho] = far.below(slots);
    if (farWho != SIZE_MAX) {
      double v = farCost + DATA_BYTE_COST * double(c.newPos) + GAP_COMMANDS_MAX + command_cost(c.length);
      if (v < best) {
        best = v;
        bestFrom = farWho;
        bestTrim = 0;
      }
    }
    auto try_from = [&](size_t i) {
      const Candidate& p = cands[i];
      uint64_t pNewEnd = p.newPos + p.length, pOldEnd = p.oldPos + p.length;
      if (p.oldPos >= c.oldPos + c.length || p.newPos >= c.newPos + c.length) return;
      uint64_t t = 0;
      if (pNewEnd > c.newPos) t = pNewEnd - c.newPos;
      if (pOldEnd > c.oldPos) t = std::max(t, pOldEnd - c.oldPos);
      if (t >= c.length) return;
      double v = cost[i] + gap_cost(c.newPos + t - pNewEnd, c.oldPos + t - pOldEnd) +
                 command_cost(c.length - t);
      if (v < best) {
        best = v;
        bestFrom = i;
        bestTrim = t;
      }
    };
    for (size_t back = 1; back <= NEAR_PREDECESSORS && back <= j; back++) try_from(j - back);
    // The long runs are the backbone of a chain: the last few of them are
    // tried whatever lies between, since they often overlap the next run
    // by a byte or two (which the Fenwick tree does not offer).
    for (size_t r = 0; r < longCount; r++)
      if (longRuns[r] + NEAR_PREDECESSORS < j) try_from(longRuns[r]);
    cost[j] = best;
    from[j] = bestFrom;
    trim[j] = bestTrim;
    pending.push({c.newPos + c.length, j});
    if (c.length >= LONG_RUN) {
      longRuns[longNext] = j;
      longNext = (longNext + 1) % LONG_PREDECESSORS;
      longCount = std::min(longCount + 1, LONG_PREDECESSORS);
    }
  }
  // The end: the rest of the new file inserted, the rest of the old passed over.
  double best = gap_cost(m, n);
  size_t last = SIZE_MAX;
  for (size_t j = 0; j < k; j++) {
    const Candidate& c = cands[j];
    double v = cost[j] + gap_cost(m - (c.newPos + c.length), n - (c.oldPos + c.length));
    if (v < best) {
      best = v;
      last = j;
    }
  }
  std::vector<Match> chain;
  for (size_t j = last; j != SIZE_MAX; j = from[j]) {
    const Candidate& c = cands[j];
    chain.push_back({c.newPos + trim[j], c.oldPos + trim[j], c.length - trim[j]});
  }
  std::reverse(chain.begin(), chain.end());
  // Neighbours on one diagonal with nothing between them are one copy.
  std::vector<Match> merged;
  for (const Match& x : chain) {
    if (!merged.empty()) {
      Match& y = merged.back();
      if (y.newPos + y.length == x.newPos && y.oldPos + y.length == x.oldPos) {
        y.length += x.length;
        continue;
      }
    }
    merged.push_back(x);
  }
  return merged;
}

template <class Index>
std::vector<Match> diff_with(const uint8_t* old, uint64_t n, const uint8_t* nw, uint64_t m,
                             const DiffProgress& progress) {
  AnchoredIndex<Index> index(old, n, nw, m);
  if (progress) progress(true, 0);
  if (!index.build()) return {};
  std::vector<Candidate> cands = find_candidates(index, old, n, nw, m, progress);
  std::vector<Match> chain = best_chain(cands, n, m);
  if (progress) progress(false, m);
  return chain;
}

}  // namespace

std::vector<Match> choose_matches(const uint8_t* oldData, size_t oldSize, const uint8_t* newData,
                                  size_t newSize, const DiffProgress& progress) {
  if (oldSize == 0 || newSize == 0) return {};
  if (oldSize < size_t(std::numeric_limits<saidx_t>::max()))
    return diff_with<saidx_t>(oldData, oldSize, newData, newSize, progress);
  return diff_with<saidx64_t>(oldData, oldSize, newData, newSize, progress);
}

namespace {

// Writes the change between two copied stretches in the builder's habits: a
// single REPLACE, SKIP or INSERT, or a SKIP followed by an INSERT.
void encode_gap(PatchWriter& w, const uint8_t* newBytes, uint64_t newGap, uint64_t oldGap) {
  if (newGap == oldGap) {
    if (newGap) w.replace(newBytes, newGap);
    return;
  }
  if (oldGap) w.skip(oldGap);
  if (newGap) w.insert(newBytes, newGap);
}

}  // namespace

std::vector<uint8_t> encode_patch(const std::vector<Match>& matches, const uint8_t* newData,
                                  size_t oldSize, size_t newSize, PatchStats* stats) {
  std::vector<uint8_t> out;
  PatchWriter w(&out);
  uint64_t newPos = 0, oldPos = 0;
  for (const Match& m : matches) {
    encode_gap(w, newData + newPos, m.newPos - newPos, m.oldPos - oldPos);
    w.copy(m.length);
    newPos = m.newPos + m.length;
    oldPos = m.oldPos + m.length;
  }
  encode_gap(w, newData + newPos, newSize - newPos, oldSize - oldPos);
  w.finish();
  if (stats) {
    size_t end;
    patch_stats(out.data(), out.size(), stats, &end);
  }
  return out;
}

std::vector<uint8_t> make_patch(const uint8_t* oldData, size_t oldSize, const uint8_t* newData,
                                size_t newSize, PatchStats* stats, const DiffProgress& progress) {
  return encode_patch(choose_matches(oldData, oldSize, newData, newSize, progress), newData, oldSize, newSize,
                      stats);
}

bool patch_stats(const uint8_t* patch, size_t size, PatchStats* stats, size_t* end) {
  PatchBytes source{patch, size, 0};
  PatchStats s;
  if (patch_walk(source, s) != PATCH_WALK_DONE) return false;
  *stats = s;
  *end = source.pos;
  return true;
}

}  // namespace builder
