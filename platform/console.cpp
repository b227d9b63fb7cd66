// The console (handle 2) and the keyboard line (KbdStringIn).
//
// Console text is code page 437, the character set of the original
// platform's text mode. Each DosWrite to handle 2 is one write(2), with no
// buffering, so that output keeps its order with anything else on the
// descriptor. On a terminal, bytes 0x80 to 0xFF are shown as the same
// characters in UTF-8 (the 0xF0 of the success message as "≡"); anywhere
// else the bytes pass unchanged, so a redirected transcript holds exactly
// what the engine wrote.
#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/internal.h"

namespace {

int consoleFd = 2;
int keyboardFd = 0;

// Unicode code points of the CP437 characters 0x80 to 0xFF.
constexpr uint16_t kCp437Upper[128] = {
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

// The terminal settings to put back when a signal ends the program while
// echo is off, so that the shell is not left without echo.
struct termios savedTermios;
int echoOffFd = -1;
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previousActions[sizeof kRestoreSignals / sizeof kRestoreSignals[0]];

void restore_and_reraise(int sig) {
  if (echoOffFd >= 0) tcsetattr(echoOffFd, TCSANOW, &savedTermios);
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

int console_fd() { return consoleFd; }

APIRET console_write(const void* data, ULONG size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  bool high = false;
  for (ULONG i = 0; i < size && !high; ++i) high = bytes[i] >= 0x80;
  if (!high || !isatty(consoleFd)) {
    // One write in the normal case; the loop only finishes a write that a
    // signal cut short.
    return error_from_errno(write_all(consoleFd, data, size, nullptr), ERROR_WRITE_FAULT);
  }
  // The converted text in one write too: in a buffer on the stack for what
  // the engine writes (a message, a name), in the heap beyond that.
  unsigned char local[1024] = {};
  unsigned char* shown = local;
  if (size > sizeof local / UTF8_MAX) {
    shown = static_cast<unsigned char*>(malloc(static_cast<size_t>(size) * UTF8_MAX));
    if (shown == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  }
  size_t n = 0;
  for (ULONG i = 0; i < size; ++i) {
    if (bytes[i] < 0x80) {
      shown[n++] = bytes[i];
    } else {
      n += put_utf8(shown + n, kCp437Upper[bytes[i] - 0x80]);
    }
  }
  const int err = write_all(consoleFd, shown, n, nullptr);
  if (shown != local) free(shown);
  return error_from_errno(err, ERROR_WRITE_FAULT);
}

}  // namespace platform_detail

void platform_set_console_fd(int fd) { consoleFd = fd < 0 ? 2 : fd; }

void platform_set_keyboard_fd(int fd) { keyboardFd = fd < 0 ? 0 : fd; }

APIRET KbdStringIn(char* pch, STRINGINBUF* psib, USHORT /*fsWait*/, HKBD /*hkbd*/) {
  if (psib == nullptr || (pch == nullptr && psib->cb != 0)) return ERROR_INVALID_PARAMETER;
  const int fd = keyboardFd;
  const bool terminal = isatty(fd) && echo_off(fd);
  USHORT stored = 0;
  auto store = [&](char c) {
    if (stored < psib->cb) pch[stored++] = c;  // the rest of a long line is dropped
  };
  // Byte by byte, so that nothing behind the line end is taken from the
  // descriptor. A CR ends the line only together with the LF after it.
  bool pendingCr = false;
  APIRET rc = NO_ERROR;
  for (;;) {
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
    platform_detail::console_write("\r\n", 2);  // the Enter that was not echoed
  }
  psib->cchIn = stored;
  return rc;
}
