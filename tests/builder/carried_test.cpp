// What the builder says it does not carry of a tree: one warning a kind,
// with a count and the first names, for --compat, --no-xattrs, a tree of
// several owners without --owners, sockets with --specials, and attributes
// that the new tree no longer has; and the options that need the extension.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "builder/build.h"
#include "harness.h"
#include "trees.h"

using harness::TempDir;

namespace {

// The warnings (and errors) of a build from dir/old to dir/new.
std::vector<std::string> lines_of(const TempDir& dir, const std::function<void(builder::BuildOptions*)>& set) {
  builder::BuildOptions o;
  o.oldDir = dir / "old";
  o.newDir = dir / "new";
  // The build runs in full but leaves no file behind, so a test can call this several times on the
  // same trees.
  o.output = "/dev/null";
  o.enginePath = harness::engine_path();
  // Keeps warnings about names that other systems refuse from mixing with the lines under test.
  o.portableNames = false;
  set(&o);
  builder::BuildResult result;
  builder::Diagnostics diag;
  // The return value is not looked at: a refused build shows only as lines beginning with "error:
  // ", added behind the warnings, which is how a test tells the two apart.
  builder::build_update(o, &result, &diag);
  std::vector<std::string> out = diag.warnings;
  for (const std::string& e : diag.errors) out.push_back("error: " + e);
  return out;
}

// A plain substring search, so a caller may give just a part of a line. An empty part would match
// the first line of a non-empty list, which is why the table below is tested for "" before this is
// called.
bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// lsetxattr acts on the name itself, not on a link's target, and with flags 0 it creates or
// replaces the attribute. The value goes in without its NUL. On false, as on a file system without
// user attributes, the callers skip their test.
bool tag(const std::string& path, const char* name, const char* value) {
  return lsetxattr(path.c_str(), name, value, std::strlen(value), 0) == 0;
}

}  // namespace

// Four tagged files, one more than the warning is expected to name: the --compat line must count
// 4, name a, b and c, then show an ellipsis, so that d appears in the count alone.
TEST(Carried, EachKindLeftOutIsOneLineWithACountAndTheFirstNames) {
  TempDir dir;
  trees::write_tree(dir / "old", {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "1"}});
  trees::write_tree(dir / "new", {{"a", "2"}, {"b", "2"}, {"c", "2"}, {"d", "2"}});
  for (const char* f : {"a", "b", "c", "d"})
    if (!tag(dir / "new/" + f, "user.tag", "x")) GTEST_SKIP() << "the file system keeps no user attributes";
  const std::string root = dir / "new";
  struct Case {
    const char* what;
    std::function<void(builder::BuildOptions*)> set;
    std::string line;  // the line expected, in part; "" for none of these
  };
  const std::vector<Case> cases = {
      {"--compat", [](builder::BuildOptions* o) { o->form = builder::PackageForm::Base; },
       "--compat: the extended attributes (capabilities, ACLs, user.* and others) of these names are not carried (4): " +
           root + "/a, " + root + "/b, " + root + "/c, …"},
      {"--no-xattrs", [](builder::BuildOptions* o) { o->attributes = false; },
       "--no-xattrs: the extended attributes of these names are not carried (4): " + root + "/a, "},
      {"the default carries them", [](builder::BuildOptions*) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines = lines_of(dir, c.set);
    if (!c.line.empty()) {
      EXPECT_TRUE(has_line(lines, c.line)) << (lines.empty() ? "no line" : lines[0]);
      // A kind must be told once: a second line about extended attributes, such as one for each
      // file, takes this count above 1.
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.find("extended attributes") != std::string::npos; }),
                1);
    } else {
      // The message is evaluated only when the expectation fails; a line was then found, so
      // lines[0] exists even though the list may otherwise be empty.
      EXPECT_FALSE(has_line(lines, "extended attributes")) << lines[0];
    }
  }
}

