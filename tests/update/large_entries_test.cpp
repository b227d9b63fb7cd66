// The 64-bit sizes of a delta (EXT_SIZES in front of it), through the
// shipped engine, on small files: the sizes the entry is handled with are
// the EXT_SIZES's, its varints may be 64 bits wide, and every way the sizes
// and the record can disagree, or the EXT_SIZES stand elsewhere, refuses the
// package before anything changes. (Files of 4 GiB and more take minutes;
// bench/large_files.sh runs them.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest/sha256.h"
#include "harness.h"
#include "package/delta.h"
#include "package/extension.h"
#include "package/large.h"
#include "patches.h"

using harness::RunResult;
using harness::TempDir;

namespace {

using Entry = std::pair<EntryRecord, std::string>;

const std::string OLD = "the old version of the file";
const std::string NEW = "the old version of the file, and more";

Entry info(const char* name) {
  ExtensionData x{};
  x.kind = EXT_FILE_INFO;
  x.flags = EXT_HAS_OLD_DIGEST | EXT_HAS_NEW_DIGEST;
  sha256(OLD.data(), OLD.size(), x.oldDigest);
  sha256(NEW.data(), NEW.size(), x.newDigest);
  std::string data(EXT_DATA_MAX, '\0');
  data.resize(extension_format(x, reinterpret_cast<uint8_t*>(data.data())));
  return {entry_record_make(ENT_EXTENSION, "", "", name), data};
}

Entry sizes(const char* name, const LargeSizes& s) {
  std::string data(EXT_SIZES_SIZE, '\0');
  large_sizes_format(s, reinterpret_cast<uint8_t*>(data.data()));
  return {entry_record_make(ENT_EXTENSION, "", "", name), data};
}

// A delta from OLD to NEW: a copy of OLD whose displacement (0) is written
// in `bytes` bytes, then the rest of NEW inserted.
std::string delta_data(uint32_t bytes) {
  std::string control;
  control += char(((OLD.size() << 3 | DELTA_COPY) & 0x7F) | 0x80);
  control += char(OLD.size() >> 4);
  for (uint32_t k = 0; k + 1 < bytes; k++) control += char(0x80);
  control += char(0);
  const std::string rest = NEW.substr(OLD.size());
  control += char(rest.size() << 3 | DELTA_INSERT);
  std::string d = "PRVX";
  d += char(EXT_VERSION);
  d += char(EXT_DELTA);
  d += char(1);  // sourceCount: the target alone
  uint8_t header[DELTA_SEGMENT_HEADER_SIZE] = {};
  put_le32(header, uint32_t(control.size()));
  put_le32(header + 8, uint32_t(rest.size()));
  d.append(reinterpret_cast<const char*>(header), sizeof header);
  d += control + rest;
  d.append(DELTA_SEGMENT_HEADER_SIZE, '\0');  // the terminator
  return d;
}

// The sizes of a delta entry from OLD to NEW of this data.
LargeSizes sizes_of(const std::string& delta) { return {OLD.size(), NEW.size(), delta.size()}; }

TEST(LargeEntries, ASizedDeltaTakesWideVarintsAndUpdates) {
  const std::string delta = delta_data(6);
  TempDir dir;
  harness::write_file(dir / "F", OLD);
  const std::vector<Entry> entries = {info("F"), sizes("F", sizes_of(delta)),
                                      harness::delta_entry("F", OLD, NEW, std::vector<uint8_t>(delta.begin(), delta.end()))};
  RunResult r = harness::run_package_ours(harness::package_of(PKG_VERIFY_FIRST, entries), dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(harness::read_file(dir / "F"), NEW);
}

TEST(LargeEntries, WhatBreaksTheSizesRefusesThePackageBeforeAnyChange) {
  const std::string wide = delta_data(6), narrow = delta_data(1);
  auto delta = [](const std::string& d) {
    return harness::delta_entry("F", OLD, NEW, std::vector<uint8_t>(d.begin(), d.end()));
  };
  Entry update = harness::update_entry("F", "", "F", OLD, NEW);
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    int status;
  } cases[] = {
      {"a varint of 6 bytes without the sizes", {info("F"), delta(wide)}, 255},
      {"the same delta with 1-byte varints needs no sizes", {info("F"), delta(narrow)}, 0},
      {"an old size other than the record's", {info("F"), sizes("F", {OLD.size() + 1, NEW.size(), wide.size()}), delta(wide)}, 255},
      {"a new size other than the record's", {info("F"), sizes("F", {OLD.size(), NEW.size() - 1, wide.size()}), delta(wide)}, 255},
      {"a data size other than the record's end", {info("F"), sizes("F", {OLD.size(), NEW.size(), wide.size() + 1}), delta(wide)}, 255},
      {"sizes in front of a base update", {sizes("F", {OLD.size(), NEW.size(), update.second.size()}), update}, 255},
      {"sizes in front of the file info", {sizes("F", sizes_of(wide)), info("F"), delta(wide)}, 255},
      {"sizes as the last entry", {info("F"), delta(narrow), sizes("F", sizes_of(wide))}, 255},
      {"sizes of 29 bytes",
       {info("F"), {entry_record_make(ENT_EXTENSION, "", "", "F"), sizes("F", sizes_of(wide)).second.substr(0, 29)}, delta(wide)},
       255},
  };
  for (const Case& c : cases) {
    TempDir dir;
    harness::write_file(dir / "F", OLD);
    RunResult r = harness::run_package_ours(harness::package_of(PKG_VERIFY_FIRST, c.entries), dir.path());
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_EQ(harness::read_file(dir / "F"), c.status == 0 ? NEW : OLD) << c.what;
    if (c.status == 255) {
      EXPECT_NE(r.err.find(harness::MESSAGES[MSG_CANNOT_OPEN]), std::string::npos) << c.what << r.err;
    }
  }
}

}  // namespace
