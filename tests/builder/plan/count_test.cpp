// The package's entry count, which its header gives before the entries: every
// entry the writer puts in front of another counts (the package options, the
// file info, the owner, the long names, the sizes of a file of 4 GiB or more).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "builder/plan/plan.h"
#include "harness.h"

using builder::PackageForm;
using builder::Plan;
using builder::PlannedEntry;

namespace {

PlannedEntry update_of(const std::string& oldFile, const std::string& newFile, const std::string& name) {
  PlannedEntry e;
  e.type = ENT_UPDATE;
  e.oldName = e.newName = name;
  e.oldFile = oldFile;
  e.newFile = newFile;
  return e;
}

}  // namespace

TEST(EntryCount, EveryEntryWrittenInFrontOfAnotherCounts) {
  harness::TempDir dir;
  harness::write_file(dir / "small.old", "a");
  harness::write_file(dir / "small.new", "b");
  // Files of 4 GiB and more, as holes: nothing of them is read.
  for (const char* name : {"big.old", "big.new"}) {
    harness::write_file(dir / name, "");
    ASSERT_EQ(truncate((dir / name).c_str(), off_t(1) << 32), 0);
  }
  const std::string longName(200, 'n');
  struct Case {
    const char* what;
    PlannedEntry entry;
    uint64_t extended, base;
  } cases[] = {
      {"an update: options, file info, the update", update_of(dir / "small.old", dir / "small.new", "f"), 3, 1},
      {"a file of 4 GiB: and its sizes", update_of(dir / "big.old", dir / "big.new", "f"), 4, 1},
      {"grown to 4 GiB", update_of(dir / "small.old", dir / "big.new", "f"), 4, 1},
      {"a long name: long names in front of the info, the sizes and the update",
       update_of(dir / "big.old", dir / "big.new", longName), 7, 1},
  };
  for (const Case& c : cases) {
    Plan plan;
    plan.entries.push_back(c.entry);
    EXPECT_EQ(builder::package_entry_count(plan, PackageForm::Extended), c.extended) << c.what;
    EXPECT_EQ(builder::package_entry_count(plan, PackageForm::Base), c.base) << c.what;
  }
}
