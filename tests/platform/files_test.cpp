// The file services: open, read, write, position, rename, delete, stamps,
// permission bits and injected failures.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "platform/os2.h"
#include "tests/platform/scratch_dir.h"

namespace {

constexpr ULONG kCreateFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
constexpr ULONG kCreateMode = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE | OPEN_FLAGS_NOINHERIT;
constexpr ULONG kReadFlags = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr ULONG kReadMode = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE | OPEN_FLAGS_NOINHERIT;

class FileTest : public ScratchDir {
 protected:
  APIRET create(const char* name, HFILE* hf, ULONG* action = nullptr) {
    ULONG a = 0;
    return DosOpen(name, hf, action ? action : &a, 0, FILE_NORMAL, kCreateFlags, kCreateMode, nullptr);
  }
  APIRET open_read(const char* name, HFILE* hf, ULONG* action = nullptr) {
    ULONG a = 0;
    return DosOpen(name, hf, action ? action : &a, 0, FILE_NORMAL, kReadFlags, kReadMode, nullptr);
  }
  void write_text(HFILE hf, const std::string& s) {
    ULONG actual = 0;
    ASSERT_EQ(DosWrite(hf, s.data(), static_cast<ULONG>(s.size()), &actual), NO_ERROR);
    ASSERT_EQ(actual, s.size());
  }
};

TEST_F(FileTest, CreateWriteSeekReadRoundTrip) {
  HFILE hf;
  ULONG action;
  ASSERT_EQ(create("OUT.BIN", &hf, &action), NO_ERROR);
  EXPECT_EQ(action, FILE_CREATED);
  EXPECT_GT(hf, 2u);
  EXPECT_NE(fcntl(static_cast<int>(hf), F_GETFD) & FD_CLOEXEC, 0);
  std::string data;
  for (int i = 0; i < 10000; ++i) data += static_cast<char>(i * 7);
  for (size_t at = 0; at < data.size(); at += 4096) write_text(hf, data.substr(at, 4096));
  ULONG pos = 0;
  ASSERT_EQ(DosSetFilePtr(hf, 0, FILE_END, &pos), NO_ERROR);
  EXPECT_EQ(pos, 10000u);
  ASSERT_EQ(DosSetFilePtr(hf, 5000, FILE_BEGIN, &pos), NO_ERROR);
  EXPECT_EQ(pos, 5000u);
  ASSERT_EQ(DosSetFilePtr(hf, -1000, FILE_CURRENT, &pos), NO_ERROR);
  EXPECT_EQ(pos, 4000u);
  std::vector<char> buf(8192);
  ULONG got = 0;
  ASSERT_EQ(DosRead(hf, buf.data(), 8192, &got), NO_ERROR);
  EXPECT_EQ(got, 6000u);  // to the end
  EXPECT_EQ(std::string(buf.data(), got), data.substr(4000));
  ASSERT_EQ(DosRead(hf, buf.data(), 8192, &got), NO_ERROR);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(DosClose(hf), NO_ERROR);
  EXPECT_EQ(get("OUT.BIN"), data);

  // Reading it back opens the existing file; creating it again empties it.
  ASSERT_EQ(open_read("out.bin", &hf, &action), NO_ERROR);
  EXPECT_EQ(action, FILE_EXISTED);
  ASSERT_EQ(DosRead(hf, buf.data(), 4, &got), NO_ERROR);
  EXPECT_EQ(std::string(buf.data(), 4), data.substr(0, 4));
  EXPECT_EQ(DosWrite(hf, "x", 1, &got), ERROR_INVALID_HANDLE);  // read-only: EBADF
  ASSERT_EQ(DosClose(hf), NO_ERROR);
  ASSERT_EQ(create("Out.Bin", &hf, &action), NO_ERROR);
  EXPECT_EQ(action, FILE_TRUNCATED);
  ASSERT_EQ(DosClose(hf), NO_ERROR);
  EXPECT_EQ(get("OUT.BIN"), "");
  EXPECT_FALSE(exists("Out.Bin"));  // the existing name was taken
}

TEST_F(FileTest, OpenFailures) {
  ASSERT_EQ(mkdir("dir", 0755), 0);
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  HFILE hf;
  EXPECT_EQ(open_read("missing", &hf), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(open_read("nodir\\missing", &hf), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(open_read("dir", &hf), ERROR_ACCESS_DENIED);
  EXPECT_EQ(create("dir", &hf), ERROR_ACCESS_DENIED);
  EXPECT_EQ(create("nodir\\new", &hf), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(open_read("fifo", &hf), ERROR_ACCESS_DENIED);  // and does not wait for a writer
  EXPECT_EQ(create("fifo", &hf), ERROR_ACCESS_DENIED);
  ASSERT_EQ(symlink("nowhere", "dangling"), 0);
  EXPECT_EQ(create("dangling", &hf), ERROR_ACCESS_DENIED);  // never creates through a link
  EXPECT_FALSE(exists("nowhere"));
}

TEST_F(FileTest, OpenActions) {
  const ULONG createOnly = OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
  HFILE hf;
  ULONG action = 0;
  ASSERT_EQ(DosOpen("NEW", &hf, &action, 100, FILE_NORMAL, createOnly, kCreateMode, nullptr), NO_ERROR);
  EXPECT_EQ(action, FILE_CREATED);
  ULONG pos;
  ASSERT_EQ(DosSetFilePtr(hf, 0, FILE_END, &pos), NO_ERROR);
  EXPECT_EQ(pos, 100u);  // the initial size asked for
  DosClose(hf);
  EXPECT_EQ(DosOpen("new", &hf, &action, 0, FILE_NORMAL, createOnly, kCreateMode, nullptr), ERROR_OPEN_FAILED);
  EXPECT_EQ(DosOpen("new", &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_WRITEONLY, nullptr),
            NO_ERROR);
  EXPECT_EQ(action, FILE_EXISTED);
  DosClose(hf);
  // Combinations without meaning, and extended attributes, are refused.
  EXPECT_EQ(DosOpen("new", &hf, &action, 0, FILE_NORMAL, 0, kReadMode, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosOpen("new", &hf, &action, 0, FILE_NORMAL, kCreateFlags, kReadMode, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosOpen("new", &hf, &action, 0, FILE_NORMAL, kReadFlags, 3, nullptr), ERROR_INVALID_PARAMETER);
  int ea = 0;
  EXPECT_EQ(DosOpen("new", &hf, &action, 0, FILE_NORMAL, kReadFlags, kReadMode, &ea), ERROR_INVALID_PARAMETER);
}

TEST_F(FileTest, FilesOfFourGiBAndMoreHaveTheirWholeSize) {
  // Sparse: no disk space is used. A mark 3 bytes behind 4 GiB.
  const uint64_t size = 0x100000000ull + 10;
  const int fd = open("BIG", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  if (ftruncate(fd, off_t(size)) != 0 || pwrite(fd, "MARK", 4, off_t(0x100000003ull)) != 4) {
    close(fd);
    GTEST_SKIP() << "no sparse file of 4 GiB here";
  }
  close(fd);
  HFILE hf;
  ASSERT_EQ(open_read("BIG", &hf), NO_ERROR);
  // The 32-bit file pointer still cannot stand behind 4 GiB - 1.
  ULONG pos = 0;
  EXPECT_EQ(DosSetFilePtr(hf, 0, FILE_END, &pos), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(DosSetFilePtr(hf, -11, FILE_END, &pos), NO_ERROR);
  EXPECT_EQ(pos, 0xFFFFFFFFu);
  // The size, positioned reads and a map reach the whole file.
  FILESTATUS3 info;
  ASSERT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &info, sizeof info), NO_ERROR);
  EXPECT_EQ(info.cbFile, size);
  char mark[6] = {};
  ULONG got = 0;
  ASSERT_EQ(DosReadAt(hf, 0x100000002ull, mark, 6, &got), NO_ERROR);
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(std::string(mark, 6), std::string("\0MARK\0", 6));
  const void* view = nullptr;
  if (sizeof(size_t) == 8) {
    ASSERT_EQ(DosMapFile(hf, size, &view), NO_ERROR);
    EXPECT_EQ(std::string(static_cast<const char*>(view) + 0x100000003ull, 4), "MARK");
    DosUnmapFile(view, size);
  } else {
    EXPECT_EQ(DosMapFile(hf, size, &view), ERROR_NOT_SUPPORTED);
  }
  DosClose(hf);
  HDIR h = HDIR_SYSTEM;
  FILEFINDBUF3 buf;
  ULONG count = 1;
  ASSERT_EQ(DosFindFirst("BIG", &h, FILE_NORMAL, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
  EXPECT_EQ(buf.cbFile, size);
}

TEST_F(FileTest, HandlesStayAboveTheStandardOnes) {
  const int savedErr = dup(2);
  ASSERT_GE(savedErr, 0);
  close(2);
  HFILE hf = 0;
  const APIRET rc = create("F", &hf);
  dup2(savedErr, 2);
  close(savedErr);
  ASSERT_EQ(rc, NO_ERROR);
  EXPECT_GT(hf, 2u);  // else console text would go into the file
  DosClose(hf);
}

TEST_F(FileTest, PositionsAreThirtyTwoBit) {
  HFILE hf;
  ASSERT_EQ(create("F", &hf), NO_ERROR);
  write_text(hf, "0123456789");
  ULONG pos = 7;
  EXPECT_EQ(DosSetFilePtr(hf, -11, FILE_END, &pos), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(pos, 7u);
  // FILE_BEGIN reads the offset as unsigned: -1 is 4 GiB - 1.
  ASSERT_EQ(DosSetFilePtr(hf, -1, FILE_BEGIN, &pos), NO_ERROR);
  EXPECT_EQ(pos, 0xFFFFFFFFu);
  EXPECT_EQ(DosSetFilePtr(hf, 1, FILE_CURRENT, &pos), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(lseek(static_cast<int>(hf), 0, SEEK_CUR), 0xFFFFFFFFll);  // unmoved
  EXPECT_EQ(DosSetFilePtr(hf, 0, 3, &pos), ERROR_INVALID_PARAMETER);
  DosClose(hf);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(DosSetFilePtr(static_cast<HFILE>(fds[0]), 0, FILE_END, &pos), ERROR_SEEK_ON_DEVICE);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(FileTest, MoveRefusesAnExistingTargetReplaceDoesNot) {
  put("a", "A");
  put("b", "B");
  EXPECT_EQ(DosMove("A", "B"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(get("a"), "A");
  EXPECT_EQ(get("b"), "B");
  EXPECT_EQ(DosMove("A", "C"), NO_ERROR);
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(get("C"), "A");
  EXPECT_EQ(DosMove("missing", "D"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DosMove("C", "nodir\\D"), ERROR_PATH_NOT_FOUND);
  ASSERT_EQ(mkdir("dir", 0755), 0);
  EXPECT_EQ(DosMove("DIR", "Dir2"), NO_ERROR);  // directories move too
  EXPECT_TRUE(exists("Dir2"));

  // The replacement is one rename: the inode under "b" is the former "C".
  struct stat before;
  ASSERT_EQ(stat("C", &before), 0);
  EXPECT_EQ(DosReplace("c", "B"), NO_ERROR);
  struct stat after;
  ASSERT_EQ(stat("b", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(get("b"), "A");
  EXPECT_FALSE(exists("C"));
  EXPECT_EQ(DosReplace("missing", "b"), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(DosLink("B", "LINKED"), NO_ERROR);
  EXPECT_EQ(get("LINKED"), "A");
  EXPECT_EQ(DosLink("B", "linked"), ERROR_ACCESS_DENIED);  // the name exists (case aside)
}

TEST_F(FileTest, DeletesAndDirectories) {
  put("f", "x");
  ASSERT_EQ(mkdir("full", 0755), 0);
  put("full/x", "x");
  EXPECT_EQ(DosCreateDir("NEW", nullptr), NO_ERROR);
  EXPECT_TRUE(exists("NEW"));
  EXPECT_EQ(DosCreateDir("new", nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosCreateDir("no\\sub", nullptr), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(DosDelete("NEW"), ERROR_ACCESS_DENIED);  // a directory is no file
  EXPECT_EQ(DosDeleteDir("FULL"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosDeleteDir("New"), NO_ERROR);
  EXPECT_FALSE(exists("NEW"));
  EXPECT_EQ(DosDelete("F"), NO_ERROR);
  EXPECT_FALSE(exists("f"));
  EXPECT_EQ(DosDelete("F"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DosDelete(""), ERROR_FILE_NOT_FOUND);  // an empty backup name
  EXPECT_EQ(DosSyncDir("FULL\\X"), NO_ERROR);
  EXPECT_EQ(DosSyncDir("bare"), NO_ERROR);
  EXPECT_EQ(DosSyncDir("none\\x"), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileTest, SetFileInfoStampsTheLastWriteTime) {
  HFILE hf;
  ASSERT_EQ(create("F", &hf), NO_ERROR);
  write_text(hf, "data");
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(futimens(static_cast<int>(hf), times), 0);
  FILESTATUS3 info;
  ASSERT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &info, sizeof info), NO_ERROR);
  EXPECT_EQ(info.cbFile, 4u);
  EXPECT_EQ(info.attrFile, FILE_NORMAL);
  // 2021-06-15 13:45:30 local time.
  info.fdateLastWrite = static_cast<FDATE>((41 << 9) | (6 << 5) | 15);
  info.ftimeLastWrite = static_cast<FTIME>((13 << 11) | (45 << 5) | 15);
  ASSERT_EQ(DosSetFileInfo(hf, FIL_STANDARD, &info, sizeof info), NO_ERROR);
  struct stat st;
  ASSERT_EQ(stat("F", &st), 0);
  EXPECT_EQ(st.st_mtime, platform_fdate_to_time(info.fdateLastWrite, info.ftimeLastWrite));
  struct tm tm;
  localtime_r(&st.st_mtime, &tm);
  EXPECT_EQ(tm.tm_year, 121);
  EXPECT_EQ(tm.tm_hour, 13);
  EXPECT_EQ(tm.tm_sec, 30);
  EXPECT_EQ(st.st_atime, 1000000000);  // access time left as it was
  FILESTATUS3 again;
  ASSERT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &again, sizeof again), NO_ERROR);
  EXPECT_EQ(again.fdateLastWrite, info.fdateLastWrite);
  EXPECT_EQ(again.ftimeLastWrite, info.ftimeLastWrite);

  // A stamp of zeroes changes nothing; an impossible date is refused.
  FILESTATUS3 bad = info;
  bad.fdateLastWrite = 0;
  bad.ftimeLastWrite = 0;
  EXPECT_EQ(DosSetFileInfo(hf, FIL_STANDARD, &bad, sizeof bad), NO_ERROR);
  bad.fdateLastWrite = static_cast<FDATE>((41 << 9) | (2 << 5) | 30);  // February 30
  EXPECT_EQ(DosSetFileInfo(hf, FIL_STANDARD, &bad, sizeof bad), ERROR_INVALID_PARAMETER);
  bad = info;
  bad.ftimeLastWrite = static_cast<FTIME>((24 << 11));
  EXPECT_EQ(DosSetFileInfo(hf, FIL_STANDARD, &bad, sizeof bad), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(stat("F", &st), 0);
  EXPECT_EQ(st.st_mtime, platform_fdate_to_time(info.fdateLastWrite, info.ftimeLastWrite));

  EXPECT_EQ(DosQueryFileInfo(hf, 2, &info, sizeof info), ERROR_INVALID_LEVEL);
  EXPECT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &info, sizeof info - 1), ERROR_BUFFER_OVERFLOW);
  DosClose(hf);
}

TEST_F(FileTest, SetFileModeKeepsTheReplacedFilesBitsElseDerivesThem) {
  const mode_t savedMask = umask(022);
  put("OLD", "old");
  chmod("OLD", 0751);
  struct Case {
    const char* content;
    const char* replaced;
    mode_t mode;
  };
  const Case cases[] = {
      {"text", "old", 0751},
      {"text", "none", 0644},
      {"#!/bin/sh\n", nullptr, 0755},
      {"\x7f" "ELF\2\1", "", 0755},
      {"#", "none", 0644},
  };
  for (const Case& c : cases) {
    HFILE hf;
    ASSERT_EQ(create("_NEW", &hf), NO_ERROR);
    write_text(hf, c.content);
    ASSERT_EQ(DosSetFileMode(hf, c.replaced), NO_ERROR);
    ULONG pos;
    ASSERT_EQ(DosSetFilePtr(hf, 0, FILE_CURRENT, &pos), NO_ERROR);
    EXPECT_EQ(pos, std::string(c.content).size());  // the head was read without moving
    DosClose(hf);
    struct stat st;
    ASSERT_EQ(stat("_NEW", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.content;
  }
  umask(savedMask);
}

std::vector<std::pair<PlatformService, ULONG>> traced;
void trace(PlatformService service, HFILE, ULONG count) { traced.emplace_back(service, count); }

TEST_F(FileTest, InjectedFailuresHaveNoEffect) {
  HFILE hf;
  ASSERT_EQ(create("F", &hf), NO_ERROR);
  traced.clear();
  platform_set_trace(trace);
  platform_fail_call(SVC_WRITE, 2);
  ULONG actual = 99;
  EXPECT_EQ(DosWrite(hf, "one", 3, &actual), NO_ERROR);
  EXPECT_EQ(DosWrite(hf, "two", 3, &actual), ERROR_WRITE_FAULT);
  EXPECT_EQ(actual, 0u);
  EXPECT_EQ(DosWrite(hf, "three", 5, &actual), NO_ERROR);  // only the nth fails
  EXPECT_EQ(DosWrite(HF_STDERR, "", 0, &actual), NO_ERROR);  // the console is not counted
  EXPECT_EQ(platform_call_count(SVC_WRITE), 3u);
  const std::vector<std::pair<PlatformService, ULONG>> expected = {
      {SVC_WRITE, 3}, {SVC_WRITE, 3}, {SVC_WRITE, 5}};
  EXPECT_EQ(traced, expected);
  platform_set_trace(nullptr);
  platform_fail_call(SVC_FSYNC, 1);
  EXPECT_EQ(DosResetBuffer(hf), ERROR_DISK_FULL);
  EXPECT_EQ(DosResetBuffer(hf), NO_ERROR);
  DosClose(hf);
  EXPECT_EQ(get("F"), "onethree");

  platform_fail_call(SVC_MOVE, 1);
  EXPECT_EQ(DosMove("F", "G"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(exists("F"));
  platform_fail_call(SVC_OPEN, 1);
  EXPECT_EQ(create("NEW", &hf), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(exists("NEW"));
  platform_fail_call(SVC_READ, 3);
  platform_fail_call(SVC_READ, 0);  // cleared
  platform_fail_call(SVC_DELETE, 1);
  platform_reset_calls();  // clears failures and counts
  EXPECT_EQ(platform_call_count(SVC_OPEN), 0u);
  EXPECT_EQ(DosDelete("F"), NO_ERROR);
  EXPECT_EQ(platform_call_count(SVC_DELETE), 1u);
}

// The files the process holds open that no name reaches any more: what
// DosReplace and DosDelete keep until DosReleaseReplaced frees them.
int nameless_files_held() {
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.find("parvane-platform-") != std::string::npos && target.ends_with(" (deleted)")) ++count;
  }
  return count;
}

TEST_F(FileTest, ReplacedAndDeletedFilesAreFreedOnRelease) {
  put("old", std::string(100000, 'o'));
  put("new", "N");
  put("gone", "G");
  put("twice", "T");
  ASSERT_EQ(link("twice", "second"), 0);
  put("src", "S");
  ASSERT_EQ(nameless_files_held(), 0);
  EXPECT_EQ(DosReplace("NEW", "OLD"), NO_ERROR);
  EXPECT_EQ(DosDelete("GONE"), NO_ERROR);
  EXPECT_EQ(get("old"), "N");
  EXPECT_FALSE(exists("gone"));
  // Both stay held, nameless, until the release.
  EXPECT_EQ(nameless_files_held(), 2);
  // A file that keeps another name is not freed by losing one: nothing is
  // held for it. Nor for a rename or deletion that fails.
  EXPECT_EQ(DosReplace("SRC", "TWICE"), NO_ERROR);
  EXPECT_EQ(get("second"), "T");
  EXPECT_EQ(DosReplace("missing", "OLD"), ERROR_FILE_NOT_FOUND);
  platform_fail_call(SVC_DELETE, 1);
  EXPECT_EQ(DosDelete("OLD"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(nameless_files_held(), 2);
  DosReleaseReplaced();
  EXPECT_EQ(nameless_files_held(), 0);
  DosReleaseReplaced();  // nothing held: nothing to do
  EXPECT_EQ(get("old"), "N");
}

TEST_F(FileTest, FlushesTogetherFailOnlyTheFileWhoseFlushFailed) {
  // More files than the workers, so each thread flushes several.
  constexpr ULONG kFiles = 40;
  HFILE handles[kFiles];
  APIRET results[kFiles];
  for (ULONG i = 0; i < kFiles; ++i) {
    char name[16];
    snprintf(name, sizeof name, "F%u", static_cast<unsigned>(i));
    ASSERT_EQ(create(name, &handles[i]), NO_ERROR);
    write_text(handles[i], name);
  }
  platform_fail_call(SVC_FSYNC, 7);
  DosResetBuffers(handles, kFiles, results);
  for (ULONG i = 0; i < kFiles; ++i) {
    EXPECT_EQ(results[i], i == 6 ? ERROR_DISK_FULL : NO_ERROR) << i;
    DosClose(handles[i]);
  }
  EXPECT_EQ(platform_call_count(SVC_FSYNC), kFiles);
  // A handle that is no open file fails alone too.
  HFILE mixed[2];
  ASSERT_EQ(create("G", &mixed[0]), NO_ERROR);
  mixed[1] = 1000;
  DosResetBuffers(mixed, 2, results);
  EXPECT_EQ(results[0], NO_ERROR);
  EXPECT_EQ(results[1], ERROR_INVALID_HANDLE);
  DosClose(mixed[0]);
}

TEST_F(FileTest, MappedCopyReportsAFileThatShrankInsteadOfDying) {
  const std::string data(3 * 4096 + 100, 'm');
  put("src", data);
  HFILE hf;
  ASSERT_EQ(open_read("SRC", &hf), NO_ERROR);
  const void* view = nullptr;
  ASSERT_EQ(DosMapFile(hf, static_cast<ULONG>(data.size()), &view), NO_ERROR);
  DosClose(hf);  // the view outlives the file's handle
  const char* bytes = static_cast<const char*>(view);
  char out[200];
  ASSERT_EQ(DosCopyMapped(out, bytes + 3 * 4096, 100), NO_ERROR);
  EXPECT_EQ(std::string(out, 100), std::string(100, 'm'));
  // Another program cuts the file short: its pages past the end are gone,
  // and a copy from them fails as a read would.
  ASSERT_EQ(truncate("src", 4096), 0);
  EXPECT_EQ(DosCopyMapped(out, bytes + 3 * 4096, 100), ERROR_READ_FAULT);
  EXPECT_EQ(DosCopyMapped(out, bytes + 2 * 4096, 1), ERROR_READ_FAULT);
  EXPECT_EQ(DosCopyMapped(out, bytes, 10), NO_ERROR);
  DosUnmapFile(view, static_cast<ULONG>(data.size()));
  // An empty file has nothing to map: the caller reads it.
  put("EMPTY", "");
  ASSERT_EQ(open_read("EMPTY", &hf), NO_ERROR);
  EXPECT_EQ(DosMapFile(hf, 0, &view), ERROR_NOT_SUPPORTED);
  DosClose(hf);
}

}  // namespace

// Another program swaps the entry for a link to a file or directory
// outside, and back, as fast as it can, while the mode is set by name: the
// mode lands on the entry or the call fails, and the outside stays as it was.
TEST_F(FileTest, PathModeNeverFollowsALinkSwappedIn) {
  ASSERT_EQ(mkdir("outside", 0755), 0);
  put("outside/file", "not the update's");
  ASSERT_EQ(chmod("outside/file", 0644), 0);
  ASSERT_EQ(mkdir("outside/dir", 0755), 0);
  ASSERT_EQ(mkdir("install", 0755), 0);
  put("install/f", "the update's");
  ASSERT_EQ(mkdir("install/d", 0755), 0);
  struct Case {
    const char* name;     // the entry in the installation
    const char* kept;     // a second name of the entry, to put it back from
    const char* outside;  // what the link points to
    mode_t other;         // the mode the entry gets now and then
  } cases[] = {
      {"install/f", "install/f.kept", "../outside/file", 0600},
      {"install/d", "install/d.kept", "../outside/dir", 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before;
    ASSERT_EQ(stat(c.name, &before), 0);
    // A file is put back from a hard link; a directory, which has none,
    // is moved aside while the link stands.
    const bool dir = S_ISDIR(before.st_mode);
    if (!dir) {
      ASSERT_EQ(link(c.name, c.kept), 0);
    }
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      const std::string link = std::string(c.name) + ".link", back = std::string(c.name) + ".back";
      while (!stop.load()) {
        if (dir) {
          rename(c.name, c.kept);
          symlink(c.outside, link.c_str());
          rename(link.c_str(), c.name);
          unlink(c.name);  // a directory cannot be renamed over a link
          rename(c.kept, c.name);
        } else {
          symlink(c.outside, link.c_str());
          rename(link.c_str(), c.name);
          ::link(c.kept, back.c_str());
          rename(back.c_str(), c.name);
        }
      }
    });
    const std::string outsideName = std::string("install/") + c.outside;
    struct stat outside;
    ASSERT_EQ(stat(outsideName.c_str(), &outside), 0);
    const mode_t outsideMode = outside.st_mode & 07777;
    std::string engineName = c.name;
    engineName[engineName.find('/')] = '\\';
    unsigned moved = 0, set = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    for (unsigned i = 0; std::chrono::steady_clock::now() < end; i++) {
      const mode_t mode = i % 2 ? c.other : 0755;
      if (DosSetPathModeExact(engineName.c_str(), mode) == NO_ERROR) set++;
      if (stat(outsideName.c_str(), &outside) == 0 && (outside.st_mode & 07777) != outsideMode) {
        moved++;
        chmod(outsideName.c_str(), outsideMode);
      }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(moved, 0u) << "mode changes that went outside the installation";
    EXPECT_GT(set, 0u);
  }
}

TEST_F(FileTest, UnnamedFileGetsItsNameOnlyWhenLinked) {
  HFILE hf;
  ASSERT_EQ(DosOpenUnnamed("_UPDTEMP.AAA", &hf), NO_ERROR);
  ULONG written;
  ASSERT_EQ(DosWrite(hf, "complete", 8, &written), NO_ERROR);
  // No name in the directory while it is written.
  EXPECT_TRUE(std::filesystem::is_empty("."));
  put("TAKEN", "someone's");
  EXPECT_EQ(DosLinkHandle(hf, "TAKEN"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(DosLinkHandle(hf, "_UPDTEMP.AAA"), NO_ERROR);
  EXPECT_EQ(DosClose(hf), NO_ERROR);
  EXPECT_EQ(get("_UPDTEMP.AAA"), "complete");
  EXPECT_EQ(get("TAKEN"), "someone's");

  // Closed without a name, it is gone.
  ASSERT_EQ(DosOpenUnnamed("_UPDTEMP.AAB", &hf), NO_ERROR);
  EXPECT_EQ(DosClose(hf), NO_ERROR);
  EXPECT_FALSE(std::filesystem::exists("_UPDTEMP.AAB"));
  EXPECT_EQ(DosOpenUnnamed("..\\X", &hf), ERROR_INVALID_NAME);
}

// A file's state is the same through its handle and its name; a rewrite of
// the same size with its time put back still changes it (the change time
// moves); it is settled only once its last change lies well behind the
// clock; a directory, a link or a missing name has none.
TEST_F(FileTest, FileStateTellsAChangedFileAndASettledOne) {
  put("F", "version one");
  FILESTATE fresh, byHandle, byPath;
  ASSERT_EQ(DosQueryPathState("F", &fresh), NO_ERROR);
  EXPECT_FALSE(fresh.settled);
  usleep(200000);
  HFILE hf;
  ASSERT_EQ(open_read("F", &hf), NO_ERROR);
  ASSERT_EQ(DosQueryFileState(hf, &byHandle), NO_ERROR);
  EXPECT_EQ(DosClose(hf), NO_ERROR);
  ASSERT_EQ(DosQueryPathState("F", &byPath), NO_ERROR);
  EXPECT_TRUE(DosSameFileState(byHandle, byPath));
  EXPECT_TRUE(DosSameFileState(fresh, byPath));
  EXPECT_EQ(byPath.size, 11u);
  // Times kept in whole milliseconds or coarser never settle.
  EXPECT_EQ(byPath.settled, byPath.ctimeNanoseconds % 1000000 != 0);

  struct stat before;
  ASSERT_EQ(stat("F", &before), 0);
  put("F", "version two");
  const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, "F", times, 0), 0);
  FILESTATE rewritten;
  ASSERT_EQ(DosQueryPathState("F", &rewritten), NO_ERROR);
  EXPECT_EQ(rewritten.size, byPath.size);
  EXPECT_EQ(rewritten.mtimeSeconds, byPath.mtimeSeconds);
  EXPECT_EQ(rewritten.mtimeNanoseconds, byPath.mtimeNanoseconds);
  EXPECT_FALSE(DosSameFileState(rewritten, byPath));
  EXPECT_FALSE(rewritten.settled);

  ASSERT_EQ(mkdir("D", 0755), 0);
  ASSERT_EQ(symlink("F", "L"), 0);
  FILESTATE none;
  EXPECT_EQ(DosQueryPathState("D", &none), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosQueryPathState("L", &none), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosQueryPathState("MISSING", &none), ERROR_FILE_NOT_FOUND);
}
