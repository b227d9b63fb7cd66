// The data of the extension entries the builder writes, and the file sums they carry.
#include "builder/writer/extension.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "builder/io/files.h"
#include "builder/writer/update_file.h"
#include "package/checksum.h"
#include "package/extension.h"

namespace builder {

namespace {

// Starts from a zeroed record, so a field whose flag stays clear is zero. The time flag is set for
// every caller; one whose entry must leave the time alone has to clear it afterwards, as
// planned_extension_data and pack_stamps do when setTime is false.
ExtensionData attributes_of(const PlannedEntry& p, uint8_t kind, bool mode) {
  ExtensionData x{};
  x.kind = kind;
  x.flags = EXT_HAS_TIME;
  x.mtimeSeconds = p.mtime;
  x.mtimeNanoseconds = p.mtimeNsec;
  if (mode) {
    x.flags |= EXT_HAS_MODE;
    x.mode = p.mode & EXT_MODE_BITS;
  }
  return x;
}

// The buffer is made as large as any record can be, then cut to the length that extension_format
// returns.
std::vector<uint8_t> formatted(const ExtensionData& x) {
  std::vector<uint8_t> out(EXT_DATA_MAX);
  out.resize(extension_format(x, out.data()));
  return out;
}

}  // namespace

std::vector<uint8_t> file_info_data(const PlannedEntry& p, const uint8_t* oldDigest,
                                    const uint8_t* newDigest) {
  ExtensionData x = attributes_of(p, EXT_FILE_INFO, true);
  x.flags |= EXT_HAS_NEW_DIGEST;
  if (p.config) x.flags |= EXT_CONFIG_FILE;
  std::memcpy(x.newDigest, newDigest, SHA256_DIGEST_SIZE);
  if (p.sparse) x.flags |= EXT_SPARSE;
  if (oldDigest) {
    x.flags |= EXT_HAS_OLD_DIGEST;
    std::memcpy(x.oldDigest, oldDigest, SHA256_DIGEST_SIZE);
  }
  return formatted(x);
}

std::vector<uint8_t> delete_info_data(const uint8_t* oldDigest, const uint8_t* newDigest) {
  ExtensionData x{};
  x.kind = EXT_FILE_INFO;
  x.flags = EXT_HAS_OLD_DIGEST;
  std::memcpy(x.oldDigest, oldDigest, SHA256_DIGEST_SIZE);
  if (newDigest) {
    x.flags |= EXT_HAS_NEW_DIGEST;
    std::memcpy(x.newDigest, newDigest, SHA256_DIGEST_SIZE);
  }
  return formatted(x);
}

// The fixed part is laid down first with a zero count, which is filled in once the loop knows how
// many patterns went in. *left starts at the full number and drops by one per stored pattern: with
// five patterns of which the third does not fit, two are stored and *left ends at 3.
std::vector<uint8_t> excludes_data(const PathPatterns& patterns, size_t* left) {
  std::vector<uint8_t> out(EXT_EXCLUDES_FIXED, 0);
  std::memcpy(out.data(), EXT_MAGIC, sizeof EXT_MAGIC);
  out[4] = EXT_VERSION;
  out[5] = EXT_EXCLUDES;
  uint16_t count = 0;
  *left = patterns.list().size();
  for (const PathPattern& p : patterns.list()) {
    // Each pattern costs one length byte plus its text. The loop stops at the first that does not
    // fit, even if a later one is shorter, so the stored ones are an unbroken start of the list.
    // The count has two bytes, hence the 0xFFFF limit.
    if (out.size() + 1 + p.text.size() > EXT_STAMPS_DATA_MAX || count == 0xFFFF) break;
    out.push_back(uint8_t(p.text.size()));
    out.insert(out.end(), p.text.begin(), p.text.end());
    count++;
    --*left;
  }
  put_le(out.data() + EXT_HEADER_SIZE, count, 2);
  return out;
}

std::vector<uint8_t> package_options_data(uint32_t options) {
  ExtensionData x{};
  x.kind = EXT_PACKAGE_OPTIONS;
  x.options = options;
  return formatted(x);
}

std::vector<uint8_t> planned_extension_data(const PlannedEntry& p) {
  // These kinds bring their data ready made; for EXT_STAMPS, pack_stamps has built it, count
  // included.
  if (p.extKind == EXT_STAMPS || p.extKind == EXT_OWNERSHIP || p.extKind == EXT_EXCLUDES) return p.extData;
  if (p.extKind == EXT_SPECIAL) {
    ExtensionData x = attributes_of(p, EXT_SPECIAL, true);
    x.specialType = p.specialType;
    x.devMajor = p.devMajor;
    x.devMinor = p.devMinor;
    return formatted(x);
  }
  if (p.extKind == EXT_SYMLINK) {
    ExtensionData x = attributes_of(p, EXT_SYMLINK, false);
    x.targetLength = uint16_t(p.linkTarget.size());
    std::memcpy(x.target, p.linkTarget.data(), p.linkTarget.size());
    return formatted(x);
  }
  // Every kind not handled above is written as EXT_SET_INFO.
  ExtensionData x = attributes_of(p, EXT_SET_INFO, p.setMode);
  if (!p.setTime) x.flags &= uint16_t(~EXT_HAS_TIME), x.mtimeSeconds = 0, x.mtimeNanoseconds = 0;
  return formatted(x);
}

bool hardlink_data(const PlannedEntry& p, LinkedFiles* files, std::vector<uint8_t>* data, std::string* error) {
  ExtensionData x{};
  x.kind = EXT_HARDLINK;
  if (p.separate) x.flags = HARDLINK_SEPARATE;
  x.linkNames = p.linkNames;
  // The cache is keyed by path, and an entry goes in only after a successful read, so a failed one
  // leaves nothing behind for later links.
  auto known = files->find(p.newFile);
  if (known == files->end()) {
    LinkedFile f;
    uint16_t checksum;
    if (!file_sums_of(p.newFile, &checksum, f.digest, &f.size, error)) return false;
    known = files->emplace(p.newFile, f).first;
  }
  x.linkSize = known->second.size;
  std::memcpy(x.newDigest, known->second.digest, SHA256_DIGEST_SIZE);
  // The old tree's file under the name is the vendor's version, which the
  // link replaces without keeping it.
  if (!p.oldFile.empty()) {
    // Only the digest is wanted here; the checksum and size are discarded, and this read bypasses
    // the cache.
    uint16_t checksum;
    uint64_t size;
    if (!file_sums_of(p.oldFile, &checksum, x.oldDigest, &size, error)) return false;
    x.flags |= HARDLINK_HAS_OLD_DIGEST;
  }
  const std::string first = engine_name(p.linkTarget);
  x.targetLength = uint16_t(first.size());
  std::memcpy(x.target, first.data(), first.size());
  *data = formatted(x);
  return true;
}

// Entries are moved out of the plan into a new vector that replaces it at the end. At most one
// list is open at a time, and finish closes it.
void pack_stamps(Plan* plan) {
  std::vector<PlannedEntry> out;
  PlannedEntry list;
  StampReader state{};
  auto finish = [&] {
    if (list.stampCount == 0) return;
    // The count goes over the two zero bytes that were put in when the list was opened.
    put_le(list.extData.data() + EXT_HEADER_SIZE, list.stampCount, 2);
    out.push_back(std::move(list));
    // A moved-from entry keeps its stampCount, so without this fresh one the next stamp would be
    // appended to a list that has no header.
    list = PlannedEntry();
  };
  for (PlannedEntry& p : plan->entries) {
    // A name longer than a stamp holds keeps its own EXT_SET_INFO.
    bool stamp = p.type == ENT_EXTENSION && p.extKind == EXT_SET_INFO && p.newName.size() <= ENGINE_NAME_MAX;
    if (!stamp) {
      // The open list must go out before this entry, or its stamps would land behind an entry they
      // preceded in the plan.
      finish();
      out.push_back(std::move(p));
      continue;
    }
    ExtensionData info = attributes_of(p, EXT_SET_INFO, p.setMode);
    if (!p.setTime) info.flags &= uint16_t(~EXT_HAS_TIME);
    // Such an entry disappears from the plan and does not end the run.
    if (info.flags == 0) continue;  // nothing to set
    // The stamp's real length is not known yet, so room for the longest one is required.
    if (list.stampCount == 0xFFFF || list.extData.size() + EXT_STAMP_MAX > EXT_STAMPS_DATA_MAX) finish();
    if (list.stampCount == 0) {
      list.type = ENT_EXTENSION;
      list.extKind = EXT_STAMPS;
      list.extData.assign(EXT_MAGIC, EXT_MAGIC + 4);
      list.extData.insert(list.extData.end(), {EXT_VERSION, EXT_STAMPS, 0, 0});
      // stamp_format carries this state from one stamp to the next; a new list starts afresh so
      // that it does not depend on the one before.
      state = StampReader{};
    }
    uint8_t one[EXT_STAMP_MAX];
    std::string name = engine_name(p.newName);
    uint32_t n = stamp_format(&state, name.c_str(), info, one);
    list.extData.insert(list.extData.end(), one, one + n);
    list.stampCount++;
  }
  finish();
  plan->entries.swap(out);
}

bool file_sums_of(const std::string& path, uint16_t* checksum, uint8_t digest[SHA256_DIGEST_SIZE],
                  uint64_t* size, std::string* error) {
  uint16_t h = 0;
  uint64_t n = 0;
  Sha256State s;
  sha256_init(&s);
  bool ok = read_in_pieces(
      path,
      [&](const uint8_t* p, size_t count) {
        // The checksum of the pieces so far is fed back in, so pieces must arrive in file order.
        h = checksum_block(h, p, uint32_t(count));
        sha256_update(&s, p, count);
        n += count;
      },
      error);
  // The outputs are filled in even when the read failed, so they mean something only if the result
  // is true.
  sha256_final(&s, digest);
  *checksum = h;
  *size = n;
  return ok;
}

}  // namespace builder
