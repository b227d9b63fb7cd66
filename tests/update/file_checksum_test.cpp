// The FileChecksum of a file on disk.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "update/update.h"

namespace {

// Writes a 10000-byte file and compares its reported size and checksum with the in-memory content,
// then expects a missing path to be unreadable.
TEST(Checksum, FileChecksumReadsTheWholeFile) {
  harness::TempDir dir;
  std::string content(10000, 'q');
  // The odd byte comes last, so content cut short or misordered at the end should change the
  // checksum.
  content[9999] = 'z';
  harness::write_file(dir / "f", content);
  FileChecksum c = file_checksum((dir.path() + "/f").c_str());
  EXPECT_TRUE(c.readable);
  EXPECT_EQ(c.size, 10000u);
  EXPECT_EQ(c.checksum, harness::checksum(content));
  EXPECT_FALSE(file_checksum((dir.path() + "/missing").c_str()).readable);
}

}  // namespace
