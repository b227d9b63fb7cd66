// The console (handle 2) and the keyboard line (KbdStringIn).
//
// The engine's own texts are code page 437, the character set of the
// original platform's text mode. On a terminal each write to handle 2 is one
// write(2), with no buffering, so that what the user sees keeps pace with the
// work. Anywhere else (a file, a pipe) the bytes gather in a fixed buffer and
// go out in large writes: when it is full, when DosResetBuffer(HF_STDERR)
// asks (the engine does after each group of renames), before the keyboard
// is read, when the console moves to another descriptor, at DosExit, and
// when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the program, so that a
// redirected transcript holds the same bytes as one written call by call.
// A console whose reader has gone (a pipe into "head" or a pager that was
// quit) takes no more bytes: the run goes on without it.
// Whether the descriptor is a terminal is asked once. On a terminal, bytes 0x80 to 0xFF of the engine's texts are
// shown as the same characters in UTF-8 (the 0xF0 of the success message as
// "≡"). The package's texts (titles, names) are shown as UTF-8 when they are
// valid UTF-8, else as code page 437, and their control bytes, which could
// move the cursor or rewrite the screen, as "\xHH". Anywhere but a terminal
// every byte passes unchanged, so a redirected transcript holds exactly what
// the engine wrote.
//
// The password prompt and the line break after the typed password go to the
// terminal that the keyboard reads from, never into the console's
// transcript.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "platform/internal.h"

namespace {

int consoleFd = 2;
int keyboardFd = 0;

// Whether consoleFd is a terminal: asked at its first write, and again
// only when the console moves to another descriptor.
enum ConsoleKind { CONSOLE_UNKNOWN, CONSOLE_TERMINAL, CONSOLE_OTHER };
ConsoleKind consoleKind = CONSOLE_UNKNOWN;

// Set when the console is a pipe or socket whose reader has gone (EPIPE:
// "update | head", a pager quit): what the run prints from then on is
// dropped, and the run goes on to its end and its status.
bool consoleGone;

// Writes n bytes to the console's descriptor; 0, else the errno. Once the
// reader has gone, the bytes are dropped and the write succeeds.
int console_put(const void* data, size_t n) {
  if (consoleGone) return 0;
  const int err = platform_detail::write_all(consoleFd, data, n, nullptr);
  if (err != EPIPE) return err;
  consoleGone = true;
  return 0;
}

// The bytes written to a console that is no terminal, waiting to go out.
// pendingUsed grows only once the bytes are in, so that a signal handler
// that writes them out sees whole writes only.
constexpr size_t CONSOLE_BUFFER_SIZE = 32768;
unsigned char pending[CONSOLE_BUFFER_SIZE];
volatile sig_atomic_t pendingUsed;

// The signals whose default action ends the program; their handlers write
// out what is pending first. A signal that the program was started with
// ignored stays ignored.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
bool endingHandled;
sigset_t endingSet;

// The pending bytes written out from a signal handler that ends the
// program: only async-signal-safe calls.
void flush_from_handler() {
  const size_t n = size_t(pendingUsed);
  pendingUsed = 0;
  if (n != 0 && !consoleGone) platform_detail::write_all(consoleFd, pending, n, nullptr);
}

void flush_and_reraise(int sig) {
  flush_from_handler();
  platform_detail::side_files_remove_from_handler();
  raise(sig);  // SA_RESETHAND made the default action current: it runs on return
}

}  // namespace

void platform_detail::handle_ending_signals() {
  if (endingHandled) return;
  endingHandled = true;
  // A console that is a pipe can lose its reader; the write then fails
  // with EPIPE (console_put) instead of SIGPIPE ending the run part-way.
  // The engine starts no other program, which would inherit the setting.
  struct sigaction pipeBefore;
  if (sigaction(SIGPIPE, nullptr, &pipeBefore) == 0 && !(pipeBefore.sa_flags & SA_SIGINFO) &&
      pipeBefore.sa_handler == SIG_DFL) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
  sigemptyset(&endingSet);
  for (int sig : kEndingSignals) {
    struct sigaction before;
    if (sigaction(sig, nullptr, &before) != 0 || (before.sa_flags & SA_SIGINFO) || before.sa_handler != SIG_DFL)
      continue;
    struct sigaction action = {};
    action.sa_handler = flush_and_reraise;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int other : kEndingSignals) sigaddset(&action.sa_mask, other);
    if (sigaction(sig, &action, nullptr) == 0) sigaddset(&endingSet, sig);
  }
}

