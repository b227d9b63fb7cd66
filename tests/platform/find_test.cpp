// Directory enumeration: patterns, the attribute filter, order and handles.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "package/names.h"
#include "platform/os2.h"
#include "tests/platform/scratch_dir.h"

namespace {

// Makes files, directories and links on disk, then checks what DosFindFirst, DosFindNext and
// DosFindClose report about them. Tests of whole listings go through find_all, which runs one
// search to its end and keeps the names in the order delivered, so comparing vectors checks order
// as well as content. Tests of handles, buffer room and entry fields call the services directly.
// The name rule is state outside the fixture: a test that changes it has to put it back and forget
// the remembered directories after both changes.
class FindTest : public ScratchDir {
 protected:
  // Every name that a search delivers, on a handle of its own.
  std::vector<std::string> find_all(const char* pattern, ULONG attribute = FILE_NORMAL,
                                    APIRET* firstRc = nullptr) {
    std::vector<std::string> names;
    HDIR h = HDIR_CREATE;
    FILEFINDBUF3 buf;
    // Asks for one entry per call; the service writes back how many it delivered, 1 on success and
    // 0 at the end.
    ULONG count = 1;
    APIRET rc = DosFindFirst(pattern, &h, attribute, &buf, sizeof buf, &count, FIL_STANDARD);
    // Stored before the early return, so a caller can tell a bad directory from a pattern without
    // matches, though both give an empty list.
    if (firstRc != nullptr) *firstRc = rc;
    if (rc != NO_ERROR) {
      EXPECT_EQ(h, HDIR_CREATE);  // no handle made
      return names;
    }
    while (rc == NO_ERROR) {
      EXPECT_EQ(count, 1u);
      EXPECT_EQ(buf.cchName, std::string(buf.achName).size());
      names.emplace_back(buf.achName);
      rc = DosFindNext(h, &buf, sizeof buf, &count);
    }
    // The loop ends on any error, so this tells a finished search from one that broke off.
    EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(DosFindClose(h), NO_ERROR);
    return names;
  }
};

using Names = std::vector<std::string>;

TEST_F(FindTest, WildcardsIgnoreCaseAndComeInByteOrder) {
  // In byte order the dot comes before capitals and capitals before small letters: ".hidden",
  // "README", "abc". "a.TXT.bak" precedes "abc" because '.' is less than 'b'.
  for (const char* name : {"b.txt", "A.TXT", "README", "readme.md", "x.y.z", "abc", ".hidden", "a.TXT.bak"}) {
    put(name, "");
  }
  struct Case {
    const char* pattern;
    Names names;
  };
  const Case cases[] = {
      {"*.*", {".hidden", "A.TXT", "README", "a.TXT.bak", "abc", "b.txt", "readme.md", "x.y.z"}},
      {"*", {".hidden", "A.TXT", "README", "a.TXT.bak", "abc", "b.txt", "readme.md", "x.y.z"}},
      {"*.txt", {"A.TXT", "b.txt"}},
      {"?.TXT", {"A.TXT", "b.txt"}},
      {"??.TXT", {}},
      {"README.*", {"README", "readme.md"}},
      {"a*", {"A.TXT", "a.TXT.bak", "abc"}},
      {"*.Z", {"x.y.z"}},
      {"X.*.Z", {"x.y.z"}},
      {"*t*t*", {"A.TXT", "a.TXT.bak", "b.txt"}},
      {"ab?", {"abc"}},
      {"ab??", {}},
      {"readme", {"README"}},  // no wildcard: the one name
      {"nothing*", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_all(c.pattern), c.names) << c.pattern;
}

TEST_F(FindTest, UnderTheExactRulePatternsMatchByteForByte) {
  for (const char* name : {"A.TXT", "a.txt", "README", "readme.md"}) put(name, "");
  name_rule_set(NAMES_EXACT);
  platform_forget_directories();
  EXPECT_EQ(find_all("*.txt"), Names{"a.txt"});
  EXPECT_EQ(find_all("README.*"), Names{"README"});
  EXPECT_EQ(find_all("readme"), Names{});
  EXPECT_EQ(find_all("a.txt"), Names{"a.txt"});
  // The rule outlives this test, and others here rely on folding. The checks above are EXPECT, not
  // ASSERT, so a failed one still lets the run get here.
  name_rule_set(NAMES_FOLD_CASE);
  platform_forget_directories();
  EXPECT_EQ(find_all("*.txt"), (Names{"A.TXT", "a.txt"}));
}

TEST_F(FindTest, ADirectoryLargerThanAWindowComesWholeInByteOrder) {
  // More names than one reading keeps (several windows), made in an order
  // unlike the byte order, some of them directories and some of them
  // entries that the filter passes over at the window's edges.
  std::vector<std::string> files, dirs;
  for (int i = 0; i < 5000; i++) {
    char name[16];
    // 7919 shares no factor with 5000, so the remainders hit each number from 0 to 4999 once: 0,
    // 2919, 838 and so on. A repeated number would make mkdir fail or mix up the two lists. Four
    // digits with leading zeros make byte order the same as numeric order.
    snprintf(name, sizeof name, "n%04d", (i * 7919) % 5000);
    // The factor 5 divides 5000 too, so the directories are exactly the names whose number is a
    // multiple of 5. Once sorted, every fifth entry is one the plain file filter must skip.
    if (i % 5 == 0) {
      ASSERT_EQ(mkdir(name, 0755), 0);
      dirs.emplace_back(name);
    } else {
      put(name, "x");
      files.emplace_back(name);
    }
  }
  Names all = files;
  all.insert(all.end(), dirs.begin(), dirs.end());
  std::sort(all.begin(), all.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(find_all("*.*", FILE_DIRECTORY), all);
  EXPECT_EQ(find_all("n*", FILE_NORMAL), files);
  // Matches n2500 to n2599, 80 files and 20 directories.
  EXPECT_EQ(find_all("N25*", FILE_DIRECTORY).size(), 100u);
}

TEST_F(FindTest, NameWithoutWildcardsIsFoundAsAPathComponentIs) {
  put("Foo", "");
  put("foo", "");
  EXPECT_EQ(find_all("foo"), Names{"foo"});
  // No name is exactly "FOO", so the first case variant in byte order wins, "Foo" before "foo".
  EXPECT_EQ(find_all("FOO"), Names{"Foo"});
  EXPECT_EQ(find_all("f?o"), (Names{"Foo", "foo"}));
}

TEST_F(FindTest, AttributeFilterAndEntryKinds) {
  put("file", "12345");
  ASSERT_EQ(mkdir("sub", 0755), 0);
  put("sub/inner", "");
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  ASSERT_EQ(symlink("file", "to-file"), 0);
  ASSERT_EQ(symlink("sub", "to-dir"), 0);
  ASSERT_EQ(symlink("nowhere", "dangling"), 0);
  // No link is followed, so none is a file or a directory to the search.
  EXPECT_EQ(find_all("*.*", FILE_NORMAL), (Names{"file"}));
  // FILE_DIRECTORY adds directories to the plain files; it does not select them alone.
  EXPECT_EQ(find_all("*.*", FILE_DIRECTORY), (Names{"file", "sub"}));
  EXPECT_EQ(find_all("*.*", FILE_DIRECTORY | FILE_SYSTEM | FILE_HIDDEN | 0x80), (Names{"file", "sub"}));
  EXPECT_EQ(find_all("TO-FILE", FILE_NORMAL), Names{});
  EXPECT_EQ(find_all("TO-DIR\\*.*", FILE_NORMAL), Names{});
  EXPECT_EQ(find_all("SUB", FILE_NORMAL), Names{});
  EXPECT_EQ(find_all("FIFO", FILE_DIRECTORY), Names{});

  // The shared handle lets the searches below follow one another without a close between them.
  HDIR h = HDIR_SYSTEM;
  FILEFINDBUF3 buf;
  ULONG count = 1;
  ASSERT_EQ(DosFindFirst("SUB", &h, FILE_DIRECTORY, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
  EXPECT_EQ(buf.attrFile & FILE_DIRECTORY, FILE_DIRECTORY);
  ASSERT_EQ(DosFindFirst("FILE", &h, FILE_NORMAL, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
  EXPECT_EQ(buf.attrFile, FILE_NORMAL);
  EXPECT_EQ(buf.cbFile, 5u);
  EXPECT_STREQ(buf.achName, "file");
  EXPECT_EQ(buf.cchName, 4);
  struct stat st;
  ASSERT_EQ(stat("file", &st), 0);
  FDATE date;
  FTIME time;
  // The expected value goes through the same packing, since the packed time is coarser than
  // st_mtime.
  platform_time_to_fdate(st.st_mtime, &date, &time);
  EXPECT_EQ(buf.fdateLastWrite, date);
  EXPECT_EQ(buf.ftimeLastWrite, time);
  // Directory part found without regard to case; errors of the directory.
  EXPECT_EQ(find_all("SuB\\*.*"), Names{"inner"});
  APIRET rc;
  find_all("NONE\\*.*", FILE_NORMAL, &rc);
  EXPECT_EQ(rc, ERROR_PATH_NOT_FOUND);
  find_all("FILE\\*.*", FILE_NORMAL, &rc);
  EXPECT_EQ(rc, ERROR_PATH_NOT_FOUND);
  find_all("SUB\\..\\*.*", FILE_NORMAL, &rc);
  EXPECT_EQ(rc, ERROR_INVALID_NAME);
  // The directory exists here and only the match is missing, hence a different error from the two
  // above.
  find_all("none*", FILE_NORMAL, &rc);
  EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
  // Room up to the name's end is enough; less is refused, the entry kept.
  const ULONG name = offsetof(FILEFINDBUF3, achName);
  // "file" needs four letters and the terminating zero. With name + 4 the zero has no room; name +
  // 5 just fits, and DosFindNext then delivers the entry that was held back.
  EXPECT_EQ(DosFindFirst("FILE", &h, FILE_NORMAL, &buf, name + 4, &count, FIL_STANDARD), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(DosFindNext(h, &buf, name + 5, &count), NO_ERROR);
  EXPECT_STREQ(buf.achName, "file");
}

TEST_F(FindTest, SharedHandleRestartsCreatedHandlesAreIndependent) {
  ASSERT_EQ(mkdir("d1", 0755), 0);
  ASSERT_EQ(mkdir("d2", 0755), 0);
  put("d1/a", "");
  put("d1/b", "");
  put("d2/x", "");
  put("d2/y", "");
  FILEFINDBUF3 buf;
  ULONG count = 1;

  HDIR sys = HDIR_SYSTEM;
  ASSERT_EQ(DosFindFirst("D1\\*", &sys, FILE_NORMAL, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
  EXPECT_EQ(sys, HDIR_SYSTEM);
  EXPECT_STREQ(buf.achName, "a");
  // A new search on the shared handle ends the one before.
  ASSERT_EQ(DosFindFirst("D2\\*", &sys, FILE_NORMAL, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
  EXPECT_STREQ(buf.achName, "x");
  ASSERT_EQ(DosFindNext(HDIR_SYSTEM, &buf, sizeof buf, &count), NO_ERROR);
  EXPECT_STREQ(buf.achName, "y");
  EXPECT_EQ(DosFindNext(HDIR_SYSTEM, &buf, sizeof buf, &count), ERROR_NO_MORE_FILES);

  // Two created handles and the shared one, interleaved.
  HDIR h1 = HDIR_CREATE, h2 = HDIR_CREATE;
  ASSERT_EQ(DosFindFirst("D1\\*", &h1, FILE_NORMAL, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
  EXPECT_STREQ(buf.achName, "a");
  ASSERT_EQ(DosFindFirst("D2\\*", &h2, FILE_NORMAL, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
  EXPECT_STREQ(buf.achName, "x");
  EXPECT_NE(h1, h2);
  EXPECT_NE(h1, HDIR_SYSTEM);
  EXPECT_NE(h1, HDIR_CREATE);
  // Restarts the shared search between steps of the created ones; h1 and h2 must still go on to
  // "b" and "y".
  ASSERT_EQ(DosFindFirst("D2\\Y", &sys, FILE_NORMAL, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
  ASSERT_EQ(DosFindNext(h1, &buf, sizeof buf, &count), NO_ERROR);
  EXPECT_STREQ(buf.achName, "b");
  ASSERT_EQ(DosFindNext(h2, &buf, sizeof buf, &count), NO_ERROR);
  EXPECT_STREQ(buf.achName, "y");
  EXPECT_EQ(DosFindNext(h1, &buf, sizeof buf, &count), ERROR_NO_MORE_FILES);
  // Running out of entries does not close a created handle, so the close still succeeds here and
  // fails only the second time.
  EXPECT_EQ(DosFindClose(h1), NO_ERROR);
  EXPECT_EQ(DosFindNext(h1, &buf, sizeof buf, &count), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosFindClose(h1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosFindClose(h2), NO_ERROR);

  // A created search that finds nothing leaves no handle behind.
  HDIR none = HDIR_CREATE;
  EXPECT_EQ(DosFindFirst("D1\\Q*", &none, FILE_NORMAL, &buf, sizeof buf, &count, FIL_STANDARD), ERROR_NO_MORE_FILES);
  EXPECT_EQ(none, HDIR_CREATE);
  EXPECT_EQ(count, 0u);
  // Neither of the two special values nor a handle obtained from a search, so it is refused rather
  // than taken as a request for a new one.
  HDIR unknown = 12345;
  EXPECT_EQ(DosFindFirst("*", &unknown, FILE_NORMAL, &buf, sizeof buf, &count, FIL_STANDARD), ERROR_INVALID_HANDLE);
}

TEST_F(FindTest, EntriesAreTakenAtTheFirstCall) {
  put("a", "");
  put("c", "");
  HDIR h = HDIR_CREATE;
  FILEFINDBUF3 buf;
  ULONG count = 1;
  ASSERT_EQ(DosFindFirst("*", &h, FILE_NORMAL, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
  // "b" would sort between the two existing names, so a search that read the directory again would
  // deliver it next.
  put("b", "");  // created during the enumeration: not delivered
  ASSERT_EQ(DosFindNext(h, &buf, sizeof buf, &count), NO_ERROR);
  EXPECT_STREQ(buf.achName, "c");
  EXPECT_EQ(DosFindNext(h, &buf, sizeof buf, &count), ERROR_NO_MORE_FILES);
  DosFindClose(h);
  platform_fail_call(SVC_FINDFIRST, 1);
  h = HDIR_CREATE;
  // Three files match "*", so the error can only come from the failure set up above.
  EXPECT_EQ(DosFindFirst("*", &h, FILE_NORMAL, &buf, sizeof buf, &count, FIL_STANDARD), ERROR_ACCESS_DENIED);
  EXPECT_EQ(h, HDIR_CREATE);
  // The failed call is counted along with the first search, while the DosFindNext calls are not.
  EXPECT_EQ(platform_call_count(SVC_FINDFIRST), 2u);
}

}  // namespace
