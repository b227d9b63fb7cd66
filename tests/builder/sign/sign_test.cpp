// Signed updates: the keys and signatures of parvane-build against Debian's
// minisign both ways (what we write it checks, what it writes we check and
// use), the key file's seal, and a table of what is refused: a damaged file,
// signature or key, another key, a wrong password, a cut key file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "builder/sign/commands.h"
#include "builder/sign/minisign.h"
#include "harness.h"
#include "oracles.h"
#include "trees.h"

using harness::RunResult;
using harness::TempDir;

namespace {

// The oracle by its full name, as run_command needs it.
std::string minisign_path() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The bound is at <= size so that the last entry, which has no colon after it, still gets its
  // round: for "a:b" at goes 0, 2, then 4, and the loop ends.
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    std::string p = dirs.substr(at, colon - at) + "/minisign";
    if (access(p.c_str(), X_OK) == 0) return p;
    at = colon + 1;
  }
  // With no executable found the bare name is returned, so the caller still has something to run
  // and the failure shows up there.
  return "minisign";
}

// Runs the builder with d as its directory, which is why the tests pass bare names such as "k.key"
// and look for the results under d / "k.key".
RunResult builder(const TempDir& d, std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), trees::builder_path());
  return harness::run_command(args, d.path(), input);
}
RunResult minisign(const TempDir& d, std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), minisign_path());
  return harness::run_command(args, d.path(), input);
}

// Two small trees and nothing else in d.
void two_trees(const TempDir& d) {
  // The trees hold one changed, one removed and one added file. The two app.bin are 3009 bytes
  // each and differ in the last byte alone.
  trees::write_tree(d / "old", {{"app.bin", std::string(3000, 'a') + "version 1"}, {"gone.txt", "x"}});
  trees::write_tree(d / "new", {{"app.bin", std::string(3000, 'a') + "version 2"}, {"added.txt", "y"}});
}

// A key pair written through the library, sealed with scrypt at its cheapest
// limits when password is given, so that tests of refusals take no second.
void write_cheap_key(const TempDir& d, const std::string& name, const char* password) {
  // ASSERT_TRUE returns from the function it stands in, which is why this helper returns void and
  // fills files instead of handing back a key.
  ASSERT_TRUE(sign::crypto_start());
  sign::PublicKey pub;
  sign::SecretKey secret;
  std::string error;
  ASSERT_TRUE(sign::key_pair_make(&pub, &secret, &error)) << error;
  // Sized by strlen, so the password has no closing zero and no newline. Without a password the
  // buffer is empty and unused, as the call below gets nullptr for it.
  sign::SecretBytes pw(password ? std::strlen(password) : 0);
  if (password) std::memcpy(pw.data(), password, pw.size());
  // A null password gives a key that needs none to open. An empty result means failure, hence the
  // size check that follows.
  sign::SecretBytes text = sign::secret_key_format(secret, password ? &pw : nullptr, 524288, 16777216, &error);
  ASSERT_GT(text.size(), 0u) << error;
  harness::write_file(d / (name + ".key"), std::string(reinterpret_cast<const char*>(text.data()), text.size()));
  harness::write_file(d / (name + ".pub"), sign::public_key_format(pub));
}

// Rebuilds text with f applied to the line at index, counted from 0: index 1 of "a\nb\n" hands f
// "b". The text must end in a newline, as each next start is taken from the newline just found. An
// index past the last line leaves the text as it was.
std::string replace_line(const std::string& text, size_t index, const std::function<std::string(std::string)>& f) {
  std::string out;
  size_t at = 0, i = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    out += (i == index ? f(line) : line) + "\n";
    at = nl + 1;
    i++;
  }
  return out;
}

// A letter of base64 at i changed to another, so the bytes differ.
std::string flip_base64(std::string line, size_t i) {
  // An 'A' becomes 'B' and any other letter becomes 'A', so the letter differs whatever it was.
  // The line keeps its length and stays valid base64, so a refusal comes from the bytes and not
  // from the format.
  line[i] = line[i] == 'A' ? 'B' : 'A';
  return line;
}