TEST(Carried, AttributesTheNewTreeNoLongerHasAreSaidToStay) {
  TempDir dir;
  // One file keeps its content and one changes, so the warning must cover unchanged names too. The
  // names are expected sorted, changed before kept, not in the order given here.
  trees::write_tree(dir / "old", {{"kept", "same"}, {"changed", "1"}});
  trees::write_tree(dir / "new", {{"kept", "same"}, {"changed", "2"}});
  if (!tag(dir / "old/kept", "user.gone", "x") || !tag(dir / "old/changed", "user.gone", "x"))
    GTEST_SKIP() << "the file system keeps no user attributes";
  std::vector<std::string> lines = lines_of(dir, [](builder::BuildOptions*) {});
  EXPECT_TRUE(has_line(lines, "attributes that the new tree no longer has stay on the installation's names (an update "
                              "sets attributes, it removes none) (2): " +
                                  dir / "new/changed (user.gone), " + dir / "new/kept (user.gone)"))
      << (lines.empty() ? "no line" : lines[0]);
}

TEST(Carried, ATreeOfSeveralOwnersWithoutOwnersIsSaidSo) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another owner needs root";
  TempDir dir;
  trees::write_tree(dir / "old", {{"a", "1"}});
  trees::write_tree(dir / "new", {{"a", "2"}, {"svc/", ""}, {"svc/b", "b"}});
  // The directory and the file in it go to 65534:65534 while the top directory and a stay with
  // root; this makes the 2 owners and the 2 differing names expected below.
  ASSERT_EQ(lchown((dir / "new/svc").c_str(), 65534, 65534), 0);
  ASSERT_EQ(lchown((dir / "new/svc/b").c_str(), 65534, 65534), 0);
  // Ends at --owners because the --compat form is asked only for this common beginning; the words
  // that follow it are checked for the default form.
  const std::string line = "the new tree's names belong to 2 owners and groups (0:0, 65534:65534); without --owners";
  std::vector<std::string> lines = lines_of(dir, [](builder::BuildOptions*) {});
  EXPECT_TRUE(has_line(lines, line + " the update gives each name it writes the owner and group of what it replaces "
                                     "or of its directory; these differ from the top directory's (2): " +
                                     dir / "new/svc, " + dir / "new/svc/b"))
      << (lines.empty() ? "no line" : lines[0]);
  EXPECT_TRUE(has_line(lines_of(dir, [](builder::BuildOptions* o) { o->form = builder::PackageForm::Base; }), line));
  EXPECT_FALSE(has_line(lines_of(dir, [](builder::BuildOptions* o) { o->owners = true; }), "owners and groups"));
}

TEST(Carried, SocketsAreLeftOutAndSpecialsNeedTheExtension) {
  TempDir dir;
  trees::write_tree(dir / "old", {{"a", "1"}});
  trees::write_tree(dir / "new", {{"a", "2"}});
  ASSERT_EQ(mkfifo((dir / "new/fifo").c_str(), 0644), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir / "new/sock";
  // The path and its NUL must fit in sun_path, 108 bytes on Linux. A long temporary directory
  // stops the test here instead of overrunning the array in the copy below.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // bind creates the socket's name in the tree, and closing the descriptor does not remove it, so
  // the builder meets a socket that nobody listens on.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(s);
  std::vector<std::string> lines = lines_of(dir, [](builder::BuildOptions* o) { o->specials = true; });
  EXPECT_TRUE(has_line(lines, "sockets are left out (a socket is made by the program that listens on it) (1): " + path))
      << (lines.empty() ? "no line" : lines[0]);
  EXPECT_FALSE(has_line(lines, "error:")) << "the FIFO is carried";
  // Without --specials, today's refusal of both.
  lines = lines_of(dir, [](builder::BuildOptions*) {});
  // Both refusals are expected from one build, so it must go on past the first name it cannot
  // carry.
  EXPECT_TRUE(has_line(lines, "error: " + dir / "new/fifo: a FIFO (named pipe), which an update cannot carry"));
  EXPECT_TRUE(has_line(lines, "error: " + path + ": a socket"));
  // The unary plus turns each lambda into a plain function pointer; without it the two have
  // different types and the braced list has no common element type.
  for (auto set : {+[](builder::BuildOptions* o) { o->owners = true; }, +[](builder::BuildOptions* o) { o->specials = true; }}) {
    lines = lines_of(dir, [&](builder::BuildOptions* o) {
      set(o);
      o->form = builder::PackageForm::Base;
    });
    EXPECT_TRUE(has_line(lines, "needs the package extension, which --compat leaves out"));
  }
}
