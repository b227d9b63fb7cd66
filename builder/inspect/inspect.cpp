// Reading an update back with the engine's own decoder.
#include "builder/inspect/inspect.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "builder/checks/target.h"
#include "lh5/stream.h"
#include "package/container.h"
#include "package/entries.h"
#include "package/extension.h"
#include "package/large.h"
#include "package/patch.h"
#include "platform/os2.h"

namespace builder {

namespace {

// The package stream as the package walker's source (package/entries.h),
// read in order with the engine's own decoder and copied when asked.
class StreamReader {
 public:
  // keep may be null: the bytes are then decoded but not collected. read() only appends to it, so
  // whoever passes a vector empties it first, as inspect_update and inspect_standard_input do.
  explicit StreamReader(std::vector<uint8_t>* keep) : copy(keep) {}
  uint32_t position() const { return stream_position(); }
  uint32_t size() const { return stream_size(); }
  bool failed() const { return stream_failed(); }
  // The n bytes are appended whether or not the decoder could deliver them. Nothing is reported
  // here, so a caller asks failed() or exhausted() after reading.
  void read(void* buffer, uint32_t n) {
    stream_read(buffer, n);
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    if (copy) copy->insert(copy->end(), p, p + n);
  }
  uint8_t byte() {
    uint8_t b;
    read(&b, 1);
    return b;
  }
  // Whether the stream has nothing more to give: it failed, or its codes
  // took bits behind its compressed bytes (what it decodes from then on is
  // not in the file, however large its N).
  bool exhausted() const { return stream_failed() || stream_overran(); }
  // Passes over bytes up to offset, or up to where the stream gives out:
  // with the stream kept or not, what follows finds it exhausted at once
  // and the walk ends as damaged, rather than over zero bits towards N.
  void pass(uint32_t offset) {
    // With no copy to fill, the decoder may skip by itself. With one, the bytes have to go through
    // read(), or the copy would lack the part passed over.
    if (!copy) {
      if (stream_position() < offset) stream_skip_whole(offset);
      return;
    }
    uint8_t buf[65536];
    while (stream_position() < offset && !exhausted()) {
      // The last round is cut to what is missing. For 150000 bytes the loop reads 65536, 65536 and
      // 18928, so the position never goes beyond offset.
      uint32_t n = offset - stream_position();
      read(buf, n < sizeof buf ? n : uint32_t(sizeof buf));
    }
  }
  // Appends the bytes up to offset to *out, piece by piece: the memory taken
  // grows with the bytes the stream gives, not with what offset claims.
  // False when the stream gave out first.
  bool take(uint32_t offset, std::vector<uint8_t>* out) {
    // An entry that claims gigabytes in a stream that ends early costs one piece more than the
    // stream really gave, because the vector grows by at most 64 KiB before exhausted() is asked
    // again.
    constexpr uint32_t PIECE = 1 << 16;
    while (stream_position() < offset && !exhausted()) {
      uint32_t n = std::min(offset - stream_position(), PIECE);
      size_t at = out->size();
      out->resize(at + n);
      read(out->data() + at, n);
    }
    // Reaching offset is not enough: the last piece may have been decoded from bits behind the
    // compressed bytes, and then the position is right but the data is not. An offset already
    // reached appends nothing.
    return stream_position() >= offset && !exhausted();
  }
  // The walker's move to an entry's end, and to the end of the stream: as
  // the engine makes it, so false also for codes that took bits behind the
  // compressed bytes.
  bool skip_to(uint32_t offset) {
    // Both branches must give the same verdict, so that an update is judged alike whether its
    // stream is kept or not. pass() returns nothing, hence the explicit test after it.
    if (!copy) return stream_skip_whole(offset);
    pass(offset);
    return !stream_failed() && !stream_overran();
  }

