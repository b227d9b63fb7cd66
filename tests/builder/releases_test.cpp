// Updates from several releases in one run: each the same, byte for byte,
// as a build of its release alone; the manifest that lists them; the names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "builder/checks/target.h"
#include "builder/releases.h"
#include "harness.h"
#include "spawn.h"
#include "trees.h"

using harness::RunResult;
using harness::TempDir;

namespace {

// Three releases of one program and the fourth: files changed, added,
// deleted and renamed from each, and in 2.0 a module split out of a file
// that every release has as it is (an added file made from another).
void releases(const TempDir& dir) {
  std::string big, table;
  for (int k = 0; k < 3000; k++) big += "line " + std::to_string(k) + " of the program's main module\n";
  uint32_t x = 1;
  for (int k = 0; k < 2000; k++) {
    x = x * 1103515245u + 12345u;
    table += "entry " + std::to_string(x) + " " + std::to_string(x >> 7) + "\n";
  }
  trees::write_tree(dir.path(), {{"rel/", ""}});
  trees::write_tree(dir / "rel/1.0",
                    {{"prog.js", big}, {"README", "1.0"}, {"lib/old.js", "old helper\n"}, {"lib/table.js", table}});
  trees::write_tree(dir / "rel/1.1", {{"prog.js", big + "fix 1.1\n"}, {"README", "1.1"}, {"lib/util.js", "old helper\n"},
                                      {"lib/table.js", table}});
  trees::write_tree(dir / "rel/1.2", {{"prog.js", "header 1.2\n" + big + "fix 1.1\n"}, {"README", "1.2"},
                                      {"lib/util.js", "helper 1.2\n"}, {"lib/table.js", table}});
  trees::write_tree(dir / "rel/2.0", {{"prog.js", "header 2.0\n" + big + "fix 1.1\nfeature 2.0\n"},
                                      {"README", "2.0"},
                                      {"lib/util.js", "helper 1.2\n"},
                                      {"lib/new.js", "new in 2.0\n"},
                                      {"lib/table.js", table},
                                      {"lib/part.js", table.substr(10000, 30000) + "split out in 2.0\n"}},
                    1720000000);
}

const std::vector<std::string> OPTIONS = {"-q", "--title", "Program 2.0", "--backup-suffix", "bak", "--verify-first"};

TEST(Releases, EachUpdateEqualsASingleBuildAndRuns) {
  TempDir dir;
  releases(dir);
  std::vector<std::string> argv = {trees::builder_path()};
  argv.insert(argv.end(), OPTIONS.begin(), OPTIONS.end());
  for (const char* r : {"1.0", "1.1", "1.2"}) argv.insert(argv.end(), {"--from", dir / "rel/" + r});
  argv.insert(argv.end(), {dir / "rel/2.0/", "-o", dir / "out/"});
  // In parallel and one at a time: the same files.
  for (const char* jobs : {"3", "1"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    std::vector<std::string> run = argv;
    run.insert(run.end(), {"--jobs", jobs, "-f"});
    RunResult all = trees::run_command(run, dir.path());
    ASSERT_EQ(all.status, 0) << all.err;
    std::vector<std::string> expected = {"1.0-to-2.0", "1.1-to-2.0", "1.2-to-2.0", "manifest.json"};
    std::vector<std::string> got;
    harness::for_each_entry(dir / "out", [&](const std::string& rel, const struct stat&) { got.push_back(rel); });
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    for (const char* r : {"1.0", "1.1", "1.2"}) {
      SCOPED_TRACE(r);
      std::string single = dir / (std::string("single-") + r);
      std::vector<std::string> one = {trees::builder_path()};
      one.insert(one.end(), OPTIONS.begin(), OPTIONS.end());
      one.insert(one.end(), {"-f", dir / "rel/" + r, dir / "rel/2.0", "-o", single});
      RunResult s = trees::run_command(one, dir.path());
      ASSERT_EQ(s.status, 0) << s.err;
      std::string update = dir / (std::string("out/") + r + "-to-2.0");
      EXPECT_TRUE(harness::read_file(update) == harness::read_file(single));
      // Small: lib/part.js is made from lib/table.js, not carried whole.
      EXPECT_LT(harness::read_file(update).size(), harness::read_file(harness::engine_path()).size() + 4000);
      struct stat st;
      ASSERT_EQ(stat(update.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
  }
  // Each runs in its release and makes 2.0 of it.
  for (const char* r : {"1.0", "1.1", "1.2"}) {
    SCOPED_TRACE(r);
    std::string install = dir / (std::string("install-") + r);
    trees::copy_tree(dir / "rel/" + r, install);
    RunResult run = harness::run_program(dir / (std::string("out/") + r + "-to-2.0"), install);
    EXPECT_EQ(run.status, 0) << run.err;
    auto now = harness::tree(install);
    std::erase_if(now, [](const auto& file) { return file.first.ends_with(".bak"); });
    EXPECT_EQ(now, harness::tree(dir / "rel/2.0"));
  }
}

TEST(Releases, TheManifestListsEachUpdateWithItsSizeAndDigest) {
  TempDir dir;
  releases(dir);
  RunResult r = trees::run_command({trees::builder_path(), "-q", "--from", dir / "rel/1.0", "--from", dir / "rel/1.2",
                                    dir / "rel/2.0", "-o", dir / "out"},
                                   dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string manifest = harness::read_file(dir / "out/manifest.json");
  std::string expected = "{\n  \"format\": \"parvane-release-manifest\",\n  \"version\": 1,\n  \"release\": \"2.0\",\n"
                         "  \"updates\": [\n";
  for (const char* from : {"1.0", "1.2"}) {
    std::string file = std::string(from) + "-to-2.0";
    struct stat st;
    ASSERT_EQ(stat((dir / "out/" + file).c_str(), &st), 0);
    // The digest as sha256sum, an independent program, computes it.
    RunResult sum = trees::run_command({"/usr/bin/sha256sum", dir / "out/" + file}, "/");
    ASSERT_EQ(sum.status, 0) << sum.err;
    expected += std::string(std::string(from) == "1.0" ? "" : ",\n") + "    {\"from\": \"" + from + "\", \"file\": \"" +
                file + "\", \"target\": \"" + builder::native_target() + "\", \"size\": " + std::to_string(st.st_size) + ", \"sha256\": \"" + sum.out.substr(0, 64) +
                "\"}";
  }
  expected += "\n  ]\n}\n";
  EXPECT_EQ(manifest, expected);
  if (access("/usr/bin/python3", X_OK) == 0) {
    RunResult check = trees::run_command(
        {"/usr/bin/python3", "-c", "import json,sys; m=json.load(open(sys.argv[1])); assert len(m['updates']) == 2",
         dir / "out/manifest.json"},
        "/");
    EXPECT_EQ(check.status, 0) << check.err;
  }
}

// Release names are directory names, bytes that need not be UTF-8: the
// manifest stays UTF-8, a Latin-1 name readable with U+FFFD and exact in its
// _bytes member, for python3's strict decoder.
TEST(Releases, TheManifestIsUtf8WhateverTheReleasesAreNamed) {
  builder::ReleaseUpdate u;
  u.name = "1.0-b\xEAta";
  u.file = u.name + "-to-2.0";
  u.sha256 = std::string(64, 'a');
  u.result.fileSize = 1234;
  const std::string manifest = builder::manifest_json("2.0", "linux-arm64", {u});
  EXPECT_NE(manifest.find("{\"from\": \"1.0-b\xEF\xBF\xBDta\", \"from_bytes\": \"312e302d62ea7461\", "
                          "\"file\": \"1.0-b\xEF\xBF\xBDta-to-2.0\", \"file_bytes\": \"312e302d62ea74612d746f2d322e30\", "
                          "\"target\": \"linux-arm64\", \"size\": 1234"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("\"release\": \"2.0\",\n"), std::string::npos) << "no _bytes for a UTF-8 name: " << manifest;
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is missing (apt-get install python3)";
  TempDir dir;
  harness::write_file(dir / "manifest.json", manifest);
  RunResult check = trees::run_command(
      {"/usr/bin/python3", "-c",
       "import json,sys\n"
       "m = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8', 'strict'))\n"
       "u = m['updates'][0]\n"
       "assert bytes.fromhex(u['from_bytes']) == b'1.0-b\\xeata', u\n"
       "assert 'release_bytes' not in m\n",
       dir / "manifest.json"},
      "/");
  EXPECT_EQ(check.status, 0) << check.err;
}

// SOURCE_DATE_EPOCH gives every file the builder writes (an update, the
// updates of several releases, their manifest and the directory made for
// them) its time; the bytes are those of a build without it, since the
// package holds no time of the build. An empty value is no value; one that
// is no count of seconds stops the build before anything is written.
TEST(Releases, SourceDateEpochIsTheTimeOfWhatTheBuilderWrites) {
  TempDir dir;
  releases(dir);
  constexpr int64_t EPOCH = 1234567890;
  auto run = [&](const std::vector<std::string>& args, const std::string& epoch) {
    std::vector<std::string> argv = {trees::builder_path(), "-q", "-f"};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn::run(argv, dir.path(), spawn::Setup{spawn::Stream::File, spawn::Stream::File, {"SOURCE_DATE_EPOCH=" + epoch}});
  };
  auto mtime = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) : int64_t(-1);
  };
  const std::vector<std::string> single = {dir / "rel/1.0", dir / "rel/2.0", "-o", dir / "update"};
  RunResult plain = trees::run_command({trees::builder_path(), "-q", dir / "rel/1.0", dir / "rel/2.0", "-o", dir / "plain"},
                                       dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;

  RunResult r = run(single, std::to_string(EPOCH));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mtime(dir / "update"), EPOCH);
  EXPECT_TRUE(harness::read_file(dir / "update") == harness::read_file(dir / "plain"));

  r = run({"--from", dir / "rel/1.0", "--from", dir / "rel/1.1", dir / "rel/2.0", "-o", dir / "out"}, std::to_string(EPOCH));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"out", "out/1.0-to-2.0", "out/1.1-to-2.0", "out/manifest.json"})
    EXPECT_EQ(mtime(dir / name), EPOCH) << name;
  EXPECT_TRUE(harness::read_file(dir / "out/1.0-to-2.0") == harness::read_file(dir / "plain"));

  r = run(single, "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(mtime(dir / "update"), EPOCH) << "an empty SOURCE_DATE_EPOCH is unset";

  unlink((dir / "update").c_str());
  for (const char* bad : {"12x", "-5", " 1", "1.5", "99999999999999999999"}) {
    r = run(single, bad);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("SOURCE_DATE_EPOCH: '" + std::string(bad) + "' is no count of seconds"), std::string::npos)
        << r.err;
    EXPECT_FALSE(harness::exists(dir / "update")) << bad;
  }
}

TEST(Releases, NamedAfterTheirDirectories) {
  TempDir dir;
  trees::write_tree(dir.path(), {{"app-2.1/", ""}});
  struct Case {
    std::string dir, name;
  } cases[] = {
      {"a/1.0", "1.0"}, {"a/1.0/", "1.0"}, {"a/1.0//", "1.0"}, {"1.0", "1.0"}, {"/", ""}, {dir / "app-2.1/.", "app-2.1"},
      {dir / "app-2.1/sub/..", "app-2.1"},
  };
  mkdir((dir / "app-2.1/sub").c_str(), 0755);
  for (const Case& c : cases) EXPECT_EQ(builder::release_name(c.dir), c.name) << c.dir;
  EXPECT_EQ(builder::release_update_name("1.0", "2.0"), "1.0-to-2.0");
}

}  // namespace
