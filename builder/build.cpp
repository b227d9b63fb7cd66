// Building an update: the checks, the plan, and the package written entry by
// entry through the streaming writer.
#include "builder/build.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builder/diff.h"
#include "builder/extension.h"
#include "builder/files.h"
#include "builder/plan.h"
#include "package/extension.h"
#include "package/records.h"
#include "package/writer.h"
#include "platform/os2.h"
#include "update/update.h"

namespace builder {

namespace {

// A renamed file is patched only when the patch is clearly smaller than the
// file: otherwise adding it whole costs about the same and does not depend
// on the old file being there.
constexpr uint64_t RENAME_WORTH_NUM = 9, RENAME_WORTH_DEN = 10;

std::string real_dir(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool inside(const std::string& dir, const std::string& path) {
  return !dir.empty() && (path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0);
}

// The output must not land in a tree that is being read: a scan would see it.
void check_output_place(const BuildOptions& o, Diagnostics* diag) {
  std::string parent = parent_path(o.output);
  std::string dir = real_dir(parent.empty() ? (o.output[0] == '/' ? "/" : ".") : parent);
  if (dir.empty()) {
    diag->error(o.output + ": the directory for the update does not exist");
    return;
  }
  std::string out = dir + "/" + base_name(o.output);
  for (const std::string* tree : {&o.oldDir, &o.newDir}) {
    if (inside(real_dir(*tree), out)) diag->error(o.output + ": the update would be written inside " + *tree);
  }
  struct stat st;
  if (stat(o.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) diag->error(o.output + ": is a directory");
}

void fill_time(int64_t mtime, EntryRecord* e) {
  FDATE date;
  FTIME time;
  platform_time_to_fdate(mtime, &date, &time);
  e->fileDate = date;
  e->fileTime = time;
}

// Writes an entry's record and data through the writer, keeping entryEnd
// within the 32-bit stream positions.
class EntrySink {
 public:
  EntrySink(UpdateFileWriter* writer, Diagnostics* diagnostics) : w(writer), diag(diagnostics) {}
  bool record(EntryRecord e, uint64_t dataSize) {
    uint64_t end = w->position() + ENTRY_RECORD_SIZE + dataSize;
    if (end > 0xFFFFFFFFu) {
      diag->error("the package stream would pass 4 GiB, which the format cannot carry");
      return false;
    }
    e.entryEnd = uint32_t(end);
    uint8_t b[ENTRY_RECORD_SIZE];
    entry_record_format(e, b);
    w->write(b, sizeof b);
    return true;
  }
  void data(const uint8_t* p, size_t n) { w->write(p, n); }

 private:
  UpdateFileWriter* w;
  Diagnostics* diag;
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

}  // namespace

std::string title_problem(const std::string& title) {
  if (title.size() > TITLE_FIELD_SIZE - 1)
    return "the title is " + std::to_string(title.size()) + " characters long; at most 66 fit";
  if (title.find('\0') != std::string::npos) return "the title holds a NUL character";
  return "";
}

std::string password_problem(const std::string& password) {
  if (password.empty()) return "the password is empty";
  if (password.size() > PASSWORD_FIELD_SIZE - 1)
    return "the password is " + std::to_string(password.size()) + " characters long; at most 24 fit";
  if (password.find('\0') != std::string::npos) return "the password holds a NUL character";
  return "";
}

bool build_update(const BuildOptions& o, BuildResult* result, Diagnostics* diag) {
  *result = BuildResult();
  size_t errorsBefore = diag->errors.size();
  if (std::string p = title_problem(o.title); !p.empty()) diag->error(p);
  if (o.password)
    if (std::string p = password_problem(o.passwordText); !p.empty()) diag->error(p);
  if (access(o.enginePath.c_str(), R_OK) != 0)
    diag->error(o.enginePath + ": cannot read the engine: " + std::strerror(errno));
  check_output_place(o, diag);
  Tree oldTree, newTree;
  scan_tree(o.oldDir, o.skipSpecial, &oldTree, diag, !o.compat);
  scan_tree(o.newDir, o.skipSpecial, &newTree, diag, !o.compat);
  if (diag->errors.size() != errorsBefore) return false;

  PlanOptions planOptions;
  planOptions.backupSuffix = o.backupSuffix;
  planOptions.deleteBackup = o.deleteBackup;
  planOptions.detectRenames = o.detectRenames;
  planOptions.extensions = !o.compat;
  Plan plan;
  if (!make_plan(oldTree, newTree, planOptions, &plan, diag)) return false;
  // Each update and add has its EXT_FILE_INFO entry in front of it.
  uint64_t entryCount = plan.entries.size();
  if (!o.compat)
    for (const PlannedEntry& e : plan.entries)
      if (e.type == ENT_UPDATE || e.type == ENT_ADD) entryCount++;
  if (entryCount > 0xFFFF) {
    diag->error("the update needs " + std::to_string(entryCount) +
                " entries; a package holds at most 65535");
    return false;
  }
  if (plan.entries.empty()) diag->warning("the trees hold the same files: the update changes nothing");

  uint64_t addBytes = 0, bytesTotal = 0;
  for (const PlannedEntry& e : plan.entries) {
    const TreeNode* n = e.type == ENT_ADD || e.type == ENT_UPDATE ? newTree.find(e.newName) : nullptr;
    uint64_t size = n ? n->size : 0;
    if (e.type == ENT_ADD) addBytes += size;
    bytesTotal += size;
  }
  if (PACKAGE_HEADER_SIZE + ENTRY_RECORD_SIZE * plan.entries.size() + addBytes > 0xFFFFFFFFu) {
    diag->error("the added files alone make a package stream of 4 GiB or more, which the format cannot carry");
    return false;
  }

  uint16_t flags = 0;
  if (!o.title.empty()) flags |= PKG_SHOW_TITLE;
  if (o.password) flags |= PKG_PASSWORD;
  if (o.deleteBackup) flags |= PKG_DELETE_BACKUP;
  if (o.verifyFirst) flags |= PKG_VERIFY_FIRST;
  if (o.searchSubdirs) flags |= PKG_SEARCH_SUBDIRS;

  // The file is written under a temporary name beside the output and takes
  // the output's name only when it is complete.
  std::string partial = o.output + ".part" + std::to_string(getpid());
  UpdateFileWriter writer;
  std::string error;
  if (!writer.open(o.enginePath, partial, o.level, &error, !o.compat)) {
    diag->error(error);
    return false;
  }
  PackageHeader header = package_header_make(uint16_t(entryCount), flags, o.title.c_str(),
                                             o.password ? o.passwordText.c_str() : "");
  uint8_t hb[PACKAGE_HEADER_SIZE];
  package_header_format(header, hb);
  writer.write(hb, sizeof hb);

  EntrySink sink(&writer, diag);
  BuildProgress progress{0, plan.entries.size(), 0, bytesTotal, nullptr};
  auto fail = [&](const std::string& message) {
    if (!message.empty()) diag->error(message);
    writer.abandon();
    return false;
  };
  std::vector<uint8_t> oldData, newData;
  // An ENT_EXTENSION entry: its record (newName only) and its data.
  auto extension_entry = [&](const std::string& name, const std::vector<uint8_t>& data) {
    EntryRecord x = entry_record_make(ENT_EXTENSION, "", "", engine_name(name).c_str());
    if (!sink.record(x, data.size())) return false;
    sink.data(data.data(), data.size());
    return true;
  };
  for (PlannedEntry& p : plan.entries) {
    progress.current = &p.newName;
    if (o.progress) o.progress(progress);
    EntryRecord e = record_for(p);
    std::string line;
    if (p.type == ENT_UPDATE) {
      if (!read_whole_file(p.oldFile, &oldData, &error) || !read_whole_file(p.newFile, &newData, &error))
        return fail(error);
      PatchStats stats;
      std::vector<uint8_t> patch =
          make_patch(oldData.data(), oldData.size(), newData.data(), newData.size(), &stats);
      if (p.rename && !p.temporary &&
          patch.size() * RENAME_WORTH_DEN > newData.size() * RENAME_WORTH_NUM) {
        rename_to_add(&p);
        e = record_for(p);
      } else {
        e.oldChecksum = checksum_block(0, oldData.data(), uint32_t(oldData.size()));
        e.newChecksum = checksum_block(0, newData.data(), uint32_t(newData.size()));
        e.oldSize = uint32_t(oldData.size());
        e.newSize = uint32_t(newData.size());
        fill_time(p.mtime, &e);
        if (!o.compat) {
          uint8_t oldDigest[SHA256_DIGEST_SIZE], newDigest[SHA256_DIGEST_SIZE];
          sha256(oldData.data(), oldData.size(), oldDigest);
          sha256(newData.data(), newData.size(), newDigest);
          if (!extension_entry(p.newName, file_info_data(p, oldDigest, newDigest))) return fail("");
        }
        if (!sink.record(e, patch.size())) return fail("");
        sink.data(patch.data(), patch.size());
        if (p.temporary) {
          if (p.rename) result->renamed++;
          line = "update  " + engine_name(p.oldName) + " -> " + engine_name(p.newName) + " (intermediate step)";
        } else if (p.rename) {
          result->renamed++;
          line = "rename  " + engine_name(p.oldName) + " -> " + engine_name(p.newName) + ", " +
                 describe_patch(stats, patch.size());
        } else {
          result->updated++;
          line = "update  " + engine_name(p.newName) + ", " + describe_patch(stats, patch.size());
        }
        progress.bytesDone += newData.size();
      }
    }
    if (p.type == ENT_ADD) {
      uint16_t checksum;
      uint64_t size;
      uint8_t digest[SHA256_DIGEST_SIZE];
      if (!file_sums_of(p.newFile, &checksum, digest, &size, &error)) return fail(error);
      e.newChecksum = checksum;
      e.newSize = uint32_t(size);
      fill_time(p.mtime, &e);
      if (!o.compat && !extension_entry(p.newName, file_info_data(p, nullptr, digest))) return fail("");
      if (!sink.record(e, size)) return fail("");
      uint16_t again = 0;
      uint64_t written = 0;
      bool ok = read_in_pieces(
          p.newFile,
          [&](const uint8_t* data, size_t n) {
            uint64_t room = size - written;
            size_t take = n < room ? n : size_t(room);
            sink.data(data, take);
            again = checksum_block(again, data, uint32_t(n));
            written += n;
          },
          &error);
      if (!ok) return fail(error);
      if (written != size || again != checksum) return fail(p.newFile + ": the file changed while the update was built");
      result->added++;
      progress.bytesDone += size;
      line = "add     " + engine_name(p.newName) + ", " + std::to_string(size) + " bytes";
    }
    if (p.type == ENT_DELETE || p.type == ENT_MKDIR || p.type == ENT_RMDIR) {
      if (!sink.record(e, 0)) return fail("");
      if (p.type == ENT_DELETE && !p.temporary) result->deleted++;
      if (p.type == ENT_MKDIR) result->dirsMade++;
      if (p.type == ENT_RMDIR) result->dirsRemoved++;
      const char* what = p.type == ENT_DELETE ? "delete  " : p.type == ENT_MKDIR ? "mkdir   " : "rmdir   ";
      line = what + engine_name(p.type == ENT_MKDIR ? p.newName : p.oldName);
    }
    if (p.type == ENT_EXTENSION) {
      if (!extension_entry(p.newName, planned_extension_data(p))) return fail("");
      if (p.extKind == EXT_SYMLINK) {
        result->links++;
        line = "link    " + engine_name(p.newName) + " -> " + p.linkTarget;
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
  result->entries = entryCount;
  result->streamSize = writer.position();
  if (!writer.finish(&error)) {
    diag->error(error);
    return false;
  }
  if (std::rename(partial.c_str(), o.output.c_str()) != 0) {
    diag->error(o.output + ": cannot write: " + std::strerror(errno));
    unlink(partial.c_str());
    return false;
  }
  struct stat st;
  if (stat(o.output.c_str(), &st) == 0) result->fileSize = uint64_t(st.st_size);
  struct stat engine;
  if (stat(o.enginePath.c_str(), &engine) == 0 && result->fileSize >= uint64_t(engine.st_size) + 12)
    result->compressedSize = result->fileSize - uint64_t(engine.st_size) - 12;
  return true;
}

}  // namespace builder
