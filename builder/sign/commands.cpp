// keygen, verify and the build's signer: the files they read and write, and
// the password, asked on the terminal without echo or read from a file.
#include "builder/sign/commands.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "builder/io/messages.h"

namespace sign {

namespace {

using builder::EXIT_DONE;
using builder::EXIT_FAILED;
using builder::EXIT_USAGE;
using builder::message;
using builder::PROGRAM;
using builder::usage_error;

// Key and signature files are small: a comment of at most 1024 bytes, the
// trusted one of at most 8192, and a line of base64. Anything larger is no
// such file and is not read on.
constexpr size_t KEY_FILE_MAX = 4096;
// A signature file is two comment lines and two base64 lines. With the comments at their limits
// and the prefixes added, that is about 9,400 bytes (the base64 lines take 100 and 88 characters),
// so this bound leaves room to spare.
constexpr size_t SIGNATURE_FILE_MAX = 16384;
// Goes on the first line of a signature, which neither of the two signatures covers, so nothing
// may rely on this text.
constexpr const char* UNTRUSTED_SIGNATURE_COMMENT = "signature from parvane-build secret key";


// Reads a whole small file into out (capacity bytes at most); false when it
// cannot be read or is larger.
bool read_small(const std::string& path, uint8_t* out, size_t capacity, size_t* size, const char* what,
                std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  size_t have = 0;
  // read() may return less than asked for, so reading goes on until it reports the end of the
  // file.
  for (;;) {
    uint8_t extra;
    // Once out is full, one more byte is asked for into extra. That tells an exact fit from a file
    // that is too long: with a capacity of 4096, a file of 4096 bytes gives 0 here and is taken,
    // while byte 4097 lands in extra and the file is refused.
    uint8_t* to = have < capacity ? out + have : &extra;
    ssize_t n = read(fd, to, have < capacity ? capacity - have : 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": cannot read: " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    if (to == &extra) {
      *error = path + ": is no " + what + ": longer than " + std::to_string(capacity) + " bytes";
      close(fd);
      return false;
    }
    have += size_t(n);
  }
  close(fd);
  *size = have;
  return true;
}

// For public keys and signatures, which are no secret, so a plain buffer and string will do;
// sealed_key_read keeps its text in SecretBytes instead.
bool read_small_text(const std::string& path, size_t capacity, const char* what, std::string* text,
                     std::string* error) {
  std::vector<uint8_t> buf(capacity);
  size_t size = 0;
  if (!read_small(path, buf.data(), capacity, &size, what, error)) return false;
  // The explicit size keeps any NUL byte in the text, so the parser sees the file as it is and not
  // a shortened one.
  text->assign(reinterpret_cast<const char*>(buf.data()), size);
  return true;
}

// The parser knows no file name, so the path is put before its message here; read_small's messages
// already carry it.
bool public_key_read(const std::string& path, PublicKey* key, std::string* error) {
  std::string text;
  if (!read_small_text(path, KEY_FILE_MAX, "public key", &text, error)) return false;
  if (!public_key_parse(text, key, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool sealed_key_read(const std::string& path, SealedKey* sealed, std::string* error) {
  SecretBytes text(KEY_FILE_MAX);  // a key without a password is in the clear
  size_t size = 0;
  if (!read_small(path, text.data(), text.size(), &size, "secret key", error)) return false;
  if (!sealed_key_parse(text.data(), size, sealed, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// One line from fd into password, without its line end (LF, or CR LF).
// false when it is longer than PASSWORD_MAX or cannot be read.
bool read_password_line(int fd, SecretBytes* password, const std::string& from, std::string* error) {
  SecretBytes line(PASSWORD_MAX + 1);
  size_t n = 0;
  for (;;) {
    uint8_t c;
    // One byte at a time, so that nothing after the line end is taken from the descriptor.
    ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = from + ": cannot read the password: " + std::strerror(errno);
      return false;
    }
    // The end of the input ends the line as LF does, so a password file needs no final newline.
    // Empty input gives an empty password and still counts as success; keygen_main refuses that
    // case itself.
    if (got == 0 || c == '\n') break;
    if (n == line.size()) {
      *error = from + ": the password is longer than " + std::to_string(PASSWORD_MAX) + " bytes";
      sodium_memzero(&c, 1);
      return false;
    }
    line.data()[n++] = c;
    // The copy on the stack is wiped after each byte, which leaves the password in the SecretBytes
    // buffer alone.
    sodium_memzero(&c, 1);
  }
  // Only one CR directly before the end is dropped: "abc" CR LF has n at 4 here and ends with 3.
  if (n > 0 && line.data()[n - 1] == '\r') n--;
  // Wipes what lies behind the password before the buffer is handed over.
  line.shorten(n);
  *password = std::move(line);
  return true;
}

// The terminal's settings while echo is off, put back if a signal ends the
// program meanwhile.
int ttyFd = -1;
// A signal handler is given only the signal's number, so what it needs to restore the terminal has
// to lie in variables like these, filled before the handler is installed.
struct termios ttySaved;
// The actions in force before the prompt, put back after it so that signals then behave as they
// did.
struct sigaction oldInt, oldTerm, oldHup;

// Puts the echo back, then lets the signal do its default work, so that the parent process sees a
// death by that signal and not a normal exit. The signal is blocked while its handler runs, so the
// raised one takes effect when the handler returns.
void restore_terminal_and_die(int sig) {
  tcsetattr(ttyFd, TCSAFLUSH, &ttySaved);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Asks for a password on the terminal (not on standard error, which may be
// a log), with echo off while it is typed.
bool password_from_terminal(const std::string& prompt, SecretBytes* password, std::string* error) {
  // The controlling terminal is opened by name, so the prompt works even when the standard streams
  // are redirected.
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = "no terminal to ask for the password on";
    return false;
  }
  struct termios t;
  bool echoOff = tcgetattr(fd, &t) == 0;
  if (echoOff) {
    // The order matters: descriptor and settings are saved first, then the handlers are installed,
    // and only then does echo go off. A signal in between thus finds valid settings to restore.
    ttyFd = fd;
    ttySaved = t;
    struct sigaction sa {};
    sa.sa_handler = restore_terminal_and_die;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    sigaction(SIGHUP, &sa, &oldHup);
    t.c_lflag &= ~tcflag_t(ECHO);
    // With ECHO off the terminal still shows the newline, so the next output starts on its own
    // line.
    t.c_lflag |= ECHONL;
    // TCSAFLUSH also discards input typed before this point, so stray keys pressed ahead of the
    // prompt do not become part of the password.
    tcsetattr(fd, TCSAFLUSH, &t);
  }
  (void)!write(fd, prompt.data(), prompt.size());
  bool ok = read_password_line(fd, password, "the terminal", error);
  if (echoOff) {
    // Undone in the reverse order: the terminal is restored while the handlers still stand, so a
    // signal just before this call cannot leave echo off.
    tcsetattr(fd, TCSAFLUSH, &ttySaved);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    ttyFd = -1;
  }
  close(fd);
  return ok;
}

// "out/A-to-N" gives "A-to-N"; a path without a slash is returned whole.
std::string last_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Shares read_password_line with the terminal, so the same limit and line-end rules hold; lines
// after the first are not read.
bool password_from_file(const std::string& path, SecretBytes* password, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  bool ok = read_password_line(fd, password, path, error);
  close(fd);
  return ok;
}

// The data goes to a part file with a random suffix in the same directory, is flushed to disk and
// closed, and only then gets the final name, by link() or rename(). Each failure after the part
// file is made removes it again, and path keeps what it had.
bool write_file_in_place(const std::string& path, const uint8_t* data, size_t size, mode_t mode, bool replace,
                         std::string* error) {
  // sizeof counts the closing NUL as well, so 63 - 1 = 62 characters take part and the index runs
  // from 0 to 61.
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string part;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    part = path + ".part";
    for (int i = 0; i < 6; i++) part += letters[randombytes_uniform(sizeof letters - 1)];
    // The mode is given at creation, so a secret key written with 0600 is at no moment open to
    // other users.
    fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a name already taken is worth another try; any other error, such as a missing
    // directory, would come back each time.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = path + ": cannot write: " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  // write() may take only part of the data, so it is repeated from where the last call stopped.
  for (size_t at = 0; ok && at < size;) {
    ssize_t n = write(fd, data + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else at += size_t(n);
  }
  // The data must reach the disk before the name does; otherwise a crash could leave path naming
  // an incomplete file.
  ok = ok && fsync(fd) == 0;
  // Kept because close() may change errno before the message is made.
  int saved = errno;
  // close() stands first in the condition so that the descriptor is closed after a failed write
  // too.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    *error = path + ": cannot write: " + std::strerror(saved ? saved : errno);
    unlink(part.c_str());
    return false;
  }
  if (!replace) {
    // link() never replaces: a name that appeared meanwhile stays.
    if (link(part.c_str(), path.c_str()) != 0) {
      saved = errno;
      unlink(part.c_str());
      *error = path + (saved == EEXIST ? ": exists; -f replaces it" : ": cannot write: " + std::string(std::strerror(saved)));
      return false;
    }
    // link() gave the file a second name, so removing the part name leaves it under path alone.
    unlink(part.c_str());
    return true;
  }
  struct stat st;
  // lstat looks at a link itself, not at its target, which fits rename(): that replaces the link
  // and leaves the target alone. A device or FIFO is refused here because rename() would replace
  // it. When nothing has the name, lstat fails and the rename goes ahead.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    unlink(part.c_str());
    *error = path + ": is not a regular file; not replaced";
    return false;
  }
  // Within one directory the rename is atomic: a reader finds either the old file or the complete
  // new one.
  if (rename(part.c_str(), path.c_str()) != 0) {
    saved = errno;
    unlink(part.c_str());
    *error = path + ": cannot write: " + std::strerror(saved);
    return false;
  }
  return true;
}

// Reads the sealed key, gets a password if the key needs one, and opens it. The member key is set
// last, so loaded() turns true only after full success, and a failed call leaves an earlier key in
// place.
bool BuildSigner::load(const std::string& keyPath, const std::string& passwordFile, std::string* error) {
  if (!crypto_start()) {
    *error = "cannot start libsodium";
    return false;
  }
  SealedKey sealed;
  if (!sealed_key_read(keyPath, &sealed, error)) return false;
  // Stays empty for a key without a password; sealed_key_open does not look at it then.
  SecretBytes password;
  if (sealed.hasPassword) {
    bool got = passwordFile.empty() ? password_from_terminal("Password for " + keyPath + ": ", &password, error)
                                    : password_from_file(passwordFile, &password, error);
    if (!got) {
      // The terminal's messages do not name the key, so its path and the way around a terminal are
      // added; those of password_from_file already name their file.
      if (passwordFile.empty()) *error = keyPath + ": " + *error + "; --sign-password-file FILE gives it from a file";
      return false;
    }
  }
  auto opened = std::make_unique<SecretKey>();
  if (!sealed_key_open(sealed, password, opened.get(), error)) {
    *error = keyPath + ": " + *error;
    return false;
  }
  key = std::move(opened);
  return true;
}

// load() must have succeeded first, since *key is used unchecked. The file must already be
// complete in its place, because its content is hashed here and its last name goes into the
// trusted comment: for out/A-to-N that part reads "file:A-to-N".
bool BuildSigner::sign_file(const std::string& path, int64_t timestamp, std::string* error) const {
  uint8_t hash[PREHASH_BYTES];
  if (!file_prehash(path, hash, error)) return false;
  // As minisign writes its own: the time, the file's name, and that the
  // signature is over the file's hash.
  std::string trusted = "timestamp:" + std::to_string(timestamp) + "\tfile:" + last_name(path) + "\thashed";
  Signature sig;
  if (!signature_make(*key, hash, trusted, UNTRUSTED_SIGNATURE_COMMENT, &sig, error)) {
    *error = path + ": " + *error;
    return false;
  }
  std::string text = signature_format(sig);
  // A signature is public, hence 0644, and it always replaces an older one, which would no longer
  // match a rebuilt file.
  return write_file_in_place(path + SIGNATURE_SUFFIX, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                             0644, true, error);
}

// Works in the order of what is cheapest to refuse: arguments, target names, password, and only
// then key pair, sealing and writing. Up to the writing, a failure leaves no file behind.
int keygen_main(int argc, char** argv, const std::string& help) {
  static const option longOptions[] = {
      {"public-key", required_argument, nullptr, 'p'},
      {"secret-key", required_argument, nullptr, 's'},
      {"no-password", no_argument, nullptr, 'W'},
      {"force", no_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string pubPath, secPath;
  bool noPassword = false, force = false;
  // getopt's own messages are switched off, as usage_error reports instead; optind = 1 starts the
  // scan afresh even if getopt was used before on other arguments.
  opterr = 0;
  optind = 1;
  int c;
  // The leading ':' makes getopt_long return ':' for a missing value, so that it can be told from
  // an unknown option.
  while ((c = getopt_long(argc, argv, ":p:s:Wfh", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'p': pubPath = optarg; break;
      case 's': secPath = optarg; break;
      case 'W': noPassword = true; break;
      case 'f': force = true; break;
      case 'h': std::fputs(help.c_str(), stdout); return EXIT_DONE;
      // A value is missing only when the option is the last argument; optind then stands just past
      // it.
      case ':': return usage_error(std::string("keygen: option ") + argv[optind - 1] + " needs a value");
      default: return usage_error(std::string("keygen: unknown option ") + argv[optind - 1]);
    }
  }
  if (optind != argc) return usage_error("keygen takes no operand");
  if (pubPath.empty() || secPath.empty()) return usage_error("keygen needs -p PUBLIC_KEY and -s SECRET_KEY");
  // The secret key is written first, so with one name and -f the public key would take its place
  // and the secret key would be lost.
  if (pubPath == secPath) return usage_error("keygen: the public and the secret key need two names");
  if (!crypto_start()) {
    message("error", "cannot start libsodium");
    return EXIT_FAILED;
  }
  // Nothing is asked for when a key could not be written anyway.
  for (const std::string* p : {&secPath, &pubPath}) {
    struct stat st;
    // lstat also finds a link whose target is missing, so that counts as existing too.
    // write_file_in_place checks again when it writes, as a name may appear while the password is
    // typed.
    if (lstat(p->c_str(), &st) == 0 && (!force || (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)))) {
      message("error", *p + (force ? ": is not a regular file; not replaced" : ": exists; -f replaces it"));
      return EXIT_FAILED;
    }
  }
  std::string error;
  SecretBytes password;
  if (!noPassword) {
    // On a terminal, twice without echo; otherwise the first line of
    // standard input, for scripts.
    bool ok;
    if (isatty(0)) {
      SecretBytes again;
      ok = password_from_terminal("Password for the new secret key: ", &password, &error) &&
           password_from_terminal("The password again: ", &again, &error);
      // sodium_memcmp compares one given length, so the sizes must be found equal first; it takes
      // the same time wherever the difference lies.
      if (ok && (again.size() != password.size() || sodium_memcmp(again.data(), password.data(), again.size()) != 0)) {
        error = "the two passwords differ";
        ok = false;
      }
    } else {
      ok = read_password_line(0, &password, "standard input", &error);
    }
    // An empty line and an input that ends at once both arrive here. Going without a password has
    // to be asked for with -W.
    if (ok && password.size() == 0) {
      error = "an empty password; -W makes a key without one";
      ok = false;
    }
    if (!ok) {
      message("error", error);
      return EXIT_FAILED;
    }
  }
  PublicKey pub;
  SecretKey secret;
  if (!key_pair_make(&pub, &secret, &error)) {
    message("error", error);
    return EXIT_FAILED;
  }
  // A null password makes an unsealed key. An empty result is the sign of failure, with the reason
  // in error.
  SecretBytes text = secret_key_format(secret, noPassword ? nullptr : &password, KDF_OPSLIMIT_DEFAULT,
                                       KDF_MEMLIMIT_DEFAULT, &error);
  if (text.size() == 0) {
    message("error", error);
    return EXIT_FAILED;
  }
  std::string pubText = public_key_format(pub);
  // The secret key goes first, readable by its owner alone, so a public key is never placed
  // without its secret key on disk.
  if (!write_file_in_place(secPath, text.data(), text.size(), 0600, force, &error) ||
      !write_file_in_place(pubPath, reinterpret_cast<const uint8_t*>(pubText.data()), pubText.size(), 0644, force,
                           &error)) {
    message("error", error);
    return EXIT_FAILED;
  }
  std::fprintf(stderr, "%s: wrote the secret key %s (keep it secret%s) and the public key %s, key id %s\n", PROGRAM,
               secPath.c_str(), noPassword ? ", it has no password" : "", pubPath.c_str(),
               key_id_text(pub.keyId).c_str());
  return EXIT_DONE;
}

// Reads the public key and the signature, each bounded in size, and leaves the decision to
// signature_check. A file that fails any step gives EXIT_FAILED, while a wrong command line ends
// through usage_error.
int verify_main(int argc, char** argv, const std::string& help) {
  static const option longOptions[] = {
      {"public-key", required_argument, nullptr, 'p'},
      {"signature", required_argument, nullptr, 'x'},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string pubPath, sigPath;
  bool quiet = false;
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, ":p:x:qh", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'p': pubPath = optarg; break;
      case 'x': sigPath = optarg; break;
      case 'q': quiet = true; break;
      case 'h': std::fputs(help.c_str(), stdout); return EXIT_DONE;
      case ':': return usage_error(std::string("verify: option ") + argv[optind - 1] + " needs a value");
      default: return usage_error(std::string("verify: unknown option ") + argv[optind - 1]);
    }
  }
  if (pubPath.empty()) return usage_error("verify needs -p PUBLIC_KEY");
  // getopt_long has gone through the options, so what remains from optind on are the operands.
  if (argc - optind != 1) return usage_error("verify takes one FILE");
  std::string path = argv[optind];
  if (sigPath.empty()) sigPath = path + SIGNATURE_SUFFIX;
  if (!crypto_start()) {
    message("error", "cannot start libsodium");
    return EXIT_FAILED;
  }
  std::string error, text;
  PublicKey key;
  Signature sig;
  if (!public_key_read(pubPath, &key, &error)) {
    message("error", error);
    return EXIT_FAILED;
  }
  if (!read_small_text(sigPath, SIGNATURE_FILE_MAX, "signature", &text, &error)) {
    message("error", error);
    return EXIT_FAILED;
  }
  // The parser does not know the file, so its name is added here.
  if (!signature_parse(text, &sig, &error)) {
    message("error", sigPath + ": " + error);
    return EXIT_FAILED;
  }
  if (!signature_check(key, sig, path, &error)) {
    message("error", error);
    return EXIT_FAILED;
  }
  // The trusted comment is shown only now that its own signature has been checked; the untrusted
  // one is not shown at all.
  if (!quiet)
    std::printf("%s: signature verified (key id %s)\ntrusted comment: %s\n", path.c_str(),
                key_id_text(key.keyId).c_str(), sig.trustedComment.c_str());
  // Flushing here turns a failed write, for example to a full disk, into a failing exit status; at
  // program exit it would go unnoticed.
  return std::fflush(stdout) == 0 ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace sign