 private:
  // Not owned. Null when the caller did not ask for the decompressed package.
  std::vector<uint8_t>* copy;
};

// An entry's data as the source of the patch walker: the stream up to
// entryEnd, read through the reader so that its copy is kept.
struct EntryData {
  StreamReader& in;
  StreamSpan span;
  uint32_t left() const { return span.left(); }
  uint8_t get_byte() { return in.byte(); }
  // Stricter than the reader's own failed(): an overrun counts too, so the patch walk does not go
  // on over bits that are not in the file.
  bool failed() const { return in.exhausted(); }
  // The walker gives a count but pass() wants a place in the stream, so the count is added to the
  // current position.
  void skip(uint32_t count) { in.pass(stream_position() + count); }
};

// What inspect does with each entry: counts what an update's patch does and
// holds an added file's data to its newSize, then lists the entry.
struct InspectEntries {
  InspectedUpdate* update;
  std::string problem;  // why the walk was stopped
  // Filled by data() and pushed onto the list by done(), so it carries one entry between these two
  // calls.
  InspectedEntry entry;
  std::unique_ptr<EntryRecord> longNames;  // what the EXT_LONG_NAMES just read gave, for the entry behind
  LargeSizes sizes{};         // the last EXT_SIZES read
  bool sizesPending = false;  // it stands right in front of this entry (long names aside)
  // Entered with the stream just behind the entry's record. False stops the walk, and inspect_open
  // then prints problem. True is also returned when the stream gave out, because the walk notices
  // that itself and has the better message.
  bool data(uint32_t, const EntryRecord& read, StreamReader& in) {
    // Starts afresh: otherwise an entry would keep the patch, the delta or the extension kind of
    // the one before it.
    entry = InspectedEntry{};
    std::unique_ptr<EntryRecord> named;
    if (longNames) {
      // The record handed in is const, so the long names are put into a copy, and r below refers
      // to whichever of the two holds the full names.
      named = std::make_unique<EntryRecord>(read);
      if (!long_names_apply(*longNames, named.get())) {
        problem = "the entry behind long names has names of its own";
        return false;
      }
      // Long names serve one entry only. Left in place they would be applied to the next entry as
      // well.
      longNames.reset();
    }
    const EntryRecord& r = named ? *named : read;
    entry.record = InspectedRecord{r.type,        r.oldName,   r.backupName, r.newName,  r.oldChecksum, r.newChecksum,
                                   r.oldSize,     r.newSize,   r.fileTime,   r.fileDate, r.entryEnd};
    // The record is already read, so its size is taken off to get the place in the decompressed
    // stream where the entry begins.
    entry.position = stream_position() - ENTRY_RECORD_SIZE;
    entry.dataSize = r.entryEnd - stream_position();
    if (r.type == ENT_UPDATE) {
      entry.hasPatch = true;
      // The patch commands are read through the reader and not straight from the decoder, so a
      // kept copy of the stream also holds the patch bytes.
      EntryData data{in, StreamSpan{r.entryEnd}};
      if (patch_walk(data, entry.stats) != PATCH_WALK_DONE) {
        // A stream that gave out is the walk's to report.
        if (in.exhausted()) return true;
        problem = patch_walk_text(PATCH_WALK_TRUNCATED);
        return false;
      }
      // What the patch's commands really took, which can be less than dataSize, the room up to
      // entryEnd. If the record's data begins at 1000 and the walk ends at 1300, the patch is 300
      // bytes.
      entry.patchSize = stream_position() - entry.position - ENTRY_RECORD_SIZE;
    }
    if (r.type == ENT_EXTENSION) {
      // The whole data of ours (a few bytes), the head of a delta; a delta
      // is read whole and listed. A stream that gives out first is the
      // walk's to report, at its move to entryEnd.
      std::vector<uint8_t> data;
      if (!in.take(r.entryEnd, &data)) return true;
      // The length is tested first, so the magic, the version at byte 4 and the kind at byte 5 are
      // looked at only when a whole header is there. Data that fails a test leaves extKind at its
      // initial value and is listed without a known kind.
      if (data.size() >= EXT_HEADER_SIZE && memcmp(data.data(), EXT_MAGIC, sizeof EXT_MAGIC) == 0 &&
          data[4] == EXT_VERSION)
        entry.extKind = data[5];
      // An EXT_SIZES gives the sizes of the delta right behind it.
      const bool sized = sizesPending;
      // A long names entry leaves the pending sizes alone, so in the order EXT_SIZES,
      // EXT_LONG_NAMES, EXT_DELTA the delta still gets them. An extension of another kind replaces
      // the flag, and one that is not a well-formed EXT_SIZES clears it.
      if (entry.extKind != EXT_LONG_NAMES)
        sizesPending = entry.extKind == EXT_SIZES && large_sizes_parse(data.data(), uint32_t(data.size()), &sizes);
      if (entry.extKind == EXT_DELTA || entry.extKind == EXT_DELTA_ADD) {
        // The sizes are replaced before delta_read is called, so the delta is checked against the
        // sizes that the listing and the byte totals will show.
        if (sized) {
          entry.record.oldSize = sizes.oldSize;
          entry.record.newSize = sizes.newSize;
        }
        // Set even when the delta turns out malformed: the text and the JSON then show
        // deltaProblem in place of the counts.
        entry.hasDelta = true;
        entry.deltaProblem = delta_read(data.data(), data.size(), entry.record.oldSize, entry.record.newSize, sized,
                                        &entry.delta);
      }
      if (entry.extKind == EXT_LONG_NAMES) {
        // Parsed into a fresh record that waits for the next call of data(). When the parse fails
        // it is dropped, and the entry behind is listed with the names of its own record.
        longNames = std::make_unique<EntryRecord>();
        if (!long_names_parse(data.data(), uint32_t(std::min<size_t>(data.size(), EXT_LONG_NAMES_MAX)), longNames.get()))
          longNames.reset();
      } else {
        // An owner's entry is kept whole (up to its own bound) for its names.
        const size_t most = entry.extKind == EXT_OWNERSHIP ? OWN_DATA_MAX : EXT_DATA_MAX;
        // Too much data is cut back to the header, not to the bound, so half a body is never kept
        // as if it were whole. This has to come after delta_read, which needs all the bytes of a
        // delta.
        if (data.size() > most) data.resize(std::min<size_t>(data.size(), EXT_HEADER_SIZE));
      }
      entry.extData.swap(data);
    }
    // An added file lies in the stream as it is, so its length must equal newSize. With 100 bytes
    // of data and a newSize of 120 the walk stops with "its data is 100 bytes, newSize says 120".
    if (r.type == ENT_ADD && entry.dataSize != r.newSize) {
      problem = "its data is " + std::to_string(entry.dataSize) + " bytes, newSize says " +
                std::to_string(r.newSize);
      return false;
    }
    return true;
  }
  // Relies on data() having just run for the same entry. The record passed in is ignored, because
  // entry may hold long names and sizes that the record lacks.
  void done(uint32_t, const EntryRecord&) { update->entries.push_back(entry); }
};

// Closes the file on each way out of the functions that use it. A flag of its own is needed
// because 0 is a valid handle, so hf alone cannot tell whether there is something to close.
struct OpenFile {
  HFILE hf = 0;
  bool open = false;
  ~OpenFile() {
    if (open) DosClose(hf);
  }
};

// Unpacks the DOS form: 7 bits of year from 1980, 4 of month, 5 of day; 5 bits of hour, 6 of
// minute, 5 of seconds in steps of two. Date 0x5A21 with time 0x6BAF gives 2025-01-01 13:29:30.
// Fields are not checked, so a date and time of zero print as 1980-00-00 00:00:00.
std::string date_text(uint16_t date, uint16_t time) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + (date >> 9), (date >> 5) & 15u,
                date & 31u, time >> 11, (time >> 5) & 63u, (time & 31u) * 2);
  return buf;
}

// Padded to four digits, so 10 becomes 0x000A. Six characters and the terminator fit the buffer
// for each 16-bit value.
std::string hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

struct FlagName {
  uint16_t bit;
  const char* name;
};
// The order here is the order in both outputs. A bit that is not in the table still shows in the
// flags number, just without a name. inspect_json puts the names between quotes unescaped, so they
// must stay free of quotes and backslashes.
constexpr FlagName FLAG_NAMES[] = {{PKG_SHOW_TITLE, "show-title"},
                                   {PKG_PASSWORD, "password"},
                                   {PKG_DELETE_BACKUP, "delete-backup"},
                                   {PKG_VERIFY_FIRST, "verify-first"},
                                   {PKG_SEARCH_SUBDIRS, "search-subdirs"}};

}  // namespace

