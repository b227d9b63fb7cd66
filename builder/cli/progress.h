// The builder's progress line: one line on standard error, redrawn in place
// (a carriage return, the text, erase to the end of the line) and never
// wider than the terminal, so that it never wraps: a wrapped line cannot be
// drawn over again, and each redraw would leave a row behind. The width is
// read from the terminal when the line starts and again after each
// SIGWINCH. What does not fit is left out in a fixed order, and the file's
// name is shortened in its middle, by display columns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "builder/build.h"

namespace builder {

// A size for people: bytes below 10,000, then KB, then MB (powers of 1000).
std::string human_bytes(uint64_t n);

// Text as a terminal shows it, one glyph at a time: a character with the
// zero-width marks behind it, or one byte that is no character to show (a
// control byte, or no UTF-8) written as \xHH, so that a name can neither
// move the cursor nor take columns we did not count.
struct Glyph {
  std::string bytes;  // what is written; never part of a multi-byte sequence
  unsigned columns;
};

// How the terminal reads bytes: as UTF-8, or one byte a column (then every
// byte above 0x7F is written as \xHH).
enum class TerminalCharset { Utf8, Bytes };

// The charset of the user's locale (LC_ALL, LC_CTYPE, LANG), read without
// changing the program's own locale.
TerminalCharset terminal_charset();

std::vector<Glyph> terminal_glyphs(std::string_view text, TerminalCharset charset);
size_t glyph_columns(const std::vector<Glyph>& glyphs);

// text in at most columns display columns: whole when it fits, else its
// beginning and its end around an ellipsis ("…", or "..." for a byte
// terminal); empty when not even the ellipsis fits.
std::string fit_middle(std::string_view text, size_t columns, TerminalCharset charset);

// The line's text for a terminal of columns columns, without the
// carriage return and the erase: at most columns - 1 display columns, so
// that the cursor never reaches the last column, where some terminals wrap
// at once. seconds: spent on the file at hand.
std::string progress_text(const BuildProgress& p, const std::string& name, long long seconds, size_t columns,
                          TerminalCharset charset);

// The line on descriptor fd (standard error). One at a time in a process:
// it handles SIGWINCH while it is shown.
class ProgressLine {
 public:
  explicit ProgressLine(int out = 2);  // the descriptor to draw on
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Draws p, at most ten times a second; p.current == nullptr ends the line
  // (finish). A clock thread draws the line again every second while
  // nothing new comes (the index of a large file's old version is sorted in
  // one step), with the seconds spent on the file so far, so that the line
  // never stands still.
  void show(const BuildProgress& p);
  // Writes text (whole lines) above the line: the line is cleared, text
  // written and the line drawn again below it.
  void print(const std::string& text);
  // Clears the line, if it was shown, and stops the clock.
  void finish();

 private:
  void tick();
  void draw(std::chrono::steady_clock::time_point now);
  void put(const std::string& bytes);

  int fd;
  TerminalCharset charset;
  size_t columns = 0;  // read when the line is first drawn and after a SIGWINCH
  std::mutex m;
  std::condition_variable wake;
  std::thread clock;
  bool stopping = false;
  bool shown = false;
  bool handling = false;  // our SIGWINCH handler is installed
  BuildProgress last{};
  std::string name;   // of the file at hand
  std::string drawn;  // the text on the screen
  std::chrono::steady_clock::time_point drawnAt, fileStart;
};

}  // namespace builder
