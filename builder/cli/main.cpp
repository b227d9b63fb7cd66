// parvane-build: the command line of the package builder.
//
//   parvane-build [OPTIONS] OLD_DIR NEW_DIR -o UPDATE
//   parvane-build [OPTIONS] --from OLD_DIR [--from OLD_DIR ...] NEW_DIR -o DIR
//   parvane-build inspect [--list] [--json] UPDATE
//   parvane-build keygen -p PUBLIC_KEY -s SECRET_KEY [-W] [-f]
//   parvane-build verify -p PUBLIC_KEY [-x SIGNATURE] [-q] FILE
//
// Exit status: 0 done, 1 failed, 2 a usage error. Errors and warnings go to
// standard error as "parvane-build: error: ..." and "parvane-build:
// warning: ..."; the progress line is shown when standard error is a
// terminal, or with --progress.
#include <getopt.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "package/extension.h"
#include "builder/build.h"
#include "builder/checks/target.h"
#include "builder/cli/progress.h"
#include "builder/inspect/inspect.h"
#include "builder/writer/output.h"
#include "builder/io/messages.h"
#include "builder/releases.h"
#include "builder/sign/commands.h"
#include "builder/version.h"

namespace {

using builder::EXIT_DONE;
using builder::EXIT_FAILED;
using builder::EXIT_USAGE;
using builder::message;
using builder::PROGRAM;
using builder::usage_error;

// The help text; the default level and the version are filled in where
// they are defined.
std::string help_text() {
  // The leading std::string makes each + below join strings. PARVANE_ENGINE_FROM_BIN sits between
  // quoted pieces without a +, so it has to be a macro that expands to a string literal. The
  // defaults told here as plain text, such as --verify-first, are set elsewhere, mostly in build()
  // and BuildOptions, and must be changed together with them.
  return std::string(
    "Usage: parvane-build [OPTIONS] OLD_DIR NEW_DIR -o UPDATE\n"
    "       parvane-build [OPTIONS] --from OLD_DIR [--from OLD_DIR ...] NEW_DIR -o DIR\n"
    "       parvane-build inspect [--list] [--json] UPDATE\n"
    "       parvane-build keygen -p PUBLIC_KEY -s SECRET_KEY [-W] [-f]\n"
    "       parvane-build verify -p PUBLIC_KEY [-x SIGNATURE] [-q] FILE\n"
    "\n"
    "Compares the directory trees OLD_DIR and NEW_DIR and writes UPDATE, a\n"
    "self-applying update: run in a copy of OLD_DIR, it turns it into NEW_DIR.\n"
    "With --from, writes into DIR one update from each OLD_DIR, named\n"
    "OLD-to-NEW after the directories' last names, and manifest.json, which lists\n"
    "each update with its size and SHA-256.\n"
    "`inspect' sums up what an update will do, and with --list shows every entry;\n"
    "UPDATE - reads the update from standard input. `keygen' makes a key pair for\n"
    "--sign (as minisign -G does); `verify' checks FILE against its signature\n"
    "FILE.minisig (as minisign -V does).\n"
    "\n"
    "Options:\n"
    "  -o, --output UPDATE         the update to write; - for standard output;\n"
    "                              /dev/null builds it and tells its size\n"
    "  -c, --stdout                write the update to standard output (as -o -)\n"
    "  -f, --force                 replace an existing update (never anything but a\n"
    "                              regular file); write to a terminal; (keygen)\n"
    "                              replace existing keys\n"
    "      --from OLD_DIR          an old release to update from; give it once for\n"
    "                              each release, and -o the directory for the updates\n"
    "  -j, --jobs N                updates planned and written at once with --from\n"
    "                              (default: the number of processors; no more at\n"
    "                              once than --threads)\n"
    "      --threads N             the threads of the build: the index of old files,\n"
    "                              the diff of the files and the compression (at\n"
    "                              most 4 of them) each use at most N (default: the\n"
    "                              number of processors, at most 8; with --from,\n"
    "                              shared among the updates written at once); 1\n"
    "                              builds on one thread. The update is the same\n"
    "                              whatever the number\n"
    "      --target TARGET         the system the update runs on: linux-x86_64,\n"
    "                              linux-arm64, linux-armhf or linux-i386 (default:\n"
    "                              this builder's own); it picks the engine, and an\n"
    "                              engine given with --engine must be built for it\n"
    "      --engine PATH           the apply engine to copy (default: the target's,\n"
    "                              parvane-engine or parvane-engine-TARGET beside\n"
    "                              this program, or installed, in\n"
    "                              " PARVANE_ENGINE_FROM_BIN "/ from it); it must carry\n"
    "                              the engine's mark\n"
    "      --title TEXT            a title the update shows: one line, at most 66 bytes\n"
    "      --password-file FILE    ask for the password on the first line of FILE\n"
    "                              (at most 24 bytes). The package only scrambles\n"
    "                              it: it keeps casual users out, it is no encryption.\n"
    "      --sign SECRET_KEY       sign each update, and manifest.json, with the key\n"
    "                              (from keygen or minisign -G): FILE.minisig beside\n"
    "                              FILE, in minisign's format, which minisign -V and\n"
    "                              verify check\n"
    "      --sign-password-file FILE\n"
    "                              the secret key's password on the first line of\n"
    "                              FILE (by default it is asked on the terminal)\n"
    "      --verify-first          check every file to patch before changing anything,\n"
    "                              so that an update run in the wrong directory stops\n"
    "                              with nothing changed (the default)\n"
    "      --no-verify-first       leave that check out\n"
    "      --search-subdirs        look for files to patch in subdirectories too\n"
    "      --backup-suffix SUFFIX  keep each old version as NAME with its extension\n"
    "                              replaced by SUFFIX (appended when NAME has none);\n"
    "                              no backups without it\n"
    "      --delete-backup         delete those backups once the update succeeded\n"
    "      --skip-special          leave out special files (devices, FIFOs, sockets;\n"
    "                              with --compat also symbolic links), with a\n"
    "                              warning, instead of failing\n"
    "      --specials              carry FIFOs and device nodes (made by the update;\n"
    "                              devices need root where it runs); sockets are\n"
    "                              left out with a warning\n"
    "      --owners                record each name's numeric owner and group (and\n"
    "                              their names, for inspect), which the update gives\n"
    "                              it when run as root; without it a written file\n"
    "                              keeps the owner of what it replaces, or takes its\n"
    "                              directory's\n"
    "      --no-xattrs             leave out the extended attributes (user.*,\n"
    "                              capabilities, ACLs, and as root trusted.* and\n"
    "                              security.*), which are recorded by default\n"
    "  -x, --one-file-system       read nothing below a mount point in either tree\n"
    "                              (/proc or /sys bind-mounted into it, a tmpfs): the\n"
    "                              mount point is kept as an empty directory. Every\n"
    "                              mount point met is named in a warning\n"
    "      --exclude PATTERN       leave out of the update, and of its checks, what\n"
    "                              PATTERN matches in either tree, and all below it,\n"
    "                              with rsync's rules (* ? [...] within a name, **\n"
    "                              across names, /PATTERN from the top, DIR/ for\n"
    "                              directories only); give it once for each pattern\n"
    "      --exclude-from FILE     the patterns of FILE, one a line (blank lines and\n"
    "                              lines that begin with # or ; skipped)\n"
    "      --config PATTERN        what PATTERN matches (the same rules) holds\n"
    "                              configuration files: the user's changes to one\n"
    "                              win, and the new version goes beside it as\n"
    "                              NAME.parvane-new; give it once for each pattern\n"
    "      --no-renames            add renamed files whole instead of patching them\n"
    "      --no-undo               the update keeps no old versions for its undo\n"
    "                              (UPDATE --undo); by default they stay in the\n"
    "                              installation's _PARVANE.UND, as much room as the\n"
    "                              files it replaces and deletes take, until the next\n"
    "                              update is complete\n"
    "      --compat                only the base package format: forward patches, no\n"
    "                              delta entries, no package digest, no strong file\n"
    "                              digests, links, modes or exact times; the files'\n"
    "                              times are then in this machine's time zone\n"
    "      --strict-names          refuse names that Windows and OS/2 cannot use\n"
    "                              (* ? \" < > | :, CON, NUL, ..., a trailing dot or\n"
    "                              space, a name made beside one that differs from\n"
    "                              it only in case) instead of warning about them\n"
    "      --no-portable-names     no warnings about such names, for a product that\n"
    "                              runs on Linux alone\n"
    "  -1 ... -9, --level N        compression effort, 1 fastest, 9 smallest (default ") +
         std::to_string(builder::BUILD_LEVEL_DEFAULT) + ")\n" +
    "      --progress              show the progress line even when standard error\n"
    "                              is no terminal, and with -q\n"
    "      --no-progress           no progress line\n"
    "  -q, --quiet                 no progress line (unless --progress) and no summary;\n"
    "                              (verify) nothing but the exit status\n"
    "  -v, --verbose               a line for every entry\n"
    "      --list                  (inspect) every entry after the summary, as -v\n"
    "      --json                  (inspect) the summary, or the listing, as JSON\n"
    "  -p, --public-key FILE       (keygen, verify) the public key\n"
    "  -s, --secret-key FILE       (keygen) the secret key to write, readable by its\n"
    "                              owner only, sealed with a password asked twice on\n"
    "                              the terminal (or the first line of standard input)\n"
    "  -W, --no-password           (keygen) leave the secret key without a password\n"
    "  -x, --signature FILE        (verify) the signature (default: FILE.minisig)\n"
    "  -h, --help                  show this help\n"
    "  -V, --version               show the version\n"
    "\n"
    "An update is written under a temporary name beside its own (in $TMPDIR for\n"
    "standard output) and takes its name only when complete; an error or an\n"
    "interruption leaves nothing behind. Times before 1980 or after 2107, which the\n"
    "format cannot carry, are named in a warning.\n"
    "\n"
    "The same trees and options give the same bytes on any machine and in any time\n"
    "zone (but with --compat). With SOURCE_DATE_EPOCH set (seconds since 1970 UTC),\n"
    "the files written are given that time instead of the time of the build.\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 wrong usage.\n"
    "\n"
    "The update it writes ends with status 0 when every file is updated, 1 when\n"
    "some could not be (it lists them), 2 for a wrong argument, and 252 to 255\n"
    "when it changed nothing (UPDATE --help says which is which).\n"
    "\n" + PROGRAM + " " + PARVANE_VERSION + "\n";
}


// The engine to copy when --engine is not given, the file name of the
// target's (builder/checks/target.h): beside this program, as the build
// folder has it, else where an installation puts it relative to this
// program's directory (PARVANE_ENGINE_FROM_BIN, from the install
// directories), so that an installed tree works wherever it is.
std::string engine_beside_me(const std::string& name) {
  // readlink writes no terminating NUL, so the string below is built from the count it returns and
  // not from the buffer alone.
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // Without /proc the bare file name is returned, which open() then takes relative to the current
  // directory; PATH is not searched.
  if (n <= 0) return name;
  std::string self(buf, size_t(n));
  // For /opt/parvane/bin/parvane-build dir becomes /opt/parvane/bin. A program directly in / gives
  // an empty dir, and "/" + name below is still the right path.
  size_t slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  std::string beside = dir + "/" + name;
  std::string installed = dir + "/" PARVANE_ENGINE_FROM_BIN "/" + name;
  // The installed place is taken only when the engine is missing beside the program and present
  // there. When both are missing, the path beside the program is returned, and so it is the one
  // that a later error names.
  if (access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0) return installed;
  return beside;
}

// The first line of the password file, without its line end.
bool read_password(const std::string& path, std::string* password, std::string* error) {
  // Only reading is done here: an empty first line is a success with an empty password. The limits
  // on length and content are left to password_problem, which the caller applies next.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  // The loop appends, so whatever the caller's string held has to go first.
  password->clear();
  // An int and not a char, so that the byte 0xFF in a password stays distinct from EOF.
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') password->push_back(char(c));
  // fgetc returns EOF for the end of the file and for a read error alike; ferror tells them apart,
  // and it must be asked before fclose ends the stream. Without it a password cut short by an
  // error would be accepted.
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) {
    *error = path + ": cannot read";
    return false;
  }
  // A file with CR LF line ends leaves the CR behind: "secret\r\n" is read as "secret\r" and
  // becomes "secret". One CR at most is dropped; any other space is part of the password.
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}