// Used for the text listing and, unescaped, for the JSON field "type". A code without a name keeps
// its number, so 200 gives "type 200".
std::string entry_type_name(uint8_t type) {
  switch (type) {
    case ENT_UPDATE: return "update";
    case ENT_ADD: return "add";
    case ENT_DELETE: return "delete";
    case ENT_MKDIR: return "mkdir";
    case ENT_RMDIR: return "rmdir";
    case ENT_EXTENSION: return "extension";
    default: return "type " + std::to_string(type);
  }
}

namespace {

// The ELF header's class, byte order and machine, as far as it is there,
// and the target they name with the header's flags.
template <class ReadAt>
EngineTarget target_of(ReadAt& readAt) {
  EngineTarget t;
  // Large enough for the farthest field read below: e_flags of a 64-bit header, at 48 and 4 bytes
  // long, ends at 52.
  uint8_t h[52];
  // Twenty bytes reach just past the machine field at 18, the same place in both classes. A short
  // file, another magic or an unknown class or byte order returns the target as it was created.
  if (!readAt(0, h, 20) || memcmp(h, "\x7F" "ELF", 4) != 0 || (h[4] != 1 && h[4] != 2) ||
      (h[5] != 1 && h[5] != 2))
    return t;
  t.elf = true;
  t.bits = h[4] == 2 ? 64 : 32;
  t.littleEndian = h[5] == 1;
  // Read in the byte order that the file itself declares, not in the host's: 62 is stored as 3E 00
  // in a little-endian file and as 00 3E in a big-endian one.
  t.machine = uint16_t(get_ordered(h + 18, 2, !t.littleEndian));
  // e_flags lies behind the entry point and the two table offsets.
  const uint32_t flagsAt = t.bits == 64 ? 0x30 : 0x24;
  // If the flags cannot be read, only the name stays empty. The class, byte order and machine
  // found so far are still reported.
  if (readAt(flagsAt, h + flagsAt, 4))
    t.name = elf_target(t.bits, t.littleEndian, t.machine, uint32_t(get_ordered(h + flagsAt, 4, !t.littleEndian)));
  return t;
}

// Reads the update open at hf, named path in messages.
bool inspect_open(HFILE hf, const std::string& name, InspectedUpdate* u, std::vector<uint8_t>* stream,
                  std::string* error);

}  // namespace

// The numbers are the e_machine values of the ELF format. One that is not listed is shown as its
// number, so an engine for another processor can still be inspected.
std::string machine_name(uint16_t machine) {
  switch (machine) {
    case 3: return "i386";
    case 8: return "MIPS";
    case 20: return "PowerPC";
    case 21: return "PowerPC 64";
    case 22: return "S/390";
    case 40: return "ARM";
    case 62: return "x86-64";
    case 183: return "AArch64";
    case 243: return "RISC-V";
    case 258: return "LoongArch";
    default: return "machine " + std::to_string(machine);
  }
}

// Resets *u, then fills it step by step, so after a false return it may hold what was read before
// the fault. *error is written when the result is false. A stream that is given receives the
// decompressed package.
bool inspect_update(const std::string& path, InspectedUpdate* u, std::vector<uint8_t>* stream,
                    std::string* error) {
  *u = InspectedUpdate();
  // The reader appends to this vector, so bytes from an earlier call would otherwise stand in
  // front of the new ones.
  if (stream) stream->clear();
  // The platform's paths are the engine's: an absolute path without ".."
  // reaches the file exactly.
  char full[PATH_MAX];
  if (!realpath(path.c_str(), full)) {
    *error = path + ": cannot open";
    return false;
  }
  OpenFile f;
  if (platform_open_read(full, &f.hf) != NO_ERROR) {
    *error = path + ": cannot open";
    return false;
  }
  // Set only once the open has succeeded. Earlier, a failed open would make the destructor close a
  // handle that is not ours.
  f.open = true;
  if (!inspect_open(f.hf, path, u, stream, error)) return false;
  // Beside the name given: that is where a signing build writes it and where
  // a download puts it.
  u->signatureFile = path + ".minisig";
  struct stat st;
  // A test for a regular file only, and its contents are not looked at. stat follows symbolic
  // links, so a link to a regular file counts as present and a directory of that name as absent.
  u->signature = stat(u->signatureFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? Signature::PRESENT
                                                                                  : Signature::ABSENT;
  return true;
}

// Reading an update needs seeks to its end and back, which a pipe cannot do, so the input is first
// copied to a temporary file. The signature state is left as the reset made it: a stream has no
// name to look beside.
bool inspect_standard_input(InspectedUpdate* u, std::vector<uint8_t>* stream, std::string* error) {
  *u = InspectedUpdate();
  if (stream) stream->clear();
  const std::string name = "standard input";
  // Without this test the command would sit waiting for somebody to type an update.
  if (isatty(0)) {
    *error = name + " is a terminal; redirect an update to it";
    return false;
  }
  // An empty TMPDIR is treated like an unset one. Otherwise the file would be made in the root
  // directory.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/parvane-inspect.XXXXXX";
  // mkostemp writes the name it chose over the X characters, so it needs the string's own buffer,
  // and the messages below show the real name.
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = pattern + ": cannot make a temporary file: " + std::strerror(errno);
    return false;
  }
  // Removed while still open: the data stays reachable through fd and goes away when OpenFile
  // closes it, so no return below has to clean up.
  unlink(pattern.c_str());
  OpenFile f;
  f.hf = HFILE(fd);
  f.open = true;
  // The reader takes a file's size in 32 bits: a larger input is refused
  // as soon as its bytes pass that, not after all of it is copied.
  constexpr uint64_t LARGEST = 0xFFFFFFFFu;
  std::vector<char> buffer(1 << 16);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(0, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = name + ": cannot read: " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    // Counted in 64 bits, so the sum can pass the limit without wrapping round. An input of
    // exactly 4294967295 bytes is still taken, one more byte is refused.
    total += uint64_t(n);
    if (total > LARGEST) {
      *error = name + ": more than " + std::to_string(LARGEST) + " bytes, larger than an update can be";
      return false;
    }
    // write may take fewer bytes than offered. If it takes 40000 of 65536, the next round goes on
    // with the remaining 25536.
    for (const char* p = buffer.data(); n > 0;) {
      ssize_t w = write(fd, p, size_t(n));
      if (w < 0 && errno == EINTR) continue;
      // A result of 0 counts as a failure too, or the loop could turn for ever without moving on.
      if (w <= 0) {
        *error = pattern + ": cannot write the copy of " + name + ": " + std::strerror(errno);
        return false;
      }
      p += w;
      n -= w;
    }
  }
  // The file's pointer stands at its end after the copy. No rewind is needed, because inspect_open
  // sets the pointer itself before each read it makes.
  return inspect_open(f.hf, name, u, stream, error);
}

