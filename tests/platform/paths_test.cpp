// Engine paths on a file system that tells case apart.
#include <sys/stat.h>

#include <string>

#include "package/names.h"
#include "platform/os2.h"
#include "tests/platform/scratch_dir.h"

namespace {

class PathTest : public ScratchDir {
 protected:
  std::string map(const char* path) {
    char out[CCHMAXPATH];
    const APIRET rc = platform_map_path(path, out, sizeof out);
    return rc == NO_ERROR ? std::string(out) : "error " + std::to_string(rc);
  }
};

TEST_F(PathTest, ExistingComponentsAreFoundWithoutRegardToCase) {
  ASSERT_EQ(mkdir("Data", 0755), 0);
  ASSERT_EQ(mkdir("Data/sub", 0755), 0);
  put("Data/sub/readme.txt", "x");
  EXPECT_EQ(map("DATA\\SUB\\README.TXT"), "Data/sub/readme.txt");
  EXPECT_EQ(map("data/Sub\\ReadMe.txt"), "Data/sub/readme.txt");
  // Below the first missing component the given case stays, for creation.
  EXPECT_EQ(map("DATA\\NEW\\FILE.TXT"), "Data/NEW/FILE.TXT");
  EXPECT_EQ(map("DATA\\SUB\\NEW.TXT"), "Data/sub/NEW.TXT");
  // A trailing separator stays: the name is a directory.
  EXPECT_EQ(map("DATA\\SUB\\"), "Data/sub/");
  EXPECT_EQ(map(""), "");
}

TEST_F(PathTest, ExactNameFirstElseFirstCaseVariantInByteOrder) {
  put("foo", "1");
  put("Foo", "2");
  put("fOo", "3");
  EXPECT_EQ(map("foo"), "foo");
  EXPECT_EQ(map("Foo"), "Foo");
  EXPECT_EQ(map("FOO"), "Foo");  // "Foo" < "fOo" < "foo"
  EXPECT_EQ(map("foO"), "Foo");
}

// A package whose names are exact is looked up by the exact name alone:
// "Pod" and "pod" are two names, and a missing one keeps its case (and the
// directories kept from a walk under the other rule are not reused).
TEST_F(PathTest, UnderTheExactRuleOnlyTheExactNameIsFound) {
  ASSERT_EQ(mkdir("Pod", 0755), 0);
  put("Pod/README", "1");
  EXPECT_EQ(map("POD\\readme"), "Pod/README");
  name_rule_set(NAMES_EXACT);
  platform_forget_directories();
  EXPECT_EQ(map("POD\\readme"), "POD/readme");
  EXPECT_EQ(map("Pod\\readme"), "Pod/readme");
  EXPECT_EQ(map("Pod\\README"), "Pod/README");
  FILESTATUS3 status;
  EXPECT_EQ(DosQueryPathInfo("pod\\README", FIL_STANDARD, &status, sizeof status), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(DosQueryPathInfo("Pod\\readme", FIL_STANDARD, &status, sizeof status), ERROR_FILE_NOT_FOUND);
  // The other of the two names is made beside the first, not found as it.
  ASSERT_EQ(DosCreateDir("pod", nullptr), NO_ERROR);
  struct stat st;
  EXPECT_EQ(stat("pod", &st), 0);
  EXPECT_EQ(stat("Pod/README", &st), 0);
  name_rule_set(NAMES_FOLD_CASE);
  platform_forget_directories();
}

TEST_F(PathTest, LeadingBackslashIsTheRoot) {
  EXPECT_EQ(map("\\TMP"), "/tmp");
  std::string own = dir_;  // our directory, by an absolute engine path
  own[0] = '\\';
  put("File.Txt", "x");
  EXPECT_EQ(map((own + "\\FILE.TXT").c_str()), dir_ + "/File.Txt");
}

TEST_F(PathTest, RefusedNames) {
  struct Case {
    const char* path;
    APIRET rc;
  };
  const std::string longPath(CCHMAXPATH, 'a');
  const std::string longName(CCHMAXPATHCOMP, 'b');
  const Case cases[] = {
      {"..", ERROR_INVALID_NAME},
      {"..\\x", ERROR_INVALID_NAME},
      {"a\\..\\b", ERROR_INVALID_NAME},
      {"a/../b", ERROR_INVALID_NAME},
      {"a\\..", ERROR_INVALID_NAME},
      {"C:", ERROR_INVALID_NAME},
      {"C:\\X", ERROR_INVALID_NAME},
      {"c:x", ERROR_INVALID_NAME},
      {"\\z:\\x", ERROR_INVALID_NAME},
      {longPath.c_str(), ERROR_FILENAME_EXCED_RANGE},
      {longName.c_str(), ERROR_FILENAME_EXCED_RANGE},
      // Not refused: a colon later on, dots that are not "..".
      {"a\\b:c", NO_ERROR},
      {"...", NO_ERROR},
      {"a..b\\.x", NO_ERROR},
      {"1:", NO_ERROR},
  };
  for (const Case& c : cases) {
    char out[CCHMAXPATH];
    EXPECT_EQ(platform_map_path(c.path, out, sizeof out), c.rc) << c.path;
  }
  char tiny[4];
  EXPECT_EQ(platform_map_path("ABCD", tiny, sizeof tiny), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(platform_map_path("ABC", tiny, sizeof tiny), NO_ERROR);
}

TEST_F(PathTest, EveryPathServiceRefusesDotDot) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  put("victim", "keep");
  HFILE hf;
  ULONG action;
  EXPECT_EQ(DosOpen("d\\..\\victim", &hf, &action, 0, FILE_NORMAL,
                    OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS, OPEN_ACCESS_READWRITE, nullptr),
            ERROR_INVALID_NAME);
  EXPECT_EQ(DosDelete("d\\..\\victim"), ERROR_INVALID_NAME);
  EXPECT_EQ(DosMove("victim", "d\\..\\moved"), ERROR_INVALID_NAME);
  EXPECT_EQ(DosReplace("d\\..\\victim", "d\\x"), ERROR_INVALID_NAME);
  EXPECT_EQ(DosLink("victim", "C:\\x"), ERROR_INVALID_NAME);
  EXPECT_EQ(DosCreateDir("d\\..\\e", nullptr), ERROR_INVALID_NAME);
  EXPECT_EQ(DosDeleteDir("d\\.."), ERROR_INVALID_NAME);
  EXPECT_EQ(DosSyncDir("..\\x"), ERROR_INVALID_NAME);
  EXPECT_EQ(get("victim"), "keep");
}

}  // namespace

TEST_F(PathTest, LookupsSeeTheNamesTheServicesMake) {
  // Each lookup of a missing name may be answered from what the last one
  // read; every service that makes, moves or removes a name must drop that.
  char out[CCHMAXPATH];
  ASSERT_EQ(platform_map_path("X.TXT", out, sizeof out), NO_ERROR);
  EXPECT_STREQ(out, "X.TXT");
  HFILE hf;
  ULONG action;
  ASSERT_EQ(DosOpen("x.txt", &hf, &action, 0, FILE_NORMAL,
                    OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS, OPEN_ACCESS_READWRITE,
                    nullptr),
            NO_ERROR);
  DosClose(hf);
  ASSERT_EQ(platform_map_path("X.TXT", out, sizeof out), NO_ERROR);
  EXPECT_STREQ(out, "x.txt");
  ASSERT_EQ(DosMove("x.txt", "y.txt"), NO_ERROR);
  ASSERT_EQ(platform_map_path("X.TXT", out, sizeof out), NO_ERROR);
  EXPECT_STREQ(out, "X.TXT");
  ASSERT_EQ(platform_map_path("Y.TXT", out, sizeof out), NO_ERROR);
  EXPECT_STREQ(out, "y.txt");
  ASSERT_EQ(DosCreateDir("sub", nullptr), NO_ERROR);
  ASSERT_EQ(platform_map_path("SUB\\F", out, sizeof out), NO_ERROR);
  EXPECT_STREQ(out, "sub/F");
  ASSERT_EQ(DosDeleteDir("sub"), NO_ERROR);
  ASSERT_EQ(platform_map_path("SUB\\F", out, sizeof out), NO_ERROR);
  EXPECT_STREQ(out, "SUB/F");
}

TEST_F(PathTest, AnotherCurrentDirectoryIsWalkedAfresh) {
  // The walks keep the directories they entered and what the current
  // directory is; a caller that moves to another must find its own files,
  // here under another case of the same names.
  ASSERT_EQ(mkdir("one", 0755), 0);
  ASSERT_EQ(mkdir("one/Sub", 0755), 0);
  put("one/Sub/a.txt", "1");
  ASSERT_EQ(mkdir("two", 0755), 0);
  ASSERT_EQ(mkdir("two/sub", 0755), 0);
  put("two/sub/A.txt", "2");
  FILEID id;
  ASSERT_EQ(chdir("one"), 0);
  platform_forget_directories();
  ASSERT_EQ(DosQueryPathId("SUB\\A.TXT", &id), NO_ERROR);
  ASSERT_EQ(DosQueryPathId("B.TXT", &id), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(chdir("../two"), 0);
  platform_forget_directories();
  EXPECT_EQ(DosDelete("SUB\\A.TXT"), NO_ERROR);
  EXPECT_EQ(DosCreateDir("NEW", nullptr), NO_ERROR);
  ASSERT_EQ(chdir(".."), 0);
  EXPECT_TRUE(exists("one/Sub/a.txt"));
  EXPECT_FALSE(exists("two/sub/A.txt"));
  EXPECT_TRUE(exists("two/NEW"));
}

TEST_F(PathTest, NoServiceGoesThroughALink) {
  // "lib" leads out of the tree; every service that takes a path through it
  // refuses it, and the files beyond stay as they are.
  char outside[] = "/tmp/parvane-outside-XXXXXX";
  ASSERT_NE(mkdtemp(outside), nullptr);
  const std::string out = outside;
  put(out + "/victim", "keep");
  ASSERT_EQ(mkdir((out + "/empty").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside, "lib"), 0);
  ASSERT_EQ(mkdir("real", 0755), 0);
  ASSERT_EQ(symlink("../lib", "real/up"), 0);
  put("mine", "mine");
  HFILE hf;
  ULONG action;
  FILESTATUS3 status;
  for (const char* dirPart : {"lib\\", "LIB\\", "real\\up\\"}) {
    const std::string victim = std::string(dirPart) + "victim";
    const std::string fresh = std::string(dirPart) + "fresh";
    SCOPED_TRACE(dirPart);
    EXPECT_EQ(DosOpen(victim.c_str(), &hf, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, OPEN_ACCESS_READONLY, nullptr),
              ERROR_INVALID_NAME);
    EXPECT_EQ(DosOpen(fresh.c_str(), &hf, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS, OPEN_ACCESS_READWRITE, nullptr),
              ERROR_INVALID_NAME);
    EXPECT_EQ(DosOpenUnnamed(fresh.c_str(), &hf), ERROR_INVALID_NAME);
    EXPECT_EQ(DosDelete(victim.c_str()), ERROR_INVALID_NAME);
    EXPECT_EQ(DosMove("mine", fresh.c_str()), ERROR_INVALID_NAME);
    EXPECT_EQ(DosMove(victim.c_str(), "moved"), ERROR_INVALID_NAME);
    EXPECT_EQ(DosReplace("mine", victim.c_str()), ERROR_INVALID_NAME);
    EXPECT_EQ(DosLink("mine", fresh.c_str()), ERROR_INVALID_NAME);
    EXPECT_EQ(DosCreateDir(fresh.c_str(), nullptr), ERROR_INVALID_NAME);
    EXPECT_EQ(DosDeleteDir((std::string(dirPart) + "empty").c_str()), ERROR_INVALID_NAME);
    EXPECT_EQ(DosSyncDir(victim.c_str()), ERROR_INVALID_NAME);
    EXPECT_EQ(DosQueryPathInfo(victim.c_str(), FIL_STANDARD, &status, sizeof status), ERROR_INVALID_NAME);
    HDIR h = HDIR_SYSTEM;
    FILEFINDBUF3 buf;
    ULONG count = 1;
    EXPECT_EQ(DosFindFirst((std::string(dirPart) + "*.*").c_str(), &h, FILE_DIRECTORY, &buf, sizeof buf,
                           &count, FIL_STANDARD),
              ERROR_INVALID_NAME);
  }
  EXPECT_EQ(get(out + "/victim"), "keep");
  EXPECT_FALSE(exists(out + "/fresh"));
  EXPECT_TRUE(exists(out + "/empty"));
  EXPECT_EQ(get("mine"), "mine");

  // A link as the last component is the link itself: it is not opened
  // through, it is reported as no file, and deleting it leaves its target.
  ASSERT_EQ(symlink((out + "/victim").c_str(), "leaf"), 0);
  EXPECT_EQ(DosOpen("leaf", &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                    OPEN_ACCESS_READONLY, nullptr),
            ERROR_ACCESS_DENIED);
  ASSERT_EQ(DosQueryPathInfo("LEAF", FIL_STANDARD, &status, sizeof status), NO_ERROR);
  EXPECT_EQ(status.attrFile & (FILE_SYSTEM | FILE_DIRECTORY), FILE_SYSTEM);
  EXPECT_EQ(DosDelete("leaf"), NO_ERROR);
  EXPECT_FALSE(exists("leaf"));
  EXPECT_EQ(get(out + "/victim"), "keep");
  // The engine's own file is named from the root, through links as POSIX
  // names it.
  const std::string viaLink = dir_ + "/lib/victim";
  EXPECT_EQ(DosOpen(viaLink.c_str(), &hf, &action, 0, FILE_NORMAL,
                    OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, OPEN_ACCESS_READONLY, nullptr),
            NO_ERROR);
  DosClose(hf);
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
}
