// Building an update: the checks, the plan, and the package written entry by
// entry through the streaming writer.
#include "builder/build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "builder/diff/delta.h"
#include "builder/diff/sources.h"
#include "builder/diff/diff.h"
#include "builder/checks/engine.h"
#include "builder/checks/target.h"
#include "builder/writer/extension.h"
#include "builder/io/files.h"
#include "builder/writer/ordered_jobs.h"
#include "builder/writer/output.h"
#include "builder/plan/plan.h"
#include "builder/writer/update_file.h"
#include "package/checksum.h"
#include "package/delta.h"
#include "package/extension.h"
#include "package/large.h"
#include "package/records.h"
#include "package/writer.h"
#include "platform/os2.h"

namespace builder {

namespace {

// A renamed file is patched only when the patch is clearly smaller than the
// file: otherwise adding it whole costs about the same and does not depend
// on the old file being there.
constexpr uint64_t RENAME_WORTH_NUM = 9, RENAME_WORTH_DEN = 10;

// A delta with other sources replaces the one from the old version alone,
// and a new file's delta the file added whole, when it is clearly smaller:
// below this share of it.
constexpr uint64_t CROSS_WORTH_NUM = 9, CROSS_WORTH_DEN = 10;

std::string real_dir(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool inside(const std::string& dir, const std::string& path) {
  return !dir.empty() && (path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0);
}

// The record's FDATE/FTIME. With the extension the engine sets the exact
// time of the EXT_FILE_INFO entry and never reads these; they are written in
// UTC so that the bytes of the update do not depend on the time zone of the
// build. A --compat package has only these, which the engine reads as local
// time: they are the builder's local time, as the base format has them.
void fill_time(int64_t mtime, PackageForm form, EntryRecord* e) {
  FDATE date;
  FTIME time;
  if (form == PackageForm::Extended) platform_time_to_fdate_utc(mtime, &date, &time);
  else platform_time_to_fdate(mtime, &date, &time);
  e->fileDate = date;
  e->fileTime = time;
}

// Writes an entry's record and data through the writer, keeping entryEnd
// within the 32-bit stream positions.
class EntrySink {
 public:
  EntrySink(UpdateFileWriter* writer, Diagnostics* diagnostics) : w(writer), diag(diagnostics) {}
  // A record whose names do not fit its fields goes behind an
  // EXT_LONG_NAMES entry that gives them (entry_record_format leaves its
  // fields empty).
  bool record(EntryRecord e, uint64_t dataSize) {
    if (!entry_names_fit(e)) {
      std::vector<uint8_t> names(EXT_LONG_NAMES_MAX);
      names.resize(long_names_format(e, names.data()));
      if (!write_record(entry_record_make(ENT_EXTENSION, "", "", ""), names.size())) return false;
      data(names.data(), names.size());
    }
    return write_record(e, dataSize);
  }
  void data(const uint8_t* p, size_t n) { w->write(p, n); }

 private:
  bool write_record(EntryRecord e, uint64_t dataSize) {
    uint64_t end = w->position() + ENTRY_RECORD_SIZE + dataSize;
    if (end > 0xFFFFFFFFu) {
      diag->error("the package stream would pass 4 GiB, which the format cannot carry");
      return false;
    }
    e.entryEnd = uint32_t(end);
    uint8_t b[ENTRY_RECORD_SIZE];
    entry_record_format(e, b);
    w->write(b, sizeof b);
    records++;
    return true;
  }

  UpdateFileWriter* w;
  Diagnostics* diag;

 public:
  uint64_t records = 0;  // the entries written, to be the header's count
};

EntryRecord record_for(const PlannedEntry& p) {
  return entry_record_make(p.type, engine_name(p.oldName).c_str(), engine_name(p.backupName).c_str(),
                           engine_name(p.newName).c_str());
}

std::string describe_patch(const PatchStats& s, size_t bytes) {
  return "patch " + std::to_string(bytes) + " bytes: copied " + std::to_string(s.copied) +
         ", inserted " + std::to_string(s.inserted) + ", replaced " + std::to_string(s.replaced) +
         ", skipped " + std::to_string(s.skipped);
}

std::string describe_delta(const DeltaStats& s, size_t bytes) {
  return "delta " + std::to_string(bytes) + " bytes: copied " + std::to_string(s.copied) +
         ", added " + std::to_string(s.added) + " (" + std::to_string(s.changed) + " changed), inserted " +
         std::to_string(s.inserted) + "; " + std::to_string(s.commands) + " commands in " +
         std::to_string(s.controlBytes) + " bytes";
}

// The diff of a pair is held whole in memory while 5 * old + new bytes (the
// files and the suffix array) stay under this; larger pairs are diffed in
// windows (see delta.h), and the base format's forward patch, which needs them
// whole, is made piece by piece.
constexpr uint64_t WHOLE_DIFF_BUDGET = 1536ull << 20;

// The forward patch of a pair too large to diff whole: the common start and
// end copied, and the rest cut into pieces of at most WINDOW bytes of each
// file, each piece of the new file patched from the same share of the old.
bool make_patch_in_pieces(const std::string& oldPath, uint64_t oldSize, const std::string& newPath,
                          uint64_t newSize, std::vector<uint8_t>* out, PatchStats* stats,
                          const std::function<void(uint64_t)>& progress, std::string* error) {
  uint64_t prefix, suffix;
  if (!common_ends(oldPath, oldSize, newPath, newSize, &prefix, &suffix, error)) return false;
  out->clear();
  PatchWriter w(out);
  w.copy(prefix);
  uint64_t newMid = newSize - prefix - suffix, oldMid = oldSize - prefix - suffix;
  uint64_t window = DELTA_WINDOW_NEW;
  uint64_t pieces = std::max<uint64_t>(1, (std::max(newMid, oldMid) + window - 1) / window);
  std::vector<uint8_t> oldData, newData;
  for (uint64_t k = 0; k < pieces && (newMid > 0 || oldMid > 0); k++) {
    uint64_t a = prefix + newMid * k / pieces, b = prefix + newMid * (k + 1) / pieces;
    uint64_t oa = prefix + oldMid * k / pieces, ob = prefix + oldMid * (k + 1) / pieces;
    if (!read_range(oldPath, oa, ob - oa, &oldData, error) || !read_range(newPath, a, b - a, &newData, error))
      return false;
    std::vector<uint8_t> piece = make_patch(oldData.data(), oldData.size(), newData.data(), newData.size());
    out->insert(out->end(), piece.begin(), piece.end() - 3);  // without its terminator
    if (progress) progress(b);
  }
  w.copy(suffix);
  w.finish();
  size_t end;
  patch_stats(out->data(), out->size(), stats, &end);
  return true;
}

// What the package will carry of an entry's data, compressed: the choice
// between the forms compares these. The package compresses everything as
// one stream at the level asked for, once; the estimate compresses each
// candidate alone at the fastest level, which ranks them as the slow levels
// do (on real updates the same choices, and packages of the same size, in a
// fraction of the time).
uint64_t compressed_estimate(const std::vector<uint8_t>& data) { return lh5_compress(data.data(), data.size(), 1).size(); }

// The bytes of other files one delta reads besides the old version: at
// most OTHERS_PER_NEW times the new file, and at least OTHERS_FLOOR. The
// suffix sort of the old bytes and the others laid end to end, made again
// for every changed file, was most of a large tree's build time; the picker
// ranks the others by content shared, so the cap leaves out the files that
// add least. (A tree of 6,283 files, 1,734 of them changed, whose chunks
// moved between files: 4 MiB builds in 0.89 of the time without a cap for a
// package 0.2% larger; 2 MiB grows it by 0.55%, 1 MiB by 1.6%.)
constexpr uint64_t OTHERS_FLOOR = 4ull << 20;
constexpr uint64_t OTHERS_PER_NEW = 16;

uint64_t others_budget(uint64_t newSize) { return std::max(OTHERS_FLOOR, newSize * OTHERS_PER_NEW); }

// Adds to old the files the picker finds sharing content with newData (that
// old does not hold already), read whole behind its bytes, within the budget
// of a whole diff and others_budget. False with a message on a read error.
bool gather_sources(SourcePicker& sources, size_t entry, const std::vector<uint8_t>& newData, DeltaOldSources* old,
                    std::string* error) {
  uint64_t used = old->data.size() * 5 + newData.size();
  if (used >= WHOLE_DIFF_BUDGET) return true;
  size_t most = DELTA_MAX_SOURCES - (old->newFile ? 0 : 1);
  std::vector<DeltaSource> picked;
  uint64_t budget = std::min((WHOLE_DIFF_BUDGET - used) / 5, others_budget(newData.size()));
  if (!sources.pick(entry, old->data.data(), old->data.size(), newData.data(), newData.size(), most, budget, &picked,
                    error))
    return false;
  std::vector<uint8_t> bytes;
  for (const DeltaSource& s : picked) {
    if (!read_range(s.file, 0, s.size, &bytes, error)) return false;
    // A new file's first source is source 0, which starts at 0.
    if (!old->newFile || !old->others.empty()) old->starts.push_back(old->data.size());
    old->data.insert(old->data.end(), bytes.begin(), bytes.end());
    old->others.push_back({engine_name(s.path), uint32_t(s.size)});
  }
  return true;
}

// Whether the forward patch of a pair is worth making beside its delta. A
// large file whose delta adds differences to many old bytes (machine code
// whose addresses moved) is one the forward patch can only carry as
// literals, so its delta is taken without making the patch, one of the
// slowest steps of a build. Below these the patch is always made.
constexpr uint64_t PATCH_ALWAYS_BELOW = 1u << 20;
constexpr uint64_t CHANGED_PER_MILLE = 1;

bool patch_may_win(const std::vector<uint8_t>& delta, const DeltaStats& stats, uint64_t newSize) {
  return delta.empty() || newSize < PATCH_ALWAYS_BELOW || stats.changed * 1000 < newSize * CHANGED_PER_MILLE;
}

// Replaces *delta with one that also copies from other old files, when the
// picker finds some that share content with the new file and the result is
// clearly smaller once compressed (the estimate is of the entry alone; the
// package compresses all entries as one stream). False with a message on a
// read error.
bool cross_file_delta(SourcePicker& sources, size_t entry, const std::vector<uint8_t>& oldData,
                      const std::vector<uint8_t>& newData, std::vector<uint8_t>* delta,
                      DeltaStats* stats, std::string* error) {
  DeltaOldSources old;
  old.data = oldData;
  if (!gather_sources(sources, entry, newData, &old, error)) return false;
  if (old.others.empty()) return true;
  DeltaStats crossStats;
  std::vector<uint8_t> cross = make_delta(old, newData.data(), newData.size(), &crossStats);
  if (compressed_estimate(cross) * CROSS_WORTH_DEN < compressed_estimate(*delta) * CROSS_WORTH_NUM) {
    delta->swap(cross);
    *stats = crossStats;
  }
  return true;
}

// The delta that makes an added file from other old files, in *delta, when
// the picker finds some that share content with it and the delta is clearly
// smaller than the file once compressed; otherwise *delta is left empty and
// the file is added whole. False with a message on a read error.
// The file must still have the checksum and size that its entry gives.
bool new_file_delta(SourcePicker& sources, size_t entry, const std::string& file, uint64_t size, uint16_t checksum,
                    std::vector<uint8_t>* delta, DeltaStats* stats, std::string* error) {
  delta->clear();
  if (size < SourcePicker::ANCHOR_SPAN * SourcePicker::MIN_SHARED || size >= WHOLE_DIFF_BUDGET) return true;
  std::vector<uint8_t> newData;
  if (!read_range(file, 0, size, &newData, error)) return false;
  if (checksum_block(0, newData.data(), uint32_t(size)) != checksum) {
    *error = file + ": the file changed while the update was built";
    return false;
  }
  DeltaOldSources old;
  old.newFile = true;
  if (!gather_sources(sources, entry, newData, &old, error)) return false;
  if (old.others.empty()) return true;
  std::vector<uint8_t> made = make_delta(old, newData.data(), newData.size(), stats);
  if (compressed_estimate(made) * CROSS_WORTH_DEN < compressed_estimate(newData) * CROSS_WORTH_NUM)
    delta->swap(made);
  return true;
}

// The records' times lie in years 1980 to 2107 (the FDATE year is 7 bits
// from 1980), local or UTC as fill_time writes them; the engine clamps what
// lies outside. The warning for a file whose time does, or "".
std::string time_problem(const std::string& file, int64_t mtime, PackageForm form) {
  const time_t t = time_t(mtime);
  struct tm tm;
  if ((form == PackageForm::Extended ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr)
    return file + ": its modification time is beyond what this system can show";
  int year = tm.tm_year + 1900;
  if (year >= 1980 && year <= 2107) return "";
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  return file + ": modified " + when + (year < 1980 ? ", before 1980" : ", after 2107") +
         ", which the format's times cannot carry; the update gives it " +
         (year < 1980 ? "1980-01-01 00:00:00" : "2107-12-31 23:59:58");
}

// The names that the update creates (added files, directories made, the
// new names of renames, backups), by the last component: the ones above
// are names of the plan in their own right, or exist already; and in the
// extended form the names it makes beside one that differs in case only.
void check_portable_names(const Plan& plan, const Tree& oldTree, const Tree& newTree, PackageForm form, bool portable,
                          bool strict, Diagnostics* diag) {
  if (!portable && !strict) return;
  std::set<std::string> seen;
  auto check = [&](const std::string& root, const std::string& name, const char* what) {
    if (name.empty() || !seen.insert(name).second) return;
    std::string problem = portability_problem(base_name(name));
    if (problem.empty()) return;
    std::string text = root + "/" + name + what + ": " + problem;
    if (strict) diag->error(text);
    else diag->warning(text + " (--strict-names refuses such names)");
  };
  for (const PlannedEntry& e : plan.entries) {
    if (e.type == ENT_ADD || e.type == ENT_MKDIR || (e.type == ENT_UPDATE && e.newName != e.oldName))
      check(newTree.root, e.newName, "");
    if (e.type == ENT_UPDATE) check(oldTree.root, e.backupName, " (backup name)");
  }
  // Names the package holds as two that a file system without regard to
  // case holds as one (the base form refuses them in the plan).
  if (form == PackageForm::Extended)
    for (const CaseCollision& c : case_collisions(oldTree, newTree)) {
      std::string text = newTree.root + "/" + c.made + ": differs from " + newTree.root + "/" + c.other +
                         " only in case; a file system that does not tell case apart (Windows', macOS's) holds them as one name";
      if (strict) diag->error(text);
      else diag->warning(text + " (--strict-names refuses such names)");
    }
}

// Directories of the new tree that every user may write: with the
// extension the update gives them that mode, and in a directory that
// anyone may write anyone may plant or remove names beside the vendor's
// files. The root is left out: an update never changes the mode of the
// installation directory.
void check_directory_modes(const Tree& newTree, Diagnostics* diag) {
  for (const TreeNode& n : newTree.nodes) {
    if (n.kind != NodeKind::Directory || (n.mode & S_IWOTH) == 0) continue;
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(n.mode & 07777));
    diag->warning(newTree.root + "/" + n.path + ": a directory that every user may write (mode " + mode +
                  "), which the update gives it");
  }
}

// What the costly part of an entry makes, on any thread: the form it takes,
// its record, its data and its line for the log. The writer only puts it
// into the package, in the plan's order; the plan stays as it is.
struct EntryWork {
  // The record (made by the work, freed once written): a record has room
  // for the longest names, which thousands of works waiting need not hold.
  std::unique_ptr<EntryRecord> record;
  std::vector<uint8_t> info;  // when not empty, the EXT_FILE_INFO entry in front
  // A file of 4 GiB or more: an EXT_SIZES entry with its sizes goes between
  // the info and the record, which holds their low 32 bits.
  bool sized = false;
  std::vector<uint8_t> data;
  // An add whole: the writer copies entry.newFile, `bytes` long, whose
  // checksum is record.newChecksum, instead of writing data.
  bool streamed = false;
  uint64_t bytes = 0;  // of the new version, for the progress
  // What the entry was written as. ADDED for a rename too whose patch did
  // not pay: its new file is added whole (or made by a delta from other old
  // files), and the plan's delete of the old name stays where it is.
  enum class Count : uint8_t { NONE, UPDATED, RENAMED, ADDED } count = Count::NONE;
  std::string line;
  bool ok = false;
  std::string error;  // when not ok; nothing of the entry is written
  // How far its diff has come, as a worker reports it: the steps that the
  // writer has not shown yet. It shows them all, in order, when it comes to
  // this entry, so that the display goes through the same steps whatever
  // the threads (a few for each MiB of the file).
  struct Step {
    bool indexing;
    uint64_t done, total;
  };
  std::mutex stepsLock;
  std::vector<Step> steps;
};

// Told how far an entry's diff has come: whether its old version is being
// indexed, the bytes of the new version done, and its size. Empty without a
// progress display.
using Tick = std::function<void(bool indexing, uint64_t done, uint64_t total)>;

// An added file (or a rename written as one): its sums, and the delta that
// makes it from old files when that is clearly smaller.
bool work_add(const BuildOptions& o, SourcePicker* sources, size_t index, const PlannedEntry& p, EntryWork* w,
              std::string* error) {
  EntryRecord e = record_for(p);
  uint8_t digest[SHA256_DIGEST_SIZE];
  uint16_t checksum;
  uint64_t size;
  if (!file_sums_of(p.newFile, &checksum, digest, &size, error)) return false;
  e.newChecksum = checksum;
  e.newSize = size;
  fill_time(p.mtime, o.form, &e);
  // A file whose content the old tree holds elsewhere is made from there;
  // its digest, mode and time come in front, as for an add.
  std::vector<uint8_t> delta;
  DeltaStats dstats;
  if (sources && !new_file_delta(*sources, index, p.newFile, size, checksum, &delta, &dstats, error)) return false;
  // A changed configuration file has its old version's digest beside.
  uint8_t oldDigest[SHA256_DIGEST_SIZE];
  uint16_t oldChecksum;
  uint64_t oldSize;
  if (p.config && !p.oldFile.empty() && !file_sums_of(p.oldFile, &oldChecksum, oldDigest, &oldSize, error))
    return false;
  if (o.form == PackageForm::Extended)
    w->info = file_info_data(p, p.config && !p.oldFile.empty() ? oldDigest : nullptr, digest);
  if (!delta.empty()) {
    e.type = ENT_EXTENSION;
    w->line = "add     " + engine_name(p.newName) + ", " + describe_delta(dstats, delta.size());
    w->data.swap(delta);
  } else {
    w->streamed = true;
    w->line = "add     " + engine_name(p.newName) + ", " + std::to_string(size) + " bytes";
  }
  w->record = std::make_unique<EntryRecord>(e);
  w->bytes = size;
  w->count = EntryWork::Count::ADDED;
  return true;
}

// A changed file: the candidates (the forward patch, and unless the base
// format is asked for, the delta), the smaller once compressed taken, and
// the sums of both versions.
bool work_update(const BuildOptions& o, SourcePicker* sources, size_t index, const PlannedEntry& p, EntryWork* w,
                 const Tick& tick, std::string* error) {
  EntryRecord e = record_for(p);
  struct stat os, ns;
  if (stat(p.oldFile.c_str(), &os) != 0) {
    *error = p.oldFile + ": cannot read: " + std::strerror(errno);
    return false;
  }
  if (stat(p.newFile.c_str(), &ns) != 0) {
    *error = p.newFile + ": cannot read: " + std::strerror(errno);
    return false;
  }
  uint64_t oldSize = uint64_t(os.st_size), newSize = uint64_t(ns.st_size);
  DiffProgress within;
  if (tick) within = [&](bool indexing, uint64_t done) { tick(indexing, std::min(done, newSize), newSize); };
  auto withinWindows = [&](uint64_t done) {
    if (within) within(false, done);
  };
  std::vector<uint8_t> oldData, newData, patch, delta;
  PatchStats stats;
  DeltaStats dstats;
  bool whole = oldSize * 5 + newSize <= WHOLE_DIFF_BUDGET;
  if (whole) {
    if (!read_whole_file(p.oldFile, &oldData, error) || !read_whole_file(p.newFile, &newData, error)) return false;
    oldSize = oldData.size();
    newSize = newData.size();
    // The delta is made first and shows the first half of the file's
    // progress; the forward patch, when it is made beside it, the second
    // half.
    DiffProgress patchProgress = within;
    if (o.form == PackageForm::Extended) {
      if (within) {
        within(true, 0);
        patchProgress = [&](bool indexing, uint64_t done) {
          if (!indexing) within(false, newSize / 2 + done / 2);
        };
      }
      delta = make_delta(oldData.data(), oldData.size(), newData.data(), newData.size(), &dstats,
                         [&](uint64_t done) { withinWindows(done / 2); });
    }
    if (sources && !cross_file_delta(*sources, index, oldData, newData, &delta, &dstats, error)) return false;
    if (patch_may_win(delta, dstats, newSize))
      patch = make_patch(oldData.data(), oldData.size(), newData.data(), newData.size(), &stats, patchProgress);
  } else if (o.form == PackageForm::Base) {
    if (!make_patch_in_pieces(p.oldFile, oldSize, p.newFile, newSize, &patch, &stats, withinWindows, error))
      return false;
  } else if (!make_delta_files(p.oldFile, oldSize, p.newFile, newSize, DeltaWindows(), &delta, &dstats,
                               withinWindows, error)) {
    return false;
  }
  bool useDelta = !delta.empty() && (patch.empty() || compressed_estimate(delta) < compressed_estimate(patch));
  std::vector<uint8_t>& data = useDelta ? delta : patch;
  // A file of 4 GiB or more is a delta, with its sizes in an EXT_SIZES:
  // the base records' sizes are 32 bits, and it cannot be added whole yet.
  const bool sized = oldSize > BASE_SIZE_MAX || newSize > BASE_SIZE_MAX;
  if (sized && !useDelta) {
    *error = p.newFile + ": no delta of a file of 4 GiB or more";
    return false;
  }
  if (p.rename && !p.temporary && !sized && data.size() * RENAME_WORTH_DEN > newSize * RENAME_WORTH_NUM) {
    PlannedEntry asAdd = p;
    rename_to_add(&asAdd);
    std::vector<uint8_t>().swap(oldData);
    std::vector<uint8_t>().swap(newData);
    return work_add(o, sources, index, asAdd, w, error);
  }
  // The checksums, and in the extended form the digests: a file diffed in
  // windows is read once more for both.
  const bool extended = o.form == PackageForm::Extended;
  uint16_t oldChecksum = 0, newChecksum = 0;
  uint8_t oldDigest[SHA256_DIGEST_SIZE], newDigest[SHA256_DIGEST_SIZE];
  if (whole) {
    oldChecksum = checksum_block(0, oldData.data(), uint32_t(oldData.size()));
    newChecksum = checksum_block(0, newData.data(), uint32_t(newData.size()));
    if (extended) {
      sha256(oldData.data(), oldData.size(), oldDigest);
      sha256(newData.data(), newData.size(), newDigest);
    }
  } else {
    auto sums = [&](const std::string& path, uint64_t size, uint16_t* checksum, uint8_t* digest) {
      uint64_t again;
      if (!(extended ? file_sums_of(path, checksum, digest, &again, error)
                     : file_checksum_of(path, checksum, &again, error)))
        return false;
      if (again == size) return true;
      *error = path + ": the file changed while the update was built";
      return false;
    };
    if (!sums(p.oldFile, oldSize, &oldChecksum, oldDigest) || !sums(p.newFile, newSize, &newChecksum, newDigest))
      return false;
  }
  if (useDelta) e.type = ENT_EXTENSION;
  e.oldChecksum = oldChecksum;
  e.newChecksum = newChecksum;
  e.oldSize = oldSize;
  e.newSize = newSize;
  w->sized = sized;
  fill_time(p.mtime, o.form, &e);
  if (extended) w->info = file_info_data(p, oldDigest, newDigest);
  std::string how = useDelta ? describe_delta(dstats, data.size()) : describe_patch(stats, data.size());
  if (p.temporary) {
    if (p.rename) w->count = EntryWork::Count::RENAMED;
    w->line = "update  " + engine_name(p.oldName) + " -> " + engine_name(p.newName) + " (intermediate step)";
  } else if (p.rename) {
    w->count = EntryWork::Count::RENAMED;
    w->line = "rename  " + engine_name(p.oldName) + " -> " + engine_name(p.newName) + ", " + how;
  } else {
    w->count = EntryWork::Count::UPDATED;
    w->line = "update  " + engine_name(p.newName) + ", " + how;
  }
  w->record = std::make_unique<EntryRecord>(e);
  w->data.swap(data);
  w->bytes = newSize;
  return true;
}

// A file to delete, with the extension: the old version's digest, so that
// the engine removes only that version and keeps a file the user changed,
// and the digest of the file that the new tree holds under a name that
// differs from it in case only, which a second run finds there and leaves.
bool work_delete(const PlannedEntry& p, EntryWork* w, std::string* error) {
  uint8_t oldDigest[SHA256_DIGEST_SIZE], newDigest[SHA256_DIGEST_SIZE];
  uint16_t checksum;
  uint64_t size;
  if (!file_sums_of(p.oldFile, &checksum, oldDigest, &size, error)) return false;
  if (!p.newFile.empty() && !file_sums_of(p.newFile, &checksum, newDigest, &size, error)) return false;
  w->info = delete_info_data(oldDigest, p.newFile.empty() ? nullptr : newDigest);
  return true;
}

// The work of entry `index` of the plan (an update, an add, or with the
// extension a delete of a file) into *w; memory running out fails the
// entry, never the thread.
void work_entry(const BuildOptions& o, SourcePicker* sources, const PlannedEntry& planned, size_t index,
                EntryWork* w, const Tick& tick) {
  try {
    std::string error;
    w->ok = planned.type == ENT_UPDATE   ? work_update(o, sources, index, planned, w, tick, &error)
            : planned.type == ENT_DELETE ? work_delete(planned, w, &error)
                                         : work_add(o, sources, index, planned, w, &error);
    if (!w->ok) w->error = error;
  } catch (const std::bad_alloc&) {
    w->ok = false;
    w->error = "out of memory";
  } catch (const std::exception& e) {
    w->ok = false;
    w->error = e.what();
  }
}

// The memory that an entry's work holds at most, as the diff counts it: both
// versions and the suffix array of the old one (5 * old + new), and the
// other files its delta may read, with their suffix array. A pair too large
// to diff whole is diffed in windows of at most WHOLE_DIFF_BUDGET. An add
// holds the file only when other files might make it.
uint64_t work_estimate(const PlannedEntry& p, uint64_t newSize, bool withSources) {
  auto others = [&](uint64_t used) {
    return withSources && used < WHOLE_DIFF_BUDGET ? 5 * std::min((WHOLE_DIFF_BUDGET - used) / 5, others_budget(newSize))
                                                   : 0;
  };
  if (p.type == ENT_DELETE) return 0;  // read in pieces for its digest
  if (p.type == ENT_ADD) {
    bool maybeMade = newSize >= SourcePicker::ANCHOR_SPAN * SourcePicker::MIN_SHARED && newSize < WHOLE_DIFF_BUDGET;
    return withSources && maybeMade ? newSize + others(newSize) : 0;
  }
  struct stat os;
  uint64_t oldSize = stat(p.oldFile.c_str(), &os) == 0 ? uint64_t(os.st_size) : 0;
  uint64_t used = oldSize * 5 + newSize;
  if (used > WHOLE_DIFF_BUDGET) return WHOLE_DIFF_BUDGET;
  return used + others(used);
}

// The memory that the entries being diffed at once may hold (their
// estimates, and the results waiting for the writer), and how far the work
// may run ahead of the writer. Small files come in long runs of alike
// names, with now and then a large one that takes a thread for a second;
// 16 entries per thread keep the others busy past it (next 14.1.4 to 14.2.0,
// 2,125 diffed entries on 8 threads: with 4 per thread the writer waited
// up to twice as long), and the budget, not the distance, bounds the memory.
constexpr uint64_t WORK_MEMORY_BUDGET = 1ull << 30;
constexpr size_t WORK_AHEAD_PER_THREAD = 16;
constexpr unsigned BUILD_THREADS_MAX = 8;

}  // namespace

unsigned default_build_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, BUILD_THREADS_MAX);
}