namespace {

// The order matters: locate the package, read the engine's header and the digest, then set the
// file to the package and let the decoder run through header, entries and tail in one pass. *u is
// filled along the way.
bool inspect_open(HFILE hf, const std::string& path, InspectedUpdate* u, std::vector<uint8_t>* stream,
                  std::string* error) {
  ULONG size, at;
  if (DosSetFilePtr(hf, 0, FILE_END, &size) != NO_ERROR) {
    *error = path + ": cannot read";
    return false;
  }
  u->fileSize = size;
  // Sets the pointer for each read, so its callers may ask for places in whatever order they like.
  // The position reported back is compared with the 64-bit offset, so a seek that ended elsewhere
  // is a failure, as is a short read.
  auto readAt = [hf](uint64_t offset, uint8_t* buffer, uint32_t count) {
    ULONG pos, got;
    return DosSetFilePtr(hf, LONG(offset), FILE_BEGIN, &pos) == NO_ERROR && pos == offset &&
           DosRead(hf, buffer, count, &got) == NO_ERROR && got == count;
  };
  PackageLocation located;
  PackageFault fault = package_locate(size, readAt, &located);
  // Stored before the fault is judged, so they are in *u even when the file is refused.
  u->compressedSize = located.trailer;
  u->decompressedSize = located.header.decompressedSize;
  // A trailer of 0 is what a file without a package most often ends in.
  bool trailerRead = fault != PACKAGE_NO_TRAILER && fault != PACKAGE_TRAILER_UNREADABLE;
  // A trailer that was read and is 0 is reported as no package, whatever the fault says. When the
  // trailer could not be read, its value means nothing, and the fault itself is named.
  if (fault != PACKAGE_FOUND || located.trailer == 0) {
    *error = path + ": " + package_fault_text(trailerRead && located.trailer == 0 ? PACKAGE_NO_TRAILER : fault);
    return false;
  }
  // Everything in front of the StreamHeader, so a digest block is included. image_size() leaves
  // that block out, and the difference of the two is what the listings give as the block's size.
  u->engineSize = located.start;
  u->target = target_of(readAt);
  // A damaged digest does not end the inspection. It is noted in u->digest and the entries are
  // still read and listed.
  u->digest = package_digest_of(int(hf), u->engineSize);
  // The reads for the target and the digest have moved the file's pointer, and the decoder starts
  // from where the pointer stands.
  if (DosSetFilePtr(hf, LONG(located.start), FILE_BEGIN, &at) != NO_ERROR) {
    *error = path + ": cannot read";
    return false;
  }
  // The stream functions take no handle: the reader, the patch walk and the lambda below all work
  // on the one stream opened here. A second update must not be opened before this one is read.
  stream_open_file(hf);
  StreamReader in(stream);
  // A stream that fails is damaged, and the decoder says why, in the words
  // of the stream's fault.
  auto damaged = [&]() {
    std::string why = stream_fault_text(stream_fault(), stream_overran());
    return path + ": " + package_walk_text(PACKAGE_WALK_SOURCE_FAILED) + (why.empty() ? "" : ": " + why);
  };
  PackageWalkEnd end = package_header_read(in, &u->header);
  if (end != PACKAGE_WALK_DONE) {
    *error = end == PACKAGE_WALK_SOURCE_FAILED ? damaged() : path + ": " + package_walk_text(end);
    return false;
  }
  // The initialisers follow the order of the members: update, problem, entry, longNames. The
  // members behind take their defaults. Moving a member means changing this line.
  InspectEntries entries{u, "", {}, nullptr};
  EntryRecord record;
  uint32_t index = 0;
  // index receives the place of the entry where the walk ended, counted from 0. The messages add 1
  // so that they agree with the numbers in the listing.
  end = entry_walk(in, u->header.entryCount, &record, entries, &index);
  // Decodes what lies behind the last entry as well. A kept copy would otherwise lack that tail,
  // and damage there would go unnoticed.
  if (end == PACKAGE_WALK_DONE && !in.skip_to(in.size())) end = PACKAGE_WALK_SOURCE_FAILED;
  // Our builder writes extension entries only behind a digest block: the
  // engine stops on one in a package without it.
  bool extensionEntry = std::any_of(u->entries.begin(), u->entries.end(),
                                    [](const InspectedEntry& e) { return e.record.type == ENT_EXTENSION; });
  // Fills in the problem only where the digest check found none, so its own message is not
  // replaced. The result of the function is unchanged: such an update is listed and shown as
  // damaged.
  if (!u->digest.present && u->digest.problem.empty() && extensionEntry)
    u->digest.problem = "extension entries in a package without the digest block: the update file is damaged";
  switch (end) {
    case PACKAGE_WALK_DONE: return true;
    case PACKAGE_WALK_SOURCE_FAILED: *error = damaged(); break;
    case PACKAGE_WALK_STOPPED: *error = path + ": entry " + std::to_string(index + 1) + ": " + entries.problem; break;
    case PACKAGE_WALK_PAST_END:
      *error = path + ": entry " + std::to_string(index + 1) + " " + package_walk_text(end);
      break;
    default: *error = path + ": entry " + std::to_string(index + 1) + ": " + package_walk_text(end); break;
  }
  return false;
}

// What a delta entry makes from what, and where its bytes go.
template <class Line>
void delta_lines(const InspectedEntry& e, Line& line) {
  const InspectedRecord& r = e.record;
  const std::string made = "new " + std::to_string(r.newSize) + " bytes, checksum " + hex16(r.newChecksum) + ", " +
                           date_text(r.fileDate, r.fileTime);
  // Only EXT_DELTA has an old version of the file to describe. EXT_DELTA_ADD makes a new file out
  // of other sources, so it gets just the new half. The arrow appears when the file also changes
  // its name.
  if (e.extKind == EXT_DELTA)
    line("     " + std::string(r.oldName) + (std::string(r.oldName) != r.newName ? std::string(" -> ") + r.newName : "") +
         ": old " + std::to_string(r.oldSize) + " bytes, checksum " + hex16(r.oldChecksum) + "; " + made);
  else
    line("     " + made);
  // A malformed delta has no counts worth showing, so the line with the reason takes the place of
  // the sources and totals.
  if (!e.deltaProblem.empty()) {
    line("     delta " + std::to_string(e.dataSize) + " bytes, MALFORMED: " + e.deltaProblem);
    return;
  }
  const DeltaListing& d = e.delta;
  for (size_t k = 0; k < d.sources.size(); k++) {
    const DeltaSourceUse& s = d.sources[k];
    line("     source " + std::to_string(k) + " " + (s.name.empty() ? std::string("(the file found)") : s.name) + ", " +
         std::to_string(s.size) + " bytes: copied " + std::to_string(s.copied) + ", added " + std::to_string(s.added));
  }
  const DeltaStats& t = d.stats;
  line("     delta " + std::to_string(e.dataSize) + " bytes, " + std::to_string(d.segments) +
       (d.segments == 1 ? " segment, " : " segments, ") +
       std::to_string(t.commands) + " commands: copied " + std::to_string(t.copied) + ", added " +
       std::to_string(t.added) + " (" + std::to_string(t.changed) + " changed), inserted " +
       std::to_string(t.inserted) + "; control " + std::to_string(t.controlBytes) + ", differences " +
       std::to_string(t.diffBytes) + ", literals " + std::to_string(t.literalBytes) + " bytes");
}

// The JSON fields of a delta entry (", \"delta\": {...}").
std::string delta_json(const InspectedEntry& e) {
  // A consumer tells the two forms apart by the key "problem", which a well-formed delta does not
  // have.
  if (!e.deltaProblem.empty()) return ", \"delta\": {\"problem\": " + json_string(e.deltaProblem) + "}";
  const DeltaListing& d = e.delta;
  const DeltaStats& t = d.stats;
  std::string s = ", \"delta\": {\"segments\": " + std::to_string(d.segments) + ", \"commands\": " +
                  std::to_string(t.commands) + ", \"copied\": " + std::to_string(t.copied) + ", \"added\": " +
                  std::to_string(t.added) + ", \"changed\": " + std::to_string(t.changed) + ", \"inserted\": " +
                  std::to_string(t.inserted) + ", \"controlBytes\": " + std::to_string(t.controlBytes) +
                  ", \"diffBytes\": " + std::to_string(t.diffBytes) + ", \"literalBytes\": " +
                  std::to_string(t.literalBytes) + ", \"sources\": [";
  for (size_t k = 0; k < d.sources.size(); k++) {
    const DeltaSourceUse& u = d.sources[k];
    // null marks the source that is the file found on disk and so has no name in the package.
    s += std::string(k ? ", " : "") + "{" + (u.name.empty() ? std::string("\"name\": null") : json_member("name", u.name)) +
         ", \"size\": " + std::to_string(u.size) + ", \"copied\": " + std::to_string(u.copied) +
         ", \"added\": " + std::to_string(u.added) + "}";
  }
  return s + "]}";
}

}  // namespace