namespace {

bool console_is_terminal() {
  if (consoleKind == CONSOLE_UNKNOWN) {
    consoleKind = isatty(consoleFd) ? CONSOLE_TERMINAL : CONSOLE_OTHER;
    if (consoleKind == CONSOLE_OTHER) platform_detail::handle_ending_signals();
  }
  return consoleKind == CONSOLE_TERMINAL;
}

// Writes out the pending bytes. The ending signals wait meanwhile: their
// handler would write the same bytes a second time.
int console_flush() {
  if (pendingUsed == 0) return 0;
  sigset_t before;
  const bool blocked = sigprocmask(SIG_BLOCK, &endingSet, &before) == 0;
  const int err = console_put(pending, size_t(pendingUsed));
  pendingUsed = 0;
  if (blocked) sigprocmask(SIG_SETMASK, &before, nullptr);
  return err;
}

// Adds size bytes to the pending ones, writing out first what would not
// leave them room; a write larger than the buffer goes out at once.
int console_gather(const unsigned char* bytes, size_t size) {
  if (size > CONSOLE_BUFFER_SIZE - size_t(pendingUsed))
    if (const int err = console_flush(); err != 0) return err;
  if (size >= CONSOLE_BUFFER_SIZE) return console_put(bytes, size);
  memcpy(pending + pendingUsed, bytes, size);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  pendingUsed = sig_atomic_t(size_t(pendingUsed) + size);
  return 0;
}

}  // namespace