std::string title_problem(const std::string& title) {
  if (title.size() > TITLE_FIELD_SIZE - 1)
    return "the title is " + std::to_string(title.size()) + " bytes long; at most 66 fit";
  for (unsigned char c : title) {
    if (c == '\0') return "the title holds a NUL byte";
    if (c == '\n' || c == '\r') return "the title must be a single line; it holds a line break";
    if ((c < 0x20 && c != '\t') || c == 0x7F) return "the title holds a control character";
  }
  return "";
}

std::string password_problem(const std::string& password) {
  if (password.empty()) return "the password is empty";
  if (password.size() > PASSWORD_FIELD_SIZE - 1)
    return "the password is " + std::to_string(password.size()) + " bytes long; at most 24 fit";
  if (password.find('\0') != std::string::npos) return "the password holds a NUL byte";
  return "";
}

bool check_settings(const BuildOptions& o, Diagnostics* diag) {
  size_t errorsBefore = diag->errors.size();
  if (std::string p = title_problem(o.title); !p.empty()) diag->error(p);
  if (o.password)
    if (std::string p = password_problem(o.passwordText); !p.empty()) diag->error(p);
  if (std::string p = engine_problem(o.enginePath); !p.empty()) diag->error(p);
  else if (!o.target.empty())
    if (std::string t = engine_target(o.enginePath); t != o.target)
      diag->error(o.enginePath + ": an engine for " + (t.empty() ? "another machine" : t) + ", not for " + o.target +
                  " (--target)");
  if (o.form == PackageForm::Base)
    diag->note("--compat: the files' times are written in this machine's time zone, as the base format "
               "has them, so builds in other time zones give other bytes");
  if (o.form == PackageForm::Base && (o.owners || o.specials))
    diag->error(std::string(o.owners ? "--owners" : "--specials") +
                " needs the package extension, which --compat leaves out");
  return diag->errors.size() == errorsBefore;
}