namespace {

// The parsed EXT_FILE_INFO of an entry, when it is one.
bool file_info_of(const InspectedEntry& e, ExtensionData* x) {
  // The size is tested before it is narrowed to 32 bits for the parser. *x is to be used only when
  // this returns true.
  return e.record.type == ENT_EXTENSION && e.extKind == EXT_FILE_INFO && e.extData.size() <= EXT_DATA_MAX &&
         extension_parse(e.extData.data(), uint32_t(e.extData.size()), x) && x->kind == EXT_FILE_INFO;
}

}  // namespace

// index is the entry described, counted from 0, and the file info is the entry right in front: for
// index 4 it looks at entry 3. The first entry has none. When flag has several bits, all of them
// must be set.
bool entry_has_file_info(const InspectedUpdate& u, size_t index, uint16_t flag) {
  ExtensionData x;
  return index > 0 && file_info_of(u.entries[index - 1], &x) && (x.flags & flag) == flag;
}

// The first options entry that parses decides and later ones are not looked at. Without one the
// result is 0, that is, no option is set.
uint32_t package_options(const InspectedUpdate& u) {
  ExtensionData x;
  for (const InspectedEntry& e : u.entries)
    if (e.record.type == ENT_EXTENSION && e.extKind == EXT_PACKAGE_OPTIONS &&
        extension_parse(e.extData.data(), uint32_t(e.extData.size()), &x))
      return x.options;
  return 0;
}