TEST(SignTest, OurSignaturesPassMinisignForAnUpdateAndForAReleaseSet) {
  SKIP_WITHOUT_ORACLE("minisign", "minisign");
  TempDir d;
  two_trees(d);
  RunResult k = builder(d, {"keygen", "-W", "-p", "k.pub", "-s", "k.key"});
  ASSERT_EQ(k.status, 0) << k.err;
  struct stat st;
  ASSERT_EQ(stat((d / "k.key").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a secret key is for its owner's eyes only";

  RunResult b = builder(d, {"--sign", "k.key", "old", "new", "-o", "update"});
  ASSERT_EQ(b.status, 0) << b.err;
  // No signature file is named: minisign looks for update.minisig beside the file, so this also
  // checks the name the builder gave it.
  RunResult v = minisign(d, {"-V", "-m", "update", "-p", "k.pub"});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  // minisign prints the trusted comment after a good check, so finding this text shows that the
  // builder's comment was read and accepted along with the signature.
  EXPECT_NE(v.out.find("file:update\thashed"), std::string::npos) << v.out;
  RunResult ours = builder(d, {"verify", "-p", "k.pub", "update"});
  EXPECT_EQ(ours.status, 0) << ours.err;

  // Every update of a set and its manifest; with SOURCE_DATE_EPOCH the
  // trusted comment carries that time, so the set is the same on a rerun.
  trees::write_tree(d / "rel/1.0", {{"a", "one"}});
  trees::write_tree(d / "rel/1.1", {{"a", "one and a half"}});
  trees::write_tree(d / "rel/2.0", {{"a", "two"}});
  std::vector<std::string> args = {"--sign", "k.key", "--from", "rel/1.0", "--from", "rel/1.1", "rel/2.0", "-o", "out"};
  args.insert(args.begin(), trees::builder_path());
  // The variable is set in the test's own process for the builder to inherit, and taken away right
  // after the run so that later tests don't sign with a fixed time.
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  RunResult set = harness::run_command(args, d.path());
  unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_EQ(set.status, 0) << set.err;
  // An update is named after the last parts of its two directories: rel/1.0 and rel/2.0 give
  // 1.0-to-2.0.
  for (const char* f : {"out/1.0-to-2.0", "out/1.1-to-2.0", "out/manifest.json"}) {
    RunResult m = minisign(d, {"-Vm", f, "-p", "k.pub"});
    EXPECT_EQ(m.status, 0) << f << ": " << m.err;
    // The tab closes the number, so a longer time that merely starts with these digits would not
    // pass.
    EXPECT_NE(m.out.find("timestamp:1700000000\t"), std::string::npos) << m.out;
  }
}

TEST(SignTest, MinisignsKeysAndSignaturesServeOurs) {
  SKIP_WITHOUT_ORACLE("minisign", "minisign");
  TempDir d;
  two_trees(d);
  ASSERT_EQ(minisign(d, {"-G", "-W", "-p", "m.pub", "-s", "m.key"}).status, 0);
  harness::write_file(d / "file", "a file signed by minisign\n");
  // Its default, prehashed signature and its older form over the whole file.
  ASSERT_EQ(minisign(d, {"-S", "-W", "-s", "m.key", "-m", "file", "-t", "checked by parvane"}).status, 0);
  // Without -x this second signature would take the place of file.minisig, which the first check
  // below still needs.
  ASSERT_EQ(minisign(d, {"-S", "-W", "-l", "-s", "m.key", "-m", "file", "-x", "file.legacy"}).status, 0);
  RunResult v = builder(d, {"verify", "-p", "m.pub", "file"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("trusted comment: checked by parvane\n"), std::string::npos) << v.out;
  // The older signature is not at the default name, so it is given with --signature. With -q a
  // good check prints nothing, and the exit status alone tells the result.
  RunResult legacy = builder(d, {"verify", "-p", "m.pub", "--signature", "file.legacy", "-q", "file"});
  EXPECT_EQ(legacy.status, 0) << legacy.err;
  EXPECT_EQ(legacy.out, "");

  // Its secret key signs our update, and it checks what we signed with it.
  RunResult b = builder(d, {"--sign", "m.key", "old", "new", "-o", "update"});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(minisign(d, {"-Vm", "update", "-p", "m.pub"}).status, 0);
}

// The full cost of a password: scrypt as minisign seals a key (1 GiB, a few
// seconds), once each way.
TEST(SignTest, PasswordKeysOfEitherToolOpenInTheOther) {
  SKIP_WITHOUT_ORACLE("minisign", "minisign");
  TempDir d;
  two_trees(d);
  // Ours, the password from standard input: minisign signs with it.
  RunResult k = builder(d, {"keygen", "-p", "ours.pub", "-s", "ours.key"}, "correct horse\n");
  ASSERT_EQ(k.status, 0) << k.err;
  harness::write_file(d / "file", "some bytes\n");
  RunResult s = minisign(d, {"-S", "-s", "ours.key", "-m", "file"}, "correct horse\n");
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  RunResult v = builder(d, {"verify", "-p", "ours.pub", "file"});
  EXPECT_EQ(v.status, 0) << v.err;

  // minisign's: we sign an update with it, the password from a file.
  ASSERT_EQ(minisign(d, {"-G", "-p", "its.pub", "-s", "its.key"}, "battery staple\nbattery staple\n").status, 0);
  harness::write_file(d / "pw", "battery staple\n");
  // The password file ends in a newline that must not count as part of the password, or the key
  // would not open.
  RunResult b = builder(d, {"--sign", "its.key", "--sign-password-file", "pw", "old", "new", "-o", "update"});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(minisign(d, {"-Vm", "update", "-p", "its.pub"}).status, 0);
}

// One row of the table of damage. The damage is done to a signed update that has just passed its
// check, and message need only be a part of the error output.
struct Refusal {
  const char* what;
  std::function<void(const TempDir&)> damage;  // to update, update.minisig, k.pub or k.key
  std::string message;                         // in our error line
  bool minisignToo;                            // minisign -V refuses it as well
};

TEST(SignTest, DamageAndTheWrongKeyAreRefused) {
  // The test runs without minisign too. Only the comparison with its verdict is left out, and that
  // is noted at the end.
  const bool oracle = oracles::have_program("minisign");
  auto edit = [](const TempDir& d, const char* name, size_t line, std::function<std::string(std::string)> f) {
    harness::write_file(d / name, replace_line(harness::read_file(d / name), line, f));
  };
  // The signature line holds 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the
  // signature. Letter 30 starts at bit 180, in byte 22, past the key id, so the expected refusal
  // is a mismatch and not another key. The global signature covers the signature bytes as well, so
  // that row also settles which of the two failures is reported: the file's.
  const std::vector<Refusal> cases = {
      {"a byte of the update changed",
       [](const TempDir& d) {
         std::string u = harness::read_file(d / "update");
         // Flips the lowest bit of the middle byte, so the content changes and the length does
         // not.
         u[u.size() / 2] ^= 1;
         harness::write_file(d / "update", u);
       },
       "the file does not match its signature", true},
      {"the update cut by a byte",
       [](const TempDir& d) {
         std::string u = harness::read_file(d / "update");
         harness::write_file(d / "update", u.substr(0, u.size() - 1));
       },
       "the file does not match its signature", true},
      {"the signature changed",
       [&](const TempDir& d) { edit(d, "update.minisig", 1, [](std::string l) { return flip_base64(l, 30); }); },
       "the file does not match its signature", true},
      {"the trusted comment changed",
       [&](const TempDir& d) { edit(d, "update.minisig", 2, [](std::string l) { return l + " (edited)"; }); },
       "the trusted comment does not match its signature", true},
      {"the global signature changed",
       [&](const TempDir& d) { edit(d, "update.minisig", 3, [](std::string l) { return flip_base64(l, 10); }); },
       "the trusted comment does not match its signature", true},
      {"the signature file cut to two lines",
       [](const TempDir& d) {
         std::string s = harness::read_file(d / "update.minisig");
         // The inner find gives the first newline and the outer one the second. Keeping second + 1
         // bytes leaves two whole lines, so what is lacking is the trusted comment and its
         // signature, not the end of a line.
         size_t second = s.find('\n', s.find('\n') + 1);
         harness::write_file(d / "update.minisig", s.substr(0, second + 1));
       },
       "is cut short", true},
      {"the signature line not base64",
       [&](const TempDir& d) { edit(d, "update.minisig", 1, [](std::string l) { return l.substr(0, l.size() - 3) + "!=="; }); },
       "no base64 of 74 bytes", true},
      {"another key's public key",
       [](const TempDir& d) {
         write_cheap_key(d, "other", nullptr);
         // The new key has its own id, and the differing ids are what let the message name another
         // key instead of a bad signature.
         harness::write_file(d / "k.pub", harness::read_file(d / "other.pub"));
       },
       "made with another key", true},
      {"another key under this key's id",
       [&](const TempDir& d) {
         write_cheap_key(d, "other", nullptr);
         sign::PublicKey mine, other;
         std::string error;
         ASSERT_TRUE(sign::public_key_parse(harness::read_file(d / "k.pub"), &mine, &error));
         ASSERT_TRUE(sign::public_key_parse(harness::read_file(d / "other.pub"), &other, &error));
         // With the id copied over, the comparison of ids passes and only the signature itself can
         // give the wrong key away.
         std::memcpy(other.keyId, mine.keyId, sizeof other.keyId);
         harness::write_file(d / "k.pub", sign::public_key_format(other));
       },
       "the file does not match its signature", true},
      {"the public key cut short",
       [&](const TempDir& d) { edit(d, "k.pub", 1, [](std::string l) { return l.substr(0, 40); }); },
       "the public key is no base64", true},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    two_trees(d);
    write_cheap_key(d, "k", nullptr);
    RunResult b = builder(d, {"--sign", "k.key", "old", "new", "-o", "update"});
    ASSERT_EQ(b.status, 0) << b.err;
    // The undamaged update must pass first, otherwise a refusal below would prove nothing about
    // the damage.
    ASSERT_EQ(builder(d, {"verify", "-p", "k.pub", "update"}).status, 0);
    c.damage(d);
    RunResult v = builder(d, {"verify", "-p", "k.pub", "update"});
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_NE(v.err.find(c.message), std::string::npos) << v.err;
    EXPECT_EQ(v.out, "") << "nothing of an unchecked signature is shown";
    if (oracle && c.minisignToo) {
      // Only the refusal is compared, not minisign's wording.
      EXPECT_NE(minisign(d, {"-Vm", "update", "-p", "k.pub"}).status, 0);
    }
  }
  if (!oracle) oracles::note_skip(oracles::missing("minisign", "minisign") + " (its verdicts were not compared)");
}

struct KeyRefusal {
  const char* what;
  std::function<void(const TempDir&)> damage;  // to k.key or pw
  std::string message;
};

TEST(SignTest, ABuildWithABadKeyOrPasswordStopsBeforeAnyWork) {
  // Keeps the first keep bytes of the key file, counted from the start of its comment line; 0
  // leaves an empty file.
  auto cut = [](const TempDir& d, size_t keep) {
    std::string k = harness::read_file(d / "k.key");
    harness::write_file(d / "k.key", k.substr(0, keep));
  };
  const std::vector<KeyRefusal> cases = {
      {"a wrong password", [](const TempDir& d) { harness::write_file(d / "pw", "not it\n"); },
       "wrong password for the secret key"},
      {"the key file cut in its base64 line", [&](const TempDir& d) { cut(d, 100); }, "no base64 of 158 bytes"},
      {"the key file cut to its comment", [&](const TempDir& d) { cut(d, 40); }, "is cut short"},
      {"an empty key file", [&](const TempDir& d) { cut(d, 0); }, "is cut short"},
      {"a sealed byte changed",
       [](const TempDir& d) {
         std::string k = harness::read_file(d / "k.key");
         size_t end = k.size() - 2;  // before "=\n": the checksum
         // The key's 158 bytes end in a group of three letters and one "=", and end is the place
         // of that "=". So end - 3 is the first letter of the group, whose six bits all count. The
         // last letter carries unused bits. A damaged seal looks the same as a wrong password,
         // hence the shared message.
         k[end - 3] = k[end - 3] == 'A' ? 'B' : 'A';
         harness::write_file(d / "k.key", k);
       },
       "wrong password for the secret key"},
      {"a key that asks scrypt for 2 GiB",
       [](const TempDir& d) {
         std::string k = harness::read_file(d / "k.key");
         size_t nl = k.find('\n') + 1;
         std::string line = k.substr(nl, k.find('\n', nl) - nl);
         // memlimit: 8 little-endian bytes at 46; 2 GiB is 0x80000000.
         ASSERT_EQ(std::system(("printf %s '" + line + "' | base64 -d > " + d / "raw").c_str()), 0);
         std::string bytes = harness::read_file(d / "raw");
         // Byte 3 of a little-endian number weighs 2^24, so 0x80 there gives 128 * 16 MiB = 2 GiB;
         // the other seven bytes are zeroed.
         for (int i = 0; i < 8; i++) bytes[46 + i] = i == 3 ? char(0x80) : 0;
         harness::write_file(d / "raw", bytes);
         // Puts the comment line back over the new base64, unwrapped by -w0 since the key must be
         // one line, with echo adding its newline. It goes to k2 first because the shell would
         // empty k.key before head could read it.
         ASSERT_EQ(std::system(("(head -1 " + d / "k.key" + "; base64 -w0 " + d / "raw" + "; echo) > " + d / "k2").c_str()), 0);
         ASSERT_EQ(rename((d / "k2").c_str(), (d / "k.key").c_str()), 0);
       },
       "bytes of memory"},
      {"a password file that is missing", [](const TempDir& d) { unlink((d / "pw").c_str()); }, "pw: cannot read"},
      {"no key file", [](const TempDir& d) { unlink((d / "k.key").c_str()); }, "k.key: cannot read"},
  };
  for (const KeyRefusal& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    two_trees(d);
    write_cheap_key(d, "k", "right one");
    // The key was sealed with "right one" and no newline, so the good run below also depends on
    // the newline being dropped here.
    harness::write_file(d / "pw", "right one\n");
    // Shows that key and password work before the damage. It writes to "good", so that a file
    // named "update" could only come from the second run.
    ASSERT_EQ(builder(d, {"--sign", "k.key", "--sign-password-file", "pw", "old", "new", "-o", "good"}).status, 0);
    c.damage(d);
    RunResult b = builder(d, {"--sign", "k.key", "--sign-password-file", "pw", "old", "new", "-o", "update"});
    EXPECT_EQ(b.status, 1);
    EXPECT_NE(b.err.find(c.message), std::string::npos) << b.err;
    EXPECT_FALSE(harness::exists(d / "update")) << "no update without its signature";
    EXPECT_FALSE(harness::exists(d / "update.minisig"));
  }
}

// The command line's own refusals: wrong uses (2), and keygen that would
// replace keys without -f, or write through a planted link.
TEST(SignTest, KeygenAndTheOptionsRefuseWhatTheyCannotDo) {
  TempDir d;
  two_trees(d);
  // Status 2 is for a wrong use of the command line, 1 for a proper command that could not be
  // carried out.
  struct Use {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  harness::write_file(d / "taken.key", "mine\n");
  // The link points at a name that does not exist. A test for existence that follows links would
  // find nothing here, so the builder has to look at the link itself.
  ASSERT_EQ(symlink("elsewhere", (d / "link.key").c_str()), 0);
  // Neither k.key nor pw is made in this test, so the rows that name them must be refused on the
  // options alone, before a file is read. The last row gives no input, which keygen takes as an
  // empty password.
  const std::vector<Use> uses = {
      {{"keygen", "-p", "a.pub"}, 2, "keygen needs -p PUBLIC_KEY and -s SECRET_KEY"},
      {{"keygen", "-W", "-p", "a.pub", "-s", "taken.key"}, 1, "taken.key: exists; -f replaces it"},
      {{"keygen", "-W", "-p", "a.pub", "-s", "link.key"}, 1, "link.key: exists; -f replaces it"},
      {{"verify", "update"}, 2, "verify needs -p PUBLIC_KEY"},
      {{"verify", "-p", "a.pub"}, 2, "verify takes one FILE"},
      {{"--sign-password-file", "pw", "old", "new", "-o", "u"}, 2, "--sign-password-file needs --sign"},
      {{"--sign", "k.key", "old", "new", "-o", "-"}, 2, "give -o UPDATE, not standard output"},
      {{"keygen", "-p", "a.pub", "-s", "a.key"}, 1, "an empty password; -W makes a key without one"},
  };
  for (const Use& u : uses) {
    SCOPED_TRACE(u.args[0] + " " + u.args[1]);
    RunResult r = builder(d, u.args);
    EXPECT_EQ(r.status, u.status) << r.err;
    EXPECT_NE(r.err.find(u.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(harness::read_file(d / "taken.key"), "mine\n");
  EXPECT_FALSE(harness::exists(d / "elsewhere")) << "nothing written through the link";
  // Several refused keygen runs named a.pub, so this shows that a refusal over the secret key
  // leaves no public key behind either.
  EXPECT_FALSE(harness::exists(d / "a.pub"));

  // With -f the link itself is replaced, never what it points at.
  RunResult f = builder(d, {"keygen", "-W", "-f", "-p", "a.pub", "-s", "link.key"});
  ASSERT_EQ(f.status, 0) << f.err;
  struct stat st;
  // lstat looks at the name itself. With stat a link would be followed and the check for a regular
  // file could pass on its target.
  ASSERT_EQ(lstat((d / "link.key").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(harness::exists(d / "elsewhere"));
}

// The seal by itself: a password key opens with its password only, and the
// formats read back what they wrote.
TEST(SignTest, TheSealOpensWithItsPasswordOnly) {
  ASSERT_TRUE(sign::crypto_start());
  sign::PublicKey pub;
  sign::SecretKey secret;
  std::string error;
  ASSERT_TRUE(sign::key_pair_make(&pub, &secret, &error));
  // The passwords have the same length and differ only in the last byte, so neither the length nor
  // a shared beginning is enough to open the key.
  sign::SecretBytes pw(5), wrong(5);
  std::memcpy(pw.data(), "12345", 5);
  std::memcpy(wrong.data(), "12346", 5);
  sign::SecretBytes text = sign::secret_key_format(secret, &pw, 524288, 16777216, &error);
  sign::SealedKey sealed;
  // Parsing needs no password: it reads the layout and tells whether there is one. Only
  // sealed_key_open puts the password to the test.
  ASSERT_TRUE(sign::sealed_key_parse(text.data(), text.size(), &sealed, &error)) << error;
  EXPECT_TRUE(sealed.hasPassword);
  sign::SecretKey opened;
  // The wrong password goes first, on the same sealed key and output as the right one, so a failed
  // attempt must not spoil the next.
  EXPECT_FALSE(sign::sealed_key_open(sealed, wrong, &opened, &error));
  ASSERT_TRUE(sign::sealed_key_open(sealed, pw, &opened, &error)) << error;
  EXPECT_EQ(std::memcmp(opened.bytes.data(), secret.bytes.data(), opened.bytes.size()), 0);

  sign::PublicKey back;
  ASSERT_TRUE(sign::public_key_parse(sign::public_key_format(pub), &back, &error)) << error;
  EXPECT_EQ(std::memcmp(&back, &pub, sizeof pub), 0);
  // The public key worked out from the opened secret key must give the same text as the original,
  // which ties the two halves together after sealing and opening.
  EXPECT_EQ(sign::public_key_format(sign::public_key_of(opened)), sign::public_key_format(pub));
}

}  // namespace