bool parse_source_date_epoch(const char* text, int64_t* seconds) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  int64_t n = 0;
  for (const char* c = text; *c; c++) {
    if (*c < '0' || *c > '9' || n > (INT64_MAX - (*c - '0')) / 10) return false;
    n = n * 10 + (*c - '0');
  }
  *seconds = n;
  return true;
}

bool stamp_build_time(const BuildOptions& o, const std::string& path, std::string* error) {
  if (!o.sourceDateEpochSet) return true;
  const struct timespec times[2] = {{time_t(o.sourceDateEpoch), 0}, {time_t(o.sourceDateEpoch), 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) return true;
  *error = path + ": cannot set its time to SOURCE_DATE_EPOCH: " + std::strerror(errno);
  return false;
}

void check_output(const std::string& output, bool force, const std::vector<std::string>& trees,
                  Diagnostics* diag) {
  if (std::string p = output_problem(output, force); !p.empty()) {
    diag->error(p);
    return;
  }
  if (output == STANDARD_OUTPUT || is_null_device(output)) return;
  std::string parent = parent_path(output);
  std::string dir = real_dir(parent.empty() ? (output[0] == '/' ? "/" : ".") : parent);
  if (dir.empty()) {
    diag->error(output + ": the directory for the update does not exist");
    return;
  }
  std::string out = dir + "/" + base_name(output);
  for (const std::string& tree : trees)
    if (inside(real_dir(tree), out)) diag->error(output + ": the update would be written inside " + tree);
}

namespace {

// What the update will not carry of the new tree's owners, attributes and
// special files, one line a kind with a count and the first names.
void check_what_is_carried(const BuildOptions& o, const Tree& newTree, Diagnostics* diag) {
  std::vector<std::string> withAttrs;
  for (const TreeNode& n : newTree.nodes)
    if (!n.attrs.empty()) withAttrs.push_back(newTree.root + "/" + n.path);
  if (o.form == PackageForm::Base)
    diag_summary(diag, withAttrs,
                 "--compat: the extended attributes (capabilities, ACLs, user.* and others) of these names are "
                 "not carried");
  else if (!o.attributes)
    diag_summary(diag, withAttrs, "--no-xattrs: the extended attributes of these names are not carried");
  else
    diag_summary(diag, newTree.unreadableAttrs, "extended attributes that cannot be read or carried are left out");
  if (o.form == PackageForm::Base || !o.owners) {
    // Every name the update writes gets the owner of what it replaces, or
    // of its directory: a tree of several owners loses them.
    std::set<std::pair<uint32_t, uint32_t>> owners = {{newTree.top.uid, newTree.top.gid}};
    std::vector<std::string> others;
    for (const TreeNode& n : newTree.nodes) {
      owners.insert({n.uid, n.gid});
      if (n.uid != newTree.top.uid || n.gid != newTree.top.gid) others.push_back(newTree.root + "/" + n.path);
    }
    if (owners.size() > 1) {
      std::string list;
      size_t shown = 0;
      for (const auto& [uid, gid] : owners)
        list += (shown++ ? ", " : "") + std::to_string(uid) + ":" + std::to_string(gid);
      diag_summary(diag, others,
                   "the new tree's names belong to " + std::to_string(owners.size()) + " owners and groups (" + list +
                       "); without --owners the update gives each name it writes the owner and group of what it "
                       "replaces or of its directory; these differ from the top directory's");
    }
  }
  diag_summary(diag, newTree.sockets, "sockets are left out (a socket is made by the program that listens on it)");
}

}  // namespace

bool prepare_update(const BuildOptions& o, const Tree& oldTree, const Tree& newTree, Plan* plan,
                    Diagnostics* diag) {
  size_t errorsBefore = diag->errors.size();
  check_what_is_carried(o, newTree, diag);
  PlanOptions planOptions;
  planOptions.owners = o.owners;
  planOptions.attributes = o.attributes;
  planOptions.backupSuffix = o.backupSuffix;
  planOptions.deleteBackup = o.deleteBackup;
  planOptions.detectRenames = o.detectRenames;
  planOptions.form = o.form;
  planOptions.config = &o.config;
  if (!make_plan(oldTree, newTree, planOptions, plan, diag)) return false;
  if (o.form == PackageForm::Extended) pack_stamps(plan);
  // The patterns left out go first (behind the package options), for a check
  // and inspect to show.
  if (o.form == PackageForm::Extended && !o.exclude.empty() && !plan->entries.empty()) {
    PlannedEntry list;
    list.type = ENT_EXTENSION;
    list.extKind = EXT_EXCLUDES;
    size_t left;
    list.extData = excludes_data(o.exclude, &left);
    if (left != 0)
      diag->warning(std::to_string(left) + " of the --exclude patterns do not fit the update's record of them: "
                    "a check and inspect do not show them (they are left out all the same)");
    if (left != o.exclude.list().size()) plan->entries.insert(plan->entries.begin(), std::move(list));
  }
  plan->packageEntries = package_entry_count(*plan, o.form);
  if (o.packageOptions != 0 && o.form != PackageForm::Extended)
    diag->error("--no-undo is an option of the package extension, which --compat leaves out");
  if (plan->packageEntries > 0xFFFF)
    diag->error("the update needs " + std::to_string(plan->packageEntries) + " entries; a package holds at most 65535");
  if (plan->entries.empty()) diag->warning("the trees hold the same files: the update changes nothing");
  check_portable_names(*plan, oldTree, newTree, o.form, o.portableNames, o.strictNames, diag);
  if (o.form == PackageForm::Extended) check_directory_modes(newTree, diag);
  std::set<std::string> timed;
  uint64_t addBytes = 0;
  // The owners' and attributes' entries, and the stamps.
  for (const PlannedEntry& e : plan->entries)
    addBytes += e.ownership.size() + (e.ownership.empty() ? 0 : ENTRY_RECORD_SIZE) + e.extData.size();
  size_t hugeAdds = 0;  // added files of 4 GiB or more, each refused
  plan->newBytes = 0;
  for (const PlannedEntry& e : plan->entries) {
    if (e.type != ENT_ADD && e.type != ENT_UPDATE) continue;
    if (timed.insert(e.newFile).second)
      if (std::string w = time_problem(e.newFile, e.mtime, o.form); !w.empty()) diag->warning(w);
    const TreeNode* n = newTree.find(e.newName);
    plan->newBytes += n ? n->size : 0;
    if (e.type == ENT_ADD && n) addBytes += n->size;
    if (e.type == ENT_ADD && n && n->size > BASE_SIZE_MAX && ++hugeAdds)
      diag->error(e.newFile + ": an added file of " + std::to_string(n->size) +
                  " bytes, which an update cannot carry yet: an added file is at most 4,294,967,295 bytes (4 GiB - 1)");
  }
  if (hugeAdds == 0 &&
      PACKAGE_HEADER_SIZE + (ENTRY_RECORD_SIZE + EXT_FILE_INFO_SIZE) * plan->entries.size() + addBytes > 0xFFFFFFFFu)
    diag->error("the added files alone make a package stream of 4 GiB or more, which the format cannot carry");
  if (diag->errors.size() != errorsBefore) return false;
  if (o.form == PackageForm::Extended && !o.searchSubdirs) plan->offers = source_offers(*plan, newTree);
  const bool verifiable = verifiable_first(*plan);
  plan->verifyFirst = o.verifyFirst && verifiable;
  if (o.verifyFirst && !verifiable)
    diag->warning("names that change only in case are renamed through names of the update's own: "
                  "it cannot check its files before it starts (no --verify-first)");
  return true;
}

bool write_update(const BuildOptions& o, const Tree& newTree, const Plan& plan, const std::string& path,
                  BuildResult* result, Diagnostics* diag, const Tree* oldTree) {
  *result = BuildResult();
  // The build's thread budget, which the index of old files, the diff
  // workers (the writer among them) and the compressor each draw from.
  const unsigned threads = o.threads ? o.threads : default_build_threads();
  uint16_t flags = 0;
  if (!o.title.empty()) flags |= PKG_SHOW_TITLE;
  if (o.password) flags |= PKG_PASSWORD;
  if (o.deleteBackup) flags |= PKG_DELETE_BACKUP;
  if (plan.verifyFirst) flags |= PKG_VERIFY_FIRST;
  if (o.searchSubdirs) flags |= PKG_SEARCH_SUBDIRS;

  UpdateFileWriter writer;
  std::string error;
  bool opened;
  {
    // Opening may make the file again if a signal's handler removed it.
    MakingPartFile guard;
    opened = writer.open(o.enginePath, path, o.level, &error, o.form, threads);
  }
  if (!opened) {
    diag->error(error);
    return false;
  }
  PackageHeader header = package_header_make(uint16_t(plan.packageEntries), flags, o.title.c_str(),
                                             o.password ? o.passwordText.c_str() : "");
  uint8_t hb[PACKAGE_HEADER_SIZE];
  package_header_format(header, hb);
  writer.write(hb, sizeof hb);

  EntrySink sink(&writer, diag);
  BuildProgress progress{0, plan.entries.size(), 0, plan.newBytes, nullptr, 0, 0, false, 0, 0};
  auto fail = [&](const std::string& message) {
    if (!message.empty()) diag->error(message);
    writer.abandon();
    return false;
  };
  LinkedFiles linkedFiles;  // the files hard links name, each read once
  std::unique_ptr<SourcePicker> sources;
  if (oldTree && o.form == PackageForm::Extended) {
    std::vector<std::string> touched;
    for (const PlannedEntry& p : plan.entries)
      for (const std::string* name : {&p.oldName, &p.newName, &p.backupName})
        if (!name->empty()) touched.push_back(*name);
    sources = std::make_unique<SourcePicker>(*oldTree, touched, threads);
    for (const SourceOffer& s : plan.offers)
      sources->offer(plan.entries[s.entry].newName, plan.entries[s.entry].newFile, s.size, s.entry + 1);
  }
  // An ENT_EXTENSION entry: its record (newName only) and its data.
  auto extension_entry = [&](const std::string& name, const std::vector<uint8_t>& data) {
    EntryRecord x = entry_record_make(ENT_EXTENSION, "", "", engine_name(name).c_str());
    if (!sink.record(x, data.size())) return false;
    sink.data(data.data(), data.size());
    return true;
  };

  // How the package is read comes before any name of it (a package of no
  // entries has none): its names are exact, and what the vendor asked of
  // the engine (--no-undo).
  if (o.form == PackageForm::Extended && !plan.entries.empty() &&
      !extension_entry("", package_options_data(PKG_OPTION_EXACT_NAMES | o.packageOptions)))
    return fail("");

  // The updates and adds are diffed on worker threads, several at once and
  // ahead of the writer, and written here in the plan's order; the digests
  // of files to delete are read there too.
  std::vector<size_t> jobEntry;  // job -> entry
  std::vector<uint64_t> cost;
  for (size_t k = 0; k < plan.entries.size(); k++) {
    const PlannedEntry& p = plan.entries[k];
    if (p.type != ENT_UPDATE && p.type != ENT_ADD && !(o.form == PackageForm::Extended && file_info_wanted(p)))
      continue;
    const TreeNode* n = newTree.find(p.newName);
    jobEntry.push_back(k);
    cost.push_back(work_estimate(p, n ? n->size : 0, sources != nullptr));
  }
  std::vector<EntryWork> works(jobEntry.size());
  // A step of the diff of the entry that the writer is at.
  auto show = [&](const EntryWork::Step& step) {
    BuildProgress now = progress;
    now.indexing = step.indexing;
    now.fileDone = step.done;
    now.fileTotal = step.total;
    now.bytesDone += step.done;
    o.progress(now);
  };
  // The steps that a worker reported while the writer waited for it.
  auto show_steps = [&](EntryWork& w) {
    std::vector<EntryWork::Step> steps;
    {
      std::lock_guard<std::mutex> lock(w.stepsLock);
      steps.swap(w.steps);
    }
    for (const EntryWork::Step& step : steps) show(step);
  };
  OrderedJobs pool(cost, threads, WORK_MEMORY_BUDGET, WORK_AHEAD_PER_THREAD * threads,
                   [&](size_t k, bool onWriter) -> uint64_t {
                     EntryWork& w = works[k];
                     Tick tick;
                     if (o.progress && onWriter) {
                       tick = [&](bool indexing, uint64_t done, uint64_t total) { show({indexing, done, total}); };
                     } else if (o.progress) {
                       // A worker keeps its steps for the writer and wakes it.
                       tick = [&, k](bool indexing, uint64_t done, uint64_t total) {
                         {
                           std::lock_guard<std::mutex> lock(w.stepsLock);
                           w.steps.push_back({indexing, done, total});
                         }
                         pool.nudge(k);
                       };
                     }
                     work_entry(o, sources.get(), plan.entries[jobEntry[k]], jobEntry[k], &w, tick);
                     return w.data.size() + w.info.size();
                   });
  pool.start();
  // The writer looks for new steps at least this often while it waits (a
  // worker's report wakes it at once).
  const auto showEvery = std::chrono::milliseconds(250);
  size_t job = 0;
  for (size_t index = 0; index < plan.entries.size(); index++) {
    const PlannedEntry& p = plan.entries[index];
    progress.current = &p.newName;
    if (o.progress) o.progress(progress);
    std::string line;
    if (job < jobEntry.size() && jobEntry[job] == index) {
      EntryWork& w = works[job];
      std::function<void()> idle;
      if (o.progress) idle = [&] { show_steps(w); };
      pool.wait(job, idle, showEvery);
      if (o.progress) show_steps(w);

      if (!w.ok) return fail(w.error);
      if (!p.ownership.empty() && !extension_entry(p.newName, p.ownership)) return fail("");
      // A delete's info names the file it removes.
      if (!w.info.empty() && !extension_entry(p.type == ENT_DELETE ? p.oldName : p.newName, w.info)) return fail("");
      if (w.sized) {
        std::vector<uint8_t> sizes(EXT_SIZES_SIZE);
        large_sizes_format({w.record->oldSize, w.record->newSize, w.data.size()}, sizes.data());
        if (!extension_entry(p.newName, sizes)) return fail("");
      }
      if (p.type == ENT_DELETE) {
        // Its record follows below, as without the info.
      } else if (!w.streamed) {
        if (!sink.record(*w.record, w.data.size())) return fail("");
        sink.data(w.data.data(), w.data.size());
      } else {
        const uint16_t checksum = w.record->newChecksum;
        const uint64_t size = w.bytes;
        if (!sink.record(*w.record, size)) return fail("");
        uint16_t again = 0;
        uint64_t written = 0;
        progress.fileTotal = size;
        bool ok = read_in_pieces(
            p.newFile,
            [&](const uint8_t* data, size_t n) {
              uint64_t room = size - written;
              size_t take = n < room ? n : size_t(room);
              sink.data(data, take);
              again = checksum_block(again, data, uint32_t(n));
              written += n;
              if (o.progress && written < size) {
                progress.fileDone = written;
                BuildProgress now = progress;
                now.bytesDone += written;
                o.progress(now);
              }
            },
            &error);
        progress.fileDone = progress.fileTotal = 0;
        if (!ok) return fail(error);
        if (written != size || again != checksum) return fail(p.newFile + ": the file changed while the update was built");
      }
      if (w.count == EntryWork::Count::UPDATED) result->updated++;
      if (w.count == EntryWork::Count::RENAMED) result->renamed++;
      if (w.count == EntryWork::Count::ADDED) result->added++;
      progress.bytesDone += w.bytes;
      line.swap(w.line);
      std::vector<uint8_t>().swap(w.data);
      std::vector<uint8_t>().swap(w.info);
      w.record.reset();
      pool.taken(job++);
    }
    EntryRecord e = record_for(p);
    if ((p.type == ENT_MKDIR || p.type == ENT_EXTENSION) && !p.ownership.empty() &&
        !extension_entry(p.newName, p.ownership))
      return fail("");
    if (p.type == ENT_DELETE || p.type == ENT_MKDIR || p.type == ENT_RMDIR) {
      if (!sink.record(e, 0)) return fail("");
      if (p.type == ENT_DELETE && !p.temporary) result->deleted++;
      if (p.type == ENT_MKDIR) result->dirsMade++;
      if (p.type == ENT_RMDIR) result->dirsRemoved++;
      const char* what = p.type == ENT_DELETE ? "delete  " : p.type == ENT_MKDIR ? "mkdir   " : "rmdir   ";
      line = what + engine_name(p.type == ENT_MKDIR ? p.newName : p.oldName);
    }
    if (p.type == ENT_EXTENSION) {
      std::vector<uint8_t> data;
      if (p.extKind != EXT_HARDLINK) data = planned_extension_data(p);
      else if (!hardlink_data(p, &linkedFiles, &data, &error)) return fail(error);
      if (!extension_entry(p.newName, data)) return fail("");
      if (p.extKind == EXT_HARDLINK) {
        result->hardLinks++;
        line = p.separate ? "separate " + engine_name(p.newName)
                          : "hardlink " + engine_name(p.newName) + " => " + engine_name(p.linkTarget);
      } else if (p.extKind == EXT_SYMLINK) {
        result->links++;
        line = "link    " + engine_name(p.newName) + " -> " + p.linkTarget;
      } else if (p.extKind == EXT_SPECIAL) {
        result->specials++;
        line = "node    " + engine_name(p.newName);
      } else if (p.extKind == EXT_OWNERSHIP) {
        line = "owner   " + engine_name(p.newName);
      } else if (p.extKind == EXT_EXCLUDES) {
        line = "exclude";
        for (const PathPattern& x : o.exclude.list()) line += " " + x.text;
      } else if (p.extKind == EXT_STAMPS) {
        line = "set     modes and times of " + std::to_string(p.stampCount) + " names";
      } else {
        line = "set     " + (p.newName.empty() ? std::string(".") : engine_name(p.newName));
      }
    }
    progress.entriesDone++;
    if (o.log && !line.empty()) o.log(line);
  }
  if (o.progress) {
    progress.current = nullptr;
    o.progress(progress);
  }
  // The header gave the count before the entries were written: a reader
  // walks that many and no more.
  if (sink.records != plan.packageEntries) {
    diag->error("the update holds " + std::to_string(sink.records) + " entries where its header says " +
                std::to_string(plan.packageEntries) + " (a file changed while the update was built?)");
    return false;
  }
  result->entries = plan.packageEntries;
  result->streamSize = writer.position();
  if (!writer.finish(&error)) {
    diag->error(error);
    return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0) result->fileSize = uint64_t(st.st_size);
  struct stat engine;
  if (stat(o.enginePath.c_str(), &engine) == 0 && result->fileSize >= uint64_t(engine.st_size) + 12)
    result->compressedSize =
        result->fileSize - uint64_t(engine.st_size) - 12 - (o.form == PackageForm::Extended ? DIGEST_BLOCK_SIZE : 0);
  return true;
}

namespace {

// Both trees, neither read unless both are there. False when a root is
// missing; the scans' errors go to diag.
bool scan_trees(const BuildOptions& o, Tree* oldTree, Tree* newTree, Diagnostics* diag) {
  bool roots = check_tree_root(o.oldDir, diag);
  roots = check_tree_root(o.newDir, diag) && roots;
  if (!roots) return false;
  scan_tree(o.oldDir, o.skipSpecial, oldTree, diag, o.form, o.oneFileSystem, o.specials,
            attributes_carried(o), &o.exclude);
  scan_tree(o.newDir, o.skipSpecial, newTree, diag, o.form, o.oneFileSystem, o.specials, true, &o.exclude);
  return true;
}

// The complete part file takes the output's name (with the time of
// SOURCE_DATE_EPOCH when set), or is copied to standard output.
bool place_update(const BuildOptions& o, PartFile* part, Diagnostics* diag) {
  std::string error;
  bool placed = o.output == STANDARD_OUTPUT
                    ? part->copy_to_standard_output(&error)
                    : stamp_build_time(o, part->path(), &error) && part->place(o.output, o.force, &error);
  if (!placed) diag->error(error);
  return placed;
}

}  // namespace

bool build_update(const BuildOptions& o, BuildResult* result, Diagnostics* diag) {
  *result = BuildResult();
  const size_t errorsBefore = diag->errors.size();
  // Check: every problem that needs neither tree, found before any work.
  check_settings(o, diag);
  check_output(o.output, o.force, {o.oldDir, o.newDir}, diag);
  // Scan.
  Tree oldTree, newTree;
  if (!scan_trees(o, &oldTree, &newTree, diag) || diag->errors.size() != errorsBefore) return false;
  // Plan.
  Plan plan;
  if (!prepare_update(o, oldTree, newTree, &plan, diag)) return false;
  // Write, to a part file beside the output: only a complete update takes
  // its name.
  PartFile part;
  std::string error;
  if (!part.create(part_prefix(o.output), &error)) {
    diag->error(error);
    return false;
  }
  if (!write_update(o, newTree, plan, part.path(), result, diag, &oldTree)) return false;
  // Built to be measured: the part file goes when it is left.
  if (is_null_device(o.output)) return true;
  // Place.
  return place_update(o, &part, diag);
}

}  // namespace builder