// One pass over the entries, shared by the text and the JSON so that both give the same numbers.
// Some counts are parts of others: updatesByDelta is within updates, configFiles within adds,
// deletesKeepingChanged within deletes.
EntryKinds entry_kinds(const InspectedUpdate& u) {
  EntryKinds k;
  // A set, because several links may share a target: three hard links to one file count as 3 in
  // hardLinks and 1 in linkGroups.
  std::set<std::string> groups;  // the first names the hard links name
  for (size_t index = 0; index < u.entries.size(); index++) {
    const InspectedEntry& e = u.entries[index];
    const InspectedRecord& r = e.record;
    // A file can be added as plain data or made by a delta. Both may be configuration files, so
    // the two forms are brought together before the switch treats them apart.
    const bool adds = r.type == ENT_ADD || (r.type == ENT_EXTENSION && e.extKind == EXT_DELTA_ADD);
    if (r.type == ENT_DELETE && entry_has_file_info(u, index, EXT_HAS_OLD_DIGEST)) k.deletesKeepingChanged++;
    if (adds && entry_has_file_info(u, index, EXT_CONFIG_FILE)) k.configFiles++;
    switch (r.type) {
      case ENT_UPDATE:
        k.updates++;
        k.oldBytes += r.oldSize;
        k.newBytes += r.newSize;
        break;
      case ENT_ADD:
        // An add writes but replaces nothing, so it goes into newBytes only. An update of 500
        // bytes to 700 plus an add of 100 gives oldBytes 500 and newBytes 800.
        k.adds++;
        k.newBytes += r.newSize;
        break;
      case ENT_DELETE: k.deletes++; break;
      case ENT_MKDIR: k.dirsMade++; break;
      case ENT_RMDIR: k.dirsRemoved++; break;
      case ENT_EXTENSION:
        switch (e.extKind) {
          case EXT_DELTA:
            k.updates++;
            k.updatesByDelta++;
            k.oldBytes += r.oldSize;
            k.newBytes += r.newSize;
            break;
          case EXT_DELTA_ADD:
            k.adds++;
            k.addsByDelta++;
            k.newBytes += r.newSize;
            break;
          case EXT_SYMLINK: k.links++; break;
          case EXT_SET_INFO: k.setInfos++; break;
          case EXT_STAMPS: k.stamps++; break;
          case EXT_FILE_INFO: {
            // Counted before the parse, so a file info whose data does not parse still counts as
            // one. Only the sparse flag needs the parsed data.
            k.fileInfos++;
            ExtensionData x;
            if (extension_parse(e.extData.data(), uint32_t(e.extData.size()), &x) && (x.flags & EXT_SPARSE))
              k.sparseFiles++;
            break;
          }
          case EXT_HARDLINK: {
            ExtensionData x;
            // A link that cannot be parsed goes to others. One with the separate flag breaks a
            // link rather than making one, so it is counted apart and adds nothing to the groups.
            if (e.extData.size() > EXT_DATA_MAX || !extension_parse(e.extData.data(), uint32_t(e.extData.size()), &x)) {
              k.others++;
            } else if (x.flags & HARDLINK_SEPARATE) {
              k.separated++;
            } else {
              k.hardLinks++;
              groups.insert(x.target);
            }
            break;
          }
          case EXT_SPECIAL: k.specials++; break;
          case EXT_OWNERSHIP: k.ownerships++; break;
          case EXT_EXCLUDES: {
            ExtensionData x;
            if (e.extData.size() > EXT_DATA_MAX || !extension_parse(e.extData.data(), uint32_t(e.extData.size()), &x)) {
              k.others++;
              break;
            }
            // The list itself raises no count, only its patterns are kept. They are moved out of
            // the temporary vector that the call returns, which lives until the loop ends.
            for (std::string& p : excluded_patterns(x)) k.excluded.push_back(std::move(p));
            break;
          }
          case EXT_PACKAGE_OPTIONS: break;  // how the package is read: a line of its own
          case EXT_LONG_NAMES: break;       // the names of the entry behind, which shows them
          default: k.others++; break;
        }
        break;
      default: k.others++; break;
    }
  }
  k.linkGroups = groups.size();
  return k;
}

namespace {

std::string engine_text(const InspectedUpdate& u) {
  std::string s = std::to_string(u.image_size()) + " bytes, ";
  const EngineTarget& t = u.target;
  if (!t.elf) return s + "not an ELF executable";
  return s + "ELF " + std::to_string(t.bits) + "-bit " + (t.littleEndian ? "little-endian" : "big-endian") + ", " +
         machine_name(t.machine) + (t.name.empty() ? "" : " (" + t.name + ")");
}

// The summary's lines on the entries, one per kind that the update has.
std::string kinds_text(const EntryKinds& k) {
  std::string s;
  // A count of 0 writes no line, so callers may build the extra text without checking: the "(to 0
  // files)" of an update without hard links is simply dropped.
  auto kind = [&](uint64_t n, const char* one, const char* many, std::string more = "") {
    if (n) s += "          " + std::to_string(n) + " " + (n == 1 ? one : many) + more + "\n";
  };
  kind(k.updates, "update", "updates",
       k.updatesByDelta ? " (" + std::to_string(k.updatesByDelta) + " by delta)" : "");
  kind(k.adds, "add", "adds", k.addsByDelta ? " (" + std::to_string(k.addsByDelta) + " made by a delta)" : "");
  kind(k.configFiles, "configuration file (the user's changes kept, the new version beside)",
       "configuration files (the user's changes kept, the new version beside)", " among the adds");
  kind(k.deletes, "delete", "deletes",
       k.deletesKeepingChanged ? " (" + std::to_string(k.deletesKeepingChanged) + " keeping a file the user changed)" : "");
  kind(k.dirsMade, "directory made", "directories made");
  kind(k.dirsRemoved, "directory removed", "directories removed");
  kind(k.links, "symbolic link", "symbolic links");
  kind(k.specials, "FIFO or device", "FIFOs and devices");
  kind(k.ownerships, "name's owner and attributes", "names' owners and attributes");
  kind(k.hardLinks, "hard link", "hard links",
       " (to " + std::to_string(k.linkGroups) + (k.linkGroups == 1 ? " file)" : " files)"));
  kind(k.separated, "name made a file of its own", "names made files of their own");
  kind(k.sparseFiles, "file written with holes", "files written with holes");
  kind(k.setInfos, "mode and time set", "modes and times set");
  kind(k.stamps, "list of modes and times", "lists of modes and times");
  kind(k.fileInfos, "file's digests, mode and time", "files' digests, modes and times");
  kind(k.others, "entry the engine skips", "entries the engine skips");
  return s;
}

std::string signature_text(const InspectedUpdate& u) {
  switch (u.signature) {
    case Signature::PRESENT: return u.signatureFile + " beside it (inspect does not check it)";
    case Signature::ABSENT: return "none (no " + u.signatureFile + ")";
    default: return "not looked for (standard input)";
  }
}

}  // namespace