// The conversions below serve the transcript log too (side_files.cpp).
namespace platform_detail {

// Unicode code points of the CP437 characters 0x80 to 0xFF.
const uint16_t kCp437Upper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Writes the UTF-8 form of cp (below 0x10000) at out; returns its length.
size_t put_utf8(unsigned char* out, uint16_t cp) {
  size_t n = 0;
  if (cp < 0x800) {
    out[n++] = static_cast<unsigned char>(0xC0 | (cp >> 6));
  } else {
    out[n++] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[n++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  }
  out[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return n;
}
constexpr size_t UTF8_MAX = 3;  // bytes of one CP437 character in UTF-8

// The length of the valid UTF-8 sequence at p (of at most n bytes), 0 when
// the bytes there are none: no overlong forms, no surrogates, nothing above
// U+10FFFF.
size_t utf8_sequence(const unsigned char* p, size_t n) {
  if (p[0] < 0x80) return 1;
  size_t length;
  uint32_t cp, least;
  if ((p[0] & 0xE0) == 0xC0) {
    length = 2, cp = p[0] & 0x1Fu, least = 0x80;
  } else if ((p[0] & 0xF0) == 0xE0) {
    length = 3, cp = p[0] & 0x0Fu, least = 0x800;
  } else if ((p[0] & 0xF8) == 0xF0) {
    length = 4, cp = p[0] & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (length > n) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i] & 0x3Fu);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

bool valid_utf8(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n;) {
    const size_t length = utf8_sequence(p + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// A byte shown as "\xHH", so that no control sequence of a name reaches the
// terminal.
size_t put_escaped(unsigned char* out, unsigned char b) {
  static const char hex[] = "0123456789ABCDEF";
  out[0] = '\\';
  out[1] = 'x';
  out[2] = static_cast<unsigned char>(hex[b >> 4]);
  out[3] = static_cast<unsigned char>(hex[b & 15]);
  return 4;
}
}  // namespace platform_detail

using namespace platform_detail;

namespace {

constexpr size_t SHOWN_MAX = 8;  // the most one byte grows to: half of a C1 control in UTF-8, escaped

// How the console shows text on a terminal.
enum TextForm { ENGINE_TEXT, PACKAGE_TEXT };

// Writes size bytes to the console in form, converted for a terminal.
APIRET write_console(const unsigned char* bytes, ULONG size, TextForm form) {
  platform_detail::log_tee(bytes, size, form == PACKAGE_TEXT);
  if (!console_is_terminal())
    return platform_detail::console_error(console_gather(bytes, size), ERROR_WRITE_FAULT);
  bool plain = true;
  for (ULONG i = 0; i < size && plain; ++i)
    plain = bytes[i] < 0x80 && (form == ENGINE_TEXT || (bytes[i] >= 0x20 && bytes[i] != 0x7F));
  if (plain) {
    // One write in the normal case; the loop only finishes a write that a
    // signal cut short.
    return platform_detail::console_error(console_put(bytes, size), ERROR_WRITE_FAULT);
  }
  // The converted text in one write too: in a buffer on the stack for what
  // the engine writes (a message, a name), in the heap beyond that.
  unsigned char local[1024] = {};
  unsigned char* shown = local;
  if (size > sizeof local / SHOWN_MAX) {
    shown = static_cast<unsigned char*>(malloc(static_cast<size_t>(size) * SHOWN_MAX));
    if (shown == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  }
  const bool utf8 = form == PACKAGE_TEXT && valid_utf8(bytes, size);
  size_t n = 0;
  for (size_t i = 0; i < size;) {
    const unsigned char b = bytes[i];
    if (form == PACKAGE_TEXT && (b < 0x20 || b == 0x7F)) {
      n += put_escaped(shown + n, b);
      i++;
    } else if (b < 0x80) {
      shown[n++] = b;
      i++;
    } else if (utf8) {
      const size_t length = utf8_sequence(bytes + i, size - i);
      // U+0080 to U+009F are the C1 controls, which terminals act on too.
      if (length == 2 && b == 0xC2 && bytes[i + 1] < 0xA0) {
        n += put_escaped(shown + n, b);
        n += put_escaped(shown + n, bytes[i + 1]);
      } else {
        memcpy(shown + n, bytes + i, length);
        n += length;
      }
      i += length;
    } else {
      n += put_utf8(shown + n, kCp437Upper[b - 0x80]);
      i++;
    }
  }
  const int err = console_put(shown, n);
  if (shown != local) free(shown);
  return platform_detail::console_error(err, ERROR_WRITE_FAULT);
}

// Writes n bytes to the terminal that fd reads from: to fd itself, which a
// terminal is opened for both ways, else to its device by name.
void terminal_write(int fd, const void* data, size_t n) {
  if (platform_detail::write_all(fd, data, n, nullptr) != EBADF) return;
  const char* device = ttyname(fd);
  if (device == nullptr) return;
  const int out = open(device, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (out < 0) return;
  platform_detail::write_all(out, data, n, nullptr);
  close(out);
}

// The terminal settings to put back when a signal ends the program while
// echo is off, so that the shell is not left without echo.
struct termios savedTermios;
int echoOffFd = -1;
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previousActions[sizeof kRestoreSignals / sizeof kRestoreSignals[0]];

void restore_and_reraise(int sig) {
  if (echoOffFd >= 0) tcsetattr(echoOffFd, TCSANOW, &savedTermios);
  // Nothing is pending while a line is read; should anything be, it goes
  // out as it would without the echo turned off.
  flush_from_handler();
  raise(sig);  // SA_RESETHAND made the default action current: it runs on return
}

// Turns echo off on terminal fd; false when fd is no terminal.
bool echo_off(int fd) {
  if (tcgetattr(fd, &savedTermios) != 0) return false;
  struct termios quiet = savedTermios;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  struct sigaction action = {};
  action.sa_handler = restore_and_reraise;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  echoOffFd = fd;
  for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i) {
    sigaction(kRestoreSignals[i], &action, &previousActions[i]);
  }
  tcsetattr(fd, TCSANOW, &quiet);
  return true;
}

void echo_restore(int fd) {
  tcsetattr(fd, TCSANOW, &savedTermios);
  echoOffFd = -1;
  for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i) {
    sigaction(kRestoreSignals[i], &previousActions[i], nullptr);
  }
}

}  // namespace

namespace platform_detail {

APIRET console_write(const void* data, ULONG size) {
  return write_console(static_cast<const unsigned char*>(data), size, ENGINE_TEXT);
}

APIRET console_write_out() { return console_error(console_flush(), ERROR_WRITE_FAULT); }

void ending_signals(sigset_t* set) {
  sigemptyset(set);
  for (int sig : kEndingSignals) sigaddset(set, sig);
}

}  // namespace platform_detail

void platform_set_console_fd(int fd) {
  console_flush();
  consoleFd = fd < 0 ? 2 : fd;
  consoleKind = CONSOLE_UNKNOWN;
  consoleGone = false;
}

void platform_set_keyboard_fd(int fd) { keyboardFd = fd < 0 ? 0 : fd; }

APIRET DosWriteText(HFILE hf, const void* pBuffer, ULONG cbWrite, ULONG* pcbActual) {
  if (pcbActual != nullptr) *pcbActual = 0;
  if (hf != HF_STDERR) return ERROR_INVALID_HANDLE;
  if (pBuffer == nullptr && cbWrite != 0) return ERROR_INVALID_PARAMETER;
  const APIRET rc = write_console(static_cast<const unsigned char*>(pBuffer), cbWrite, PACKAGE_TEXT);
  if (rc == NO_ERROR && pcbActual != nullptr) *pcbActual = cbWrite;
  return rc;
}

APIRET DosWriteTerminalNote(HFILE hf, const void* pBuffer, ULONG cbWrite) {
  if (hf != HF_STDERR) return ERROR_INVALID_HANDLE;
  if (pBuffer == nullptr && cbWrite != 0) return ERROR_INVALID_PARAMETER;
  if (!console_is_terminal()) {
    platform_detail::log_tee(static_cast<const unsigned char*>(pBuffer), cbWrite, false);
    return NO_ERROR;
  }
  return write_console(static_cast<const unsigned char*>(pBuffer), cbWrite, ENGINE_TEXT);
}

APIRET KbdShowPrompt(const char* pszPrompt) {
  if (pszPrompt == nullptr) return ERROR_INVALID_PARAMETER;
  console_flush();  // the text before the prompt is seen before it
  const int fd = keyboardFd;
  if (!isatty(fd)) return NO_ERROR;
  // As the console shows the engine's texts on a terminal.
  const size_t length = strlen(pszPrompt);
  unsigned char shown[256];
  size_t n = 0;
  for (size_t i = 0; i < length && n + UTF8_MAX < sizeof shown; ++i) {
    const unsigned char b = static_cast<unsigned char>(pszPrompt[i]);
    if (b < 0x80) {
      shown[n++] = b;
    } else {
      n += put_utf8(shown + n, kCp437Upper[b - 0x80]);
    }
  }
  terminal_write(fd, shown, n);
  return NO_ERROR;
}

APIRET KbdStringIn(char* pch, STRINGINBUF* psib, USHORT /*fsWait*/, HKBD /*hkbd*/) {
  if (psib == nullptr || (pch == nullptr && psib->cb != 0)) return ERROR_INVALID_PARAMETER;
  console_flush();  // what asks for the line is out before the wait for it
  const int fd = keyboardFd;
  const bool terminal = isatty(fd) && echo_off(fd);
  USHORT stored = 0;
  auto store = [&](char c) {
    if (stored < psib->cb) pch[stored++] = c;
  };
  // Byte by byte, so that nothing behind the line end is taken from the
  // descriptor. A CR ends the line only together with the LF after it. The
  // line holds at most cb characters, as the keyboard service takes no more:
  // then reading stops, whether a line end came or not, so an input without
  // one (/dev/zero) cannot hold the run. On a terminal the rest of a longer
  // line is dropped, so that it never reaches the shell after the run.
  bool pendingCr = false;
  APIRET rc = NO_ERROR;
  for (;;) {
    if (stored >= psib->cb) {
      if (terminal) tcflush(fd, TCIFLUSH);
      break;
    }
    char c;
    const ssize_t r = read(fd, &c, 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      rc = platform_detail::error_from_errno(errno, ERROR_READ_FAULT);
      break;
    }
    if (r == 0 || c == '\n') break;
    if (pendingCr) store('\r');
    pendingCr = c == '\r';
    if (!pendingCr) store(c);
  }
  if (terminal) {
    echo_restore(fd);
    terminal_write(fd, "\r\n", 2);  // the Enter that was not echoed
  }
  psib->cchIn = stored;
  return rc;
}