// Formats the closing line for one update; what is the text that follows "wrote", a path or a
// description. The counts of links, special files and hard links in the result are not shown, so
// the numbers in the parentheses need not add up to the entries.
std::string summary(const std::string& what, const builder::BuildResult& result) {
  return std::string(PROGRAM) + ": wrote " + what + ": " + std::to_string(result.entries) + " entries (" +
         std::to_string(result.updated) + " updated, " + std::to_string(result.renamed) + " renamed, " +
         std::to_string(result.added) + " added, " + std::to_string(result.deleted) + " deleted, " +
         std::to_string(result.dirsMade) + " directories made, " + std::to_string(result.dirsRemoved) +
         " removed); package " + builder::human_bytes(result.streamSize) + ", compressed " +
         builder::human_bytes(result.compressedSize) + "; file " + builder::human_bytes(result.fileSize) + "\n";
}

// Parses the words after "inspect" by hand, without getopt, so options may stand before or after
// UPDATE but cannot be joined or abbreviated. main passes argv moved on by one, so argv[0] is the
// word "inspect" and the loop starts at 1.
int run_inspect(int argc, char** argv) {
  bool json = false, list = false, pathGiven = false;
  std::string path;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--json") json = true;
    else if (a == "--list" || a == "-v" || a == "--verbose") list = true;
    else if (a == "-h" || a == "--help") {
      // Help ends the run at once, with status 0, even when no UPDATE was given; a wrong option
      // before it is still reported first.
      std::fputs(help_text().c_str(), stdout);
      return EXIT_DONE;
    } else if (a.size() > 1 && a[0] == '-') return usage_error("inspect: unknown option " + a);
    else if (!pathGiven) {
      // A lone "-" gets here because the option test above asks for more than one character; it
      // means standard input below. pathGiven, not the text, marks the place as taken, so a second
      // operand is refused even after an empty one.
      path = a;
      pathGiven = true;
    } else return usage_error("inspect takes one UPDATE");
  }
  // Covers both no operand at all and an empty one.
  if (path.empty()) return usage_error("inspect needs an UPDATE");
  builder::InspectedUpdate u;
  std::string error;
  bool read = path == "-" ? builder::inspect_standard_input(&u, nullptr, &error)
                          : builder::inspect_update(path, &u, nullptr, &error);
  if (!read) {
    message("error", error);
    return EXIT_FAILED;
  }
  // The result goes to standard output, and errors go through message(), so that the JSON can be
  // piped on without anything mixed in.
  std::fputs((json ? builder::inspect_json(u, list) : builder::inspect_text(u, list)).c_str(), stdout);
  // stdout is buffered, so a write error such as a full disk may show only when the buffer is
  // flushed. Flushing here lets the exit status tell of it.
  return std::fflush(stdout) == 0 ? EXIT_DONE : EXIT_FAILED;
}