// The summary is built first, and list adds the numbered entries behind it. The lambda line ends
// each line and is also handed to delta_lines, which writes into the same string.
std::string inspect_text(const InspectedUpdate& u, bool list) {
  std::string s;
  auto line = [&](const std::string& t) { s += t + "\n"; };
  // What a user downloads: the engine, and the package behind it with its
  // StreamHeader and trailer.
  if (u.digest.present)
    line("file:     " + std::to_string(u.fileSize) + " bytes: engine " + std::to_string(u.image_size()) +
         ", digest block " + std::to_string(u.engineSize - u.image_size()) + ", package " +
         std::to_string(u.fileSize - u.engineSize));
  else
    line("file:     " + std::to_string(u.fileSize) + " bytes: engine " + std::to_string(u.image_size()) +
         ", package " + std::to_string(u.fileSize - u.engineSize));
  line("package:  " + std::to_string(u.compressedSize) + " bytes compressed, " +
       std::to_string(u.decompressedSize) + " bytes decompressed");
  line("engine:   " + engine_text(u));
  line(std::string("title:    ") + (u.header.flags & PKG_SHOW_TITLE ? "\"" + std::string(u.header.title) + "\"" : "(not shown)"));
  std::string flags = hex16(u.header.flags);
  for (const FlagName& f : FLAG_NAMES)
    if (u.header.flags & f.bit) flags += std::string(" ") + f.name;
  line("flags:    " + flags);
  // The order of the tests matters. A digest that is present but not intact is damaged, and a
  // missing one is damaged too when there is a problem on record. Only a missing digest without a
  // problem means the base format.
  line("digest:   " + std::string(u.digest.intact    ? "SHA-256 of the package, intact"
                                  : u.digest.present ? "SHA-256 of the package, DAMAGED: " + u.digest.problem
                                  : u.digest.problem.empty() ? "none (a package of the base format)"
                                                             : "DAMAGED: " + u.digest.problem));
  line("signed:   " + signature_text(u));
  line(std::string("names:    ") + (package_options(u) & PKG_OPTION_EXACT_NAMES
                                        ? "exact: compared byte for byte"
                                        : "compared without regard to case"));
  const EntryKinds kinds = entry_kinds(u);
  line("files:    reads " + std::to_string(kinds.oldBytes) + " bytes of old versions, writes " +
       std::to_string(kinds.newBytes) + " bytes of new ones");
  // Taken from the header, so it counts extension records as well. The lines below can add up to
  // less: long names, package options and lists of excluded patterns have no line there.
  line("entries:  " + std::to_string(u.header.entryCount));
  s += kinds_text(kinds);
  if (!kinds.excluded.empty()) {
    std::string patterns;
    for (const std::string& p : kinds.excluded) patterns += " " + p;
    line("excluded:" + patterns);
  }
  if (!list) return s;
  size_t k = 0;
  for (const InspectedEntry& e : u.entries) {
    const InspectedRecord& r = e.record;
    // k is raised here, so from this point on it is the number shown, counted from 1. The calls of
    // entry_has_file_info below therefore pass k - 1.
    std::string head = std::to_string(++k) + ". " + entry_type_name(r.type) + " ";
    switch (r.type) {
      case ENT_UPDATE:
        line(head + r.oldName + (std::string(r.oldName) != r.newName ? std::string(" -> ") + r.newName : ""));
        if (r.backupName[0]) line(std::string("     backup ") + r.backupName);
        line("     old " + std::to_string(r.oldSize) + " bytes, checksum " + hex16(r.oldChecksum) + "; new " +
             std::to_string(r.newSize) + " bytes, checksum " + hex16(r.newChecksum) + ", " +
             date_text(r.fileDate, r.fileTime));
        line("     patch " + std::to_string(e.patchSize) + " bytes, " + std::to_string(e.stats.commands) +
             " commands: copied " + std::to_string(e.stats.copied) + ", inserted " +
             std::to_string(e.stats.inserted) + ", replaced " + std::to_string(e.stats.replaced) +
             ", skipped " + std::to_string(e.stats.skipped));
        break;
      case ENT_ADD:
        line(head + r.newName);
        line("     " + std::to_string(r.newSize) + " bytes, checksum " + hex16(r.newChecksum) + ", " +
             date_text(r.fileDate, r.fileTime));
        if (entry_has_file_info(u, k - 1, EXT_CONFIG_FILE))
          line("     a configuration file: a version the user changed stays, the new one goes beside it");
        break;
      case ENT_MKDIR: line(head + r.newName); break;
      case ENT_DELETE:
        line(head + r.oldName);
        if (entry_has_file_info(u, k - 1, EXT_HAS_OLD_DIGEST))
          line("     only the version of the package: a file the user changed is kept");
        break;
      case ENT_RMDIR: line(head + r.oldName); break;
      case ENT_EXTENSION:
        // An entry without a name of its own is shown as ".", so the line does not begin with a
        // bare colon.
        line(head + (r.newName[0] ? r.newName : ".") + ": " +
             extension_text(e.extData.data(), e.extData.size()));
        if (e.hasDelta) delta_lines(e, line);
        break;
      default: line(head + "(skipped by the engine), " + std::to_string(e.dataSize) + " bytes of data"); break;
    }
  }
  return s;
}

std::string inspect_json(const InspectedUpdate& u, bool list) {
  std::string s = "{\n";
  s += "  \"fileSize\": " + std::to_string(u.fileSize) + ",\n";
  // This is the ELF image alone, unlike u.engineSize. Image, digest block and package add up to
  // the file: with an image of 299900, a block of 100 and a package of 600000, fileSize is 900000.
  s += "  \"engineSize\": " + std::to_string(u.image_size()) + ",\n";
  s += "  \"digestBlockSize\": " + std::to_string(u.engineSize - u.image_size()) + ",\n";
  s += "  \"packageSize\": " + std::to_string(u.fileSize - u.engineSize) + ",\n";
  s += "  \"compressedSize\": " + std::to_string(u.compressedSize) + ",\n";
  s += "  \"decompressedSize\": " + std::to_string(u.decompressedSize) + ",\n";
  const EngineTarget& t = u.target;
  s += "  \"engine\": " +
       (t.elf ? "{\"format\": \"ELF\", \"bits\": " + std::to_string(t.bits) + ", \"byteOrder\": \"" +
                    (t.littleEndian ? "little" : "big") + "\", \"machine\": " + std::to_string(t.machine) +
                    ", \"machineName\": " + json_string(machine_name(t.machine)) +
                    ", \"target\": " + (t.name.empty() ? std::string("null") : json_string(t.name)) + "}"
              : std::string("null")) +
       ",\n";
  // Makes the same choice as the text's digest line, in one word. The reason follows as a field of
  // its own, and only when there is one.
  s += "  \"packageDigest\": \"" +
       std::string(u.digest.intact ? "intact" : !u.digest.present && u.digest.problem.empty() ? "none" : "damaged") +
       "\",\n";
  if (!u.digest.problem.empty()) s += "  " + json_member("packageDigestProblem", u.digest.problem) + ",\n";
  s += "  \"signature\": " +
       (u.signature == Signature::NOT_LOOKED_FOR
            ? std::string("null")
            : "{" + json_member("file", u.signatureFile) +
                  ", \"present\": " + (u.signature == Signature::PRESENT ? "true" : "false") + "}") +
       ",\n";
  // Written even when the flag to show it is not set, where the text says "(not shown)".
  s += "  " + json_member("title", u.header.title) + ",\n";
  s += std::string("  \"namesExact\": ") + (package_options(u) & PKG_OPTION_EXACT_NAMES ? "true" : "false") + ",\n";
  s += "  \"flags\": " + std::to_string(u.header.flags) + ",\n";
  s += "  \"flagNames\": [";
  // The loop skips bits that are not set, so the place in the table cannot tell whether a comma is
  // needed.
  bool first = true;
  for (const FlagName& f : FLAG_NAMES) {
    if (!(u.header.flags & f.bit)) continue;
    s += std::string(first ? "" : ", ") + "\"" + f.name + "\"";
    first = false;
  }
  const EntryKinds kinds = entry_kinds(u);
  s += "],\n  \"oldBytes\": " + std::to_string(kinds.oldBytes) + ",\n  \"newBytes\": " + std::to_string(kinds.newBytes) +
       ",\n  \"entryCount\": " + std::to_string(u.header.entryCount) + ",\n";
  s += "  \"kinds\": {\"update\": " + std::to_string(kinds.updates) + ", \"updateByDelta\": " +
       std::to_string(kinds.updatesByDelta) + ", \"add\": " + std::to_string(kinds.adds) + ", \"addByDelta\": " +
       std::to_string(kinds.addsByDelta) + ", \"delete\": " + std::to_string(kinds.deletes) + ", \"mkdir\": " +
       std::to_string(kinds.dirsMade) + ", \"rmdir\": " + std::to_string(kinds.dirsRemoved) + ", \"symlink\": " +
       std::to_string(kinds.links) + ", \"setInfo\": " + std::to_string(kinds.setInfos) + ", \"stamps\": " +
       std::to_string(kinds.stamps) + ", \"fileInfo\": " + std::to_string(kinds.fileInfos) + ", \"special\": " +
       std::to_string(kinds.specials) + ", \"ownership\": " + std::to_string(kinds.ownerships) + ", \"hardLink\": " +
       std::to_string(kinds.hardLinks) + ", \"linkGroups\": " + std::to_string(kinds.linkGroups) +
       ", \"separate\": " + std::to_string(kinds.separated) + ", \"sparse\": " + std::to_string(kinds.sparseFiles) +
       ", \"other\": " + std::to_string(kinds.others) + ", \"configFile\": " + std::to_string(kinds.configFiles) +
       ", \"deleteKeepingChanged\": " + std::to_string(kinds.deletesKeepingChanged) + "}";
  s += ",\n  \"excluded\": [";
  for (size_t k = 0; k < kinds.excluded.size(); k++) s += (k ? ", " : "") + json_string(kinds.excluded[k]);
  s += "]";
  // No comma has been written after the "excluded" array yet, so the object can end here. With a
  // list, the comma comes in front of "entries".
  if (!list) return s + "\n}\n";
  s += ",\n  \"entries\": [";
  for (size_t k = 0; k < u.entries.size(); k++) {
    const InspectedEntry& e = u.entries[k];
    const InspectedRecord& r = e.record;
    s += k ? ",\n" : "\n";
    s += "    {\"type\": \"" + entry_type_name(r.type) + "\", \"typeCode\": " + std::to_string(r.type);
    s += ", " + json_member("oldName", r.oldName) + ", " + json_member("backupName", r.backupName) + ", " +
         json_member("newName", r.newName);
    s += ", \"oldChecksum\": " + std::to_string(r.oldChecksum) + ", \"newChecksum\": " +
         std::to_string(r.newChecksum) + ", \"oldSize\": " + std::to_string(r.oldSize) +
         ", \"newSize\": " + std::to_string(r.newSize);
    // The packed numbers are given beside the readable form, so a consumer can compare them
    // exactly without parsing the text.
    s += ", \"fileDate\": " + std::to_string(r.fileDate) + ", \"fileTime\": " + std::to_string(r.fileTime) +
         ", \"dateTime\": \"" + date_text(r.fileDate, r.fileTime) + "\"";
    s += ", \"position\": " + std::to_string(e.position) + ", \"entryEnd\": " + std::to_string(r.entryEnd);
    if (e.hasPatch)
      s += ", \"patch\": {\"bytes\": " + std::to_string(e.patchSize) + ", \"commands\": " +
           std::to_string(e.stats.commands) + ", \"copied\": " + std::to_string(e.stats.copied) +
           ", \"inserted\": " + std::to_string(e.stats.inserted) + ", \"replaced\": " +
           std::to_string(e.stats.replaced) + ", \"skipped\": " + std::to_string(e.stats.skipped) + "}";
    // These helpers return fields that begin with a comma, so they have to come after the fields
    // above and before the closing brace.
    if (r.type == ENT_EXTENSION) s += extension_json(e.extData.data(), e.extData.size());
    if (e.hasDelta) s += delta_json(e);
    s += "}";
  }
  // Each entry leaves its line open for the comma of the next, so the last one needs a line break
  // before the bracket. An empty list closes as "[]" on one line.
  s += u.entries.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return s;
}

}  // namespace builder