// Values for the options that have no short letter. They start at 256, above every character code,
// so that getopt_long's return value can be switched on without one of them being taken for a
// letter, ':' or '?'.
enum LongOnly {
  OPT_ENGINE = 256,
  OPT_TARGET,
  OPT_TITLE,
  OPT_PASSWORD_FILE,
  OPT_VERIFY_FIRST,
  OPT_NO_VERIFY_FIRST,
  OPT_SEARCH_SUBDIRS,
  OPT_BACKUP_SUFFIX,
  OPT_DELETE_BACKUP,
  OPT_SKIP_SPECIAL,
  OPT_NO_RENAMES,
  OPT_NO_UNDO,
  OPT_COMPAT,
  OPT_STRICT_NAMES,
  OPT_NO_PORTABLE_NAMES,
  OPT_FROM,
  OPT_LEVEL,
  OPT_THREADS,
  OPT_SIGN,
  OPT_SIGN_PASSWORD_FILE,
  OPT_PROGRESS,
  OPT_NO_PROGRESS,
  OPT_SPECIALS,
  OPT_OWNERS,
  OPT_NO_XATTRS,
  OPT_EXCLUDE,
  OPT_EXCLUDE_FROM,
  OPT_CONFIG,
};

// Runs a build from the command line in a fixed order: parse the options, check them against each
// other, find the engine, read the environment, the password and the signing key, then build,
// report, sign and sum up. Everything that can stop the run cheaply comes before the build. A
// wrong command line gives status 2, a failure met in files or the environment gives 1.
int build(int argc, char** argv) {
  // Each flag pointer is null, so getopt_long returns the last column; options with a short form
  // give its letter there and share its case. The all-zero row ends the table. getopt_long also
  // takes any unambiguous beginning of a name, so a new option can make an abbreviation ambiguous
  // that worked before; an exact name such as --exclude still wins over --exclude-from.
  static const option longOptions[] = {
      {"output", required_argument, nullptr, 'o'},
      {"stdout", no_argument, nullptr, 'c'},
      {"force", no_argument, nullptr, 'f'},
      {"from", required_argument, nullptr, OPT_FROM},
      {"jobs", required_argument, nullptr, 'j'},
      {"threads", required_argument, nullptr, OPT_THREADS},
      {"engine", required_argument, nullptr, OPT_ENGINE},
      {"target", required_argument, nullptr, OPT_TARGET},
      {"title", required_argument, nullptr, OPT_TITLE},
      {"password-file", required_argument, nullptr, OPT_PASSWORD_FILE},
      {"verify-first", no_argument, nullptr, OPT_VERIFY_FIRST},
      {"no-verify-first", no_argument, nullptr, OPT_NO_VERIFY_FIRST},
      {"search-subdirs", no_argument, nullptr, OPT_SEARCH_SUBDIRS},
      {"backup-suffix", required_argument, nullptr, OPT_BACKUP_SUFFIX},
      {"delete-backup", no_argument, nullptr, OPT_DELETE_BACKUP},
      {"skip-special", no_argument, nullptr, OPT_SKIP_SPECIAL},
      {"specials", no_argument, nullptr, OPT_SPECIALS},
      {"owners", no_argument, nullptr, OPT_OWNERS},
      {"no-xattrs", no_argument, nullptr, OPT_NO_XATTRS},
      {"one-file-system", no_argument, nullptr, 'x'},
      {"exclude", required_argument, nullptr, OPT_EXCLUDE},
      {"exclude-from", required_argument, nullptr, OPT_EXCLUDE_FROM},
      {"config", required_argument, nullptr, OPT_CONFIG},
      {"no-renames", no_argument, nullptr, OPT_NO_RENAMES},
      {"no-undo", no_argument, nullptr, OPT_NO_UNDO},
      {"compat", no_argument, nullptr, OPT_COMPAT},
      {"strict-names", no_argument, nullptr, OPT_STRICT_NAMES},
      {"no-portable-names", no_argument, nullptr, OPT_NO_PORTABLE_NAMES},
      {"level", required_argument, nullptr, OPT_LEVEL},
      {"sign", required_argument, nullptr, OPT_SIGN},
      {"sign-password-file", required_argument, nullptr, OPT_SIGN_PASSWORD_FILE},
      {"progress", no_argument, nullptr, OPT_PROGRESS},
      {"no-progress", no_argument, nullptr, OPT_NO_PROGRESS},
      {"quiet", no_argument, nullptr, 'q'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  builder::BuildOptions o;
  // Checked first, an update run in the wrong directory stops with nothing
  // changed (253) instead of calling every file invalid and then adding and
  // deleting the rest.
  o.verifyFirst = true;
  // These names stay empty when their option is not given, and the checks below read an empty one
  // as "not asked for".
  std::string passwordFile;
  std::string signKey, signPasswordFile;
  std::vector<std::string> fromDirs;
  // Used with --from only. hardware_concurrency may return 0 when the count is unknown, so
  // build_releases can be handed a 0 that -j itself would refuse.
  unsigned jobs = std::thread::hardware_concurrency();
  bool quiet = false, verbose = false, titleGiven = false, toStdout = false;
  int progress = -1;  // --progress 1, --no-progress 0, the last given; -1 neither
  // Silences getopt's own messages, so that errors come out in this program's form through
  // usage_error.
  opterr = 0;
  int c;
  // The leading colon makes a missing value return ':' instead of '?', which the cases below tell
  // apart. The digits are options of their own for -1 to -9. GNU getopt moves operands behind the
  // options as it goes (unless POSIXLY_CORRECT is set), so "OLD NEW -o UPDATE" works and the
  // directories are found from optind on afterwards.
  while ((c = getopt_long(argc, argv, ":o:cfj:qvxhV123456789", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'o': o.output = optarg; break;
      case 'c': toStdout = true; break;
      case 'f': o.force = true; break;
      // Kept in the order given; a single --from is already enough to switch to the form that
      // writes into a directory.
      case OPT_FROM: fromDirs.push_back(optarg); break;
      case 'j':
      case OPT_THREADS: {
        const char* what = c == 'j' ? "--jobs" : "--threads";
        char* end = nullptr;
        // strtoul sets errno on overflow but does not clear it on success, so an old value would
        // make a good number look wrong.
        errno = 0;
        unsigned long n = std::strtoul(optarg, &end, 10);
        // Refuses an empty value, trailing text ("8x" leaves end at the x), overflow and anything
        // outside 1 to 1024. The sign is tested on its own because strtoul accepts a minus and
        // wraps around: with 64-bit longs "-18446744073709551615" comes back as 1, inside the
        // range.
        if (!*optarg || *end || errno || n < 1 || n > 1024 || optarg[0] == '-')
          return usage_error(std::string(what) + " takes a number from 1 to 1024, not '" + optarg + "'");
        (c == 'j' ? jobs : o.threads) = unsigned(n);
        break;
      }
      case OPT_ENGINE: o.enginePath = optarg; break;
      case OPT_TARGET: {
        const auto& names = builder::target_names();
        // The name must match a known target exactly, since it later becomes part of the engine's
        // file name. The list in the error begins with the builder's own platform, as target_names
        // orders it.
        if (std::find(names.begin(), names.end(), std::string(optarg)) == names.end()) {
          std::string known;
          for (const std::string& t : names) known += (known.empty() ? "" : ", ") + t;
          return usage_error(std::string("--target takes one of ") + known + ", not '" + optarg + "'");
        }
        o.target = optarg;
        break;
      }
      case OPT_TITLE:
        o.title = optarg;
        // Remembers that the option was there, because an empty title is also the default: --title
        // "" is refused below, while no --title is fine.
        titleGiven = true;
        break;
      case OPT_PASSWORD_FILE: passwordFile = optarg; break;
      case OPT_SIGN: signKey = optarg; break;
      case OPT_SIGN_PASSWORD_FILE: signPasswordFile = optarg; break;
      case OPT_VERIFY_FIRST: o.verifyFirst = true; break;
      case OPT_NO_VERIFY_FIRST: o.verifyFirst = false; break;
      case OPT_SEARCH_SUBDIRS: o.searchSubdirs = true; break;
      case OPT_BACKUP_SUFFIX: o.backupSuffix = optarg; break;
      case OPT_DELETE_BACKUP: o.deleteBackup = true; break;
      case OPT_SKIP_SPECIAL: o.skipSpecial = true; break;
      case OPT_SPECIALS: o.specials = true; break;
      case OPT_OWNERS: o.owners = true; break;
      case OPT_NO_XATTRS: o.attributes = false; break;
      case 'x': o.oneFileSystem = true; break;
      case OPT_EXCLUDE:
      case OPT_CONFIG: {
        std::string error;
        // Both options take the same kind of pattern and differ only in the list it goes to. A
        // pattern that add() refuses is a mistake on the command line, hence status 2.
        if (!(c == OPT_EXCLUDE ? o.exclude : o.config).add(optarg, &error))
          return usage_error(std::string(c == OPT_EXCLUDE ? "--exclude" : "--config") + ": " + error);
        break;
      }
      case OPT_EXCLUDE_FROM: {
        std::string error;
        // Adds to the same list as --exclude, in the order of the command line. A failure here
        // lies with the file and not with the command line, so it ends with status 1.
        if (!o.exclude.add_from_file(optarg, &error)) {
          message("error", "--exclude-from: " + error);
          return EXIT_FAILED;
        }
        break;
      }
      case OPT_NO_RENAMES: o.detectRenames = false; break;
      // Sets one bit and leaves the others, so that further package options can be combined in the
      // same word.
      case OPT_NO_UNDO: o.packageOptions |= PKG_OPTION_NO_UNDO; break;
      // This also stops the extended attributes from being carried, whatever o.attributes says:
      // attributes_carried asks for both.
      case OPT_COMPAT: o.form = builder::PackageForm::Base; break;
      case OPT_STRICT_NAMES: o.strictNames = true; break;
      case OPT_NO_PORTABLE_NAMES: o.portableNames = false; break;
      case OPT_LEVEL:
        // Exactly one character from 1 to 9, so "0", "10" and "" are refused, and the range is the
        // same as that of the short options -1 to -9.
        if (std::strlen(optarg) != 1 || optarg[0] < '1' || optarg[0] > '9')
          return usage_error(std::string("--level takes 1 to 9, not '") + optarg + "'");
        o.level = optarg[0] - '0';
        break;
      case OPT_PROGRESS: progress = 1; break;
      case OPT_NO_PROGRESS: progress = 0; break;
      case 'q': quiet = true; break;
      case 'v': verbose = true; break;
      // Acted on as soon as it is met: options after it are not looked at, and no directories are
      // needed.
      case 'h': std::fputs(help_text().c_str(), stdout); return EXIT_DONE;
      case 'V': std::printf("%s %s\n", PROGRAM, PARVANE_VERSION); return EXIT_DONE;
      case ':': return usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
      case '?':
        // For an unknown short option optopt holds its letter, which matters in a group such as
        // -qz, where the word alone would not show which letter was wrong. For an unknown long
        // option optopt is 0, and the word just passed, argv[optind - 1], is named instead.
        if (optopt) return usage_error(std::string("unknown option -") + char(optopt));
        return usage_error(std::string("unknown option ") + argv[optind - 1]);
      default:
        // The short digits set the level directly. Each digit is an option of its own, so -19
        // means -1 and then -9 and ends at level 9; among -N and --level the last one given holds.
        if (c >= '1' && c <= '9') {
          o.level = c - '0';
          break;
        }
        return usage_error("unknown option");
    }
  }
  const bool releases = !fromDirs.empty();
  if (releases) {
    // What getopt left from optind on are the operands. With --from the old trees are already
    // named, so NEW_DIR alone may remain, and o.oldDir stays empty.
    if (argc - optind != 1) return usage_error("with --from, give only NEW_DIR");
    o.newDir = argv[optind];
  } else {
    if (argc - optind != 2) return usage_error("give OLD_DIR and NEW_DIR");
    o.oldDir = argv[optind];
    o.newDir = argv[optind + 1];
  }
  if (toStdout) {
    // "-o -" together with -c says the same thing twice and is accepted; any other output
    // contradicts it.
    if (!o.output.empty() && o.output != builder::STANDARD_OUTPUT) return usage_error("give -o or -c, not both");
    o.output = builder::STANDARD_OUTPUT;
  }
  // Comes after -c has been folded in, so -c alone satisfies it. The code below relies on a
  // non-empty output when it calls back() on it.
  if (o.output.empty())
    return usage_error(releases ? "give the directory for the updates with -o DIR"
                                : "give the update to write with -o UPDATE (or -o - for standard output)");
  if (releases && o.output == builder::STANDARD_OUTPUT)
    return usage_error("with --from, -o names a directory; several updates cannot go to standard output");
  if (o.strictNames && !o.portableNames) return usage_error("give --strict-names or --no-portable-names, not both");
  if (titleGiven && o.title.empty()) return usage_error("--title needs a text");
  if (std::string p = builder::title_problem(o.title); !p.empty()) return usage_error(p);
  // Looks at the suffix as typed, before its leading dot is removed below.
  if (o.deleteBackup && o.backupSuffix.empty()) return usage_error("--delete-backup needs --backup-suffix");
  if (!o.config.empty() && o.form == builder::PackageForm::Base)
    return usage_error("--config needs the digests that --compat leaves out");
  // Both "bak" and ".bak" are accepted and stored as "bak". Only one dot is removed, and the test
  // below has to see the text after that.
  if (!o.backupSuffix.empty() && o.backupSuffix[0] == '.') o.backupSuffix.erase(0, 1);
  // The suffix becomes a file extension, so a slash of either kind, which could turn the name into
  // a path, is refused. So is one made of dots alone: ".." has become "." by now and is caught
  // here. An empty suffix passes and means no backups.
  if (o.backupSuffix.find_first_of("/\\") != std::string::npos || (!o.backupSuffix.empty() && o.backupSuffix.find_first_not_of('.') == std::string::npos))
    return usage_error("--backup-suffix takes a file extension such as bak");
  // The signing options' use, checked with the others.
  if (!signPasswordFile.empty() && signKey.empty()) return usage_error("--sign-password-file needs --sign");
  // A signature is a file named after the update, and standard output has no such name.
  if (!signKey.empty() && o.output == builder::STANDARD_OUTPUT)
    return usage_error("--sign writes the signature beside the update: give -o UPDATE, not standard output");
  if (o.enginePath.empty()) {
    // Without --target the builder's own platform is meant, and its engine has the plain name
    // parvane-engine; on x86-64, --target linux-arm64 looks for parvane-engine-linux-arm64.
    // o.target itself stays empty when not given, which BuildOptions reads as taking the engine as
    // it is.
    o.enginePath = engine_beside_me(builder::engine_file_name(o.target.empty() ? builder::native_target() : o.target));
    // Only a target asked for by name gets this message, with its hint on how to obtain the
    // engine. An engine given with --engine does not come through here at all.
    if (!o.target.empty() && access(o.enginePath.c_str(), F_OK) != 0) {
      message("error", "no engine for " + o.target + ": " + o.enginePath +
                           " is missing (the build makes it where the cross compiler for " + o.target +
                           " is installed: tools/setup.sh cross); or give one with --engine");
      return EXIT_FAILED;
    }
  }
  // The reproducible-builds convention: an empty value counts as unset, a
  // malformed one stops the build.
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
    if (!builder::parse_source_date_epoch(epoch, &o.sourceDateEpoch)) {
      message("error", std::string("SOURCE_DATE_EPOCH: '") + epoch + "' is no count of seconds since 1970");
      return EXIT_FAILED;
    }
    // A flag of its own, because 0 is a valid time: SOURCE_DATE_EPOCH=0 stands for the start of
    // 1970 and not for "unset".
    o.sourceDateEpochSet = true;
  }
  if (!passwordFile.empty()) {
    std::string error;
    if (!read_password(passwordFile, &o.passwordText, &error)) {
      message("error", error);
      return EXIT_FAILED;
    }
    // This flag, and not the text, is what makes the update ask for a password.
    o.password = true;
    // The text comes from a file and not from the command line, so a bad one ends with status 1,
    // where a bad title ends with 2. The message names the file and does not show the password.
    if (std::string p = builder::password_problem(o.passwordText); !p.empty()) {
      message("error", passwordFile + ": " + p);
      return EXIT_FAILED;
    }
  }

  // The signing key is opened (its password asked) before any work.
  sign::BuildSigner signer;
  if (!signKey.empty()) {
    std::string error;
    // On success signer.loaded() is what later decides whether anything is signed, so the key
    // itself need not be carried in BuildOptions.
    if (!signer.load(signKey, signPasswordFile, &error)) {
      message("error", error);
      return EXIT_FAILED;
    }
  }

  // Has to come before the build, which writes under a temporary name first: an interruption is to
  // leave no such file behind.
  builder::install_part_file_cleanup();
  // Must outlive the build, since the callbacks below hold it by reference. Progress and the
  // --verbose lines both go through this one object, so that neither has to write over the other.
  builder::ProgressLine progressLine;
  // As zstd has it: --progress shows the line wherever standard error goes.
  if (progress == 1 || (progress == -1 && !quiet && isatty(2)))
    o.progress = [&](const builder::BuildProgress& p) { progressLine.show(p); };
  if (verbose) o.log = [&](const std::string& line) { progressLine.print("  " + line + "\n"); };
  builder::Diagnostics diag;
  // Only one of the two is filled: result by build_update for a single update, updates by
  // build_releases with one element for each update. The code after the build relies on the other
  // staying empty.
  builder::BuildResult result;
  std::vector<builder::ReleaseUpdate> updates;
  bool ok;
  // Running out of memory becomes an ordinary error, so that the notes and warnings gathered so
  // far are still printed and the status is 1. No other exception is caught here.
  try {
    ok = releases ? builder::build_releases(o, fromDirs, jobs, &updates, &diag)
                  : builder::build_update(o, &result, &diag);
  } catch (const std::bad_alloc&) {
    diag.error("out of memory");
    ok = false;
  }
  // The progress line is ended before the messages are printed, so that they do not run into it on
  // the terminal.
  progressLine.finish();
  // Printed whether the build worked or not, and also with --quiet, which silences only the
  // progress and the summary. Errors come last, where they are easiest to see.
  for (const std::string& n : diag.notes) message("note", n);
  for (const std::string& w : diag.warnings) message("warning", w);
  for (const std::string& e : diag.errors) message("error", e);
  // A failed build is neither signed nor summed up.
  if (!ok) return EXIT_FAILED;
  // A signature beside each file placed, the manifest last.
  if (signer.loaded()) {
    std::vector<std::string> placed;
    std::string dir = o.output + (o.output.back() == '/' ? "" : "/");
    if (!releases) placed.push_back(o.output);
    // For a single update this list is empty, so the loop adds nothing to the path placed above.
    for (const builder::ReleaseUpdate& u : updates) placed.push_back(dir + u.file);
    if (releases) placed.push_back(dir + builder::MANIFEST_NAME);
    // Taken once, so that all signatures of a run carry the same time, and that of
    // SOURCE_DATE_EPOCH when it is set, like the files themselves.
    int64_t now = o.sourceDateEpochSet ? o.sourceDateEpoch : int64_t(std::time(nullptr));
    for (const std::string& p : placed) {
      std::string error;
      // The first failure ends the run with status 1, but the updates are already in place by then
      // and stay there, together with the signatures written so far.
      if (!signer.sign_file(p, now, &error)) {
        message("error", error);
        return EXIT_FAILED;
      }
    }
  }
  // Stands after the signing, so that --quiet drops the summary and nothing else.
  if (quiet) return EXIT_DONE;
  if (!releases) {
    // Names the output by its kind: standard output, the null device, where the size is the point
    // of the run, or else the path as it was given.
    std::string what = o.output == builder::STANDARD_OUTPUT ? "the update to standard output"
                       : builder::is_null_device(o.output)
                           ? "an update of " + std::to_string(result.fileSize) + " bytes to " + o.output +
                                 ", which keeps nothing"
                           : o.output;
    // The summary goes to standard error, because with -o - standard output carries the update
    // itself.
    std::fputs(summary(what, result).c_str(), stderr);
    return EXIT_DONE;
  }
  // "-o out" and "-o out/" both give out/ as the prefix, so the paths in the summary do not get a
  // doubled slash.
  std::string dir = o.output;
  if (dir.back() != '/') dir += '/';
  for (const builder::ReleaseUpdate& u : updates) std::fputs(summary(dir + u.file, u.result).c_str(), stderr);
  std::fprintf(stderr, "%s: wrote %s%s: %zu updates to %s\n", PROGRAM, dir.c_str(), builder::MANIFEST_NAME,
               updates.size(), builder::release_name(o.newDir).c_str());
  return EXIT_DONE;
}

}  // namespace

// Sets up the allocator before anything large is allocated or a thread is started, then picks the
// subcommand by the first word. The return value of the one chosen is the exit status.
int main(int argc, char** argv) {
#ifdef M_MMAP_THRESHOLD
  // Blocks of 4 MiB and more (files, suffix arrays, the encoder's buffers)
  // are mapped on their own and go back to the system when freed. Left to
  // itself, glibc raises that threshold as large blocks are freed and keeps
  // them in the freeing thread's arena, where the other threads cannot use
  // them: with the files diffed on several threads, the peak of a build
  // became the sum of every thread's own peak. next 14.1.4 to 14.2.0 on 8
  // threads: 267 MB instead of 418 MB, for a tenth more time.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
  // The word must match exactly and come first: "parvane-build -q inspect" is read as a build. An
  // old tree that is itself named inspect has to be given as ./inspect. Argument count and array
  // move on by one together, so the subcommand sees its own name as argv[0].
  if (argc >= 2 && std::strcmp(argv[1], "inspect") == 0) return run_inspect(argc - 1, argv + 1);
  // The subcommands keygen and verify.
  if (argc >= 2 && std::strcmp(argv[1], "keygen") == 0) return sign::keygen_main(argc - 1, argv + 1, help_text());
  // The help text is handed over, as for keygen, because it is defined inside this file's unnamed
  // namespace and cannot be reached from the signing code.
  if (argc >= 2 && std::strcmp(argv[1], "verify") == 0) return sign::verify_main(argc - 1, argv + 1, help_text());
  // Everything else is a build, also a call without any argument, which build() answers with a
  // usage error about the missing directories.
  return build(argc, argv);
}
