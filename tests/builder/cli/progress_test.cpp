// The progress line: names shortened by display columns, the line's text
// within any width, and what a terminal shows of it: the builder on a
// pseudo-terminal of 80 and of 20 columns, and a line that follows a
// resize. The terminal here is a small model (carriage return, line feed,
// erase to the end of the line, automatic wrap) with its own table of the
// widths of the characters the tests use.
#include "builder/cli/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "tests/builder/spawn.h"
#include "trees.h"

using builder::TerminalCharset;
using harness::TempDir;

namespace {

const TerminalCharset UTF8 = TerminalCharset::Utf8, BYTES = TerminalCharset::Bytes;

// The columns of the characters these tests use, or -1 for another; the
// oracle of the widths, written apart from the builder's.
int columns_of(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c >= 0x300 && c <= 0x36F) return 0;                          // combining marks
  if ((c >= 0xA0 && c <= 0x2FF) || (c >= 0x400 && c <= 0x4FF)) return 1;  // Latin, Cyrillic
  if (c == 0x2026) return 1;                                        // the ellipsis
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF)) return 2;  // kana, CJK
  return -1;
}

// Decodes s as UTF-8; false if it is not (a sequence cut, a stray byte).
bool decode(const std::string& s, std::vector<char32_t>* out) {
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t c = n == 1 ? b : b & (0x3F >> (n - 1));
    for (size_t k = 1; k < n; k++) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      c = c << 6 | (s[i + k] & 0x3F);
    }
    out->push_back(c);
    i += n;
  }
  return true;
}

int text_columns(const std::string& s) {
  std::vector<char32_t> cs;
  if (!decode(s, &cs)) return -1;
  int n = 0;
  for (char32_t c : cs) {
    int w = columns_of(c);
    if (w < 0) return -1;
    n += w;
  }
  return n;
}

// What a terminal of a given width shows: rows of cells, written by the
// builder's bytes. It records what a progress line must never do: a
// carriage return on a row that continues a wrapped one (the line's start
// is then out of reach, and each redraw leaves a row behind), and any
// byte it does not know.
class Screen {
 public:
  explicit Screen(size_t columns) : width(columns) { rows.emplace_back(); }

  void feed(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
      char c = bytes[i];
      if (pendingReturn) {
        pendingReturn = false;
        if (c != '\n') carriage_return();
      }
      if (c == '\r') {
        pendingReturn = true;  // a line feed behind it makes it a line end
        i++;
      } else if (c == '\n') {
        new_row(false);
        i++;
      } else if (c == '\033') {
        if (bytes.compare(i, 3, "\033[K") != 0) {
          unknown.push_back(bytes.substr(i, 8));
          return;
        }
        if (col < row().size()) row().resize(col);
        i += 3;
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        unknown.push_back(bytes.substr(i, 1));
        return;
      } else {
        size_t n = 1;
        while (i + n < bytes.size() && (bytes[i + n] & 0xC0) == 0x80) n++;
        std::string ch = bytes.substr(i, n);
        int w = text_columns(ch);
        if (w < 0) {
          unknown.push_back(ch);
          return;
        }
        put(ch, size_t(w));
        i += n;
      }
    }
  }
  // The end of the output: a carriage return still pending moves the
  // cursor, nothing more.
  void end() {
    if (pendingReturn) carriage_return();
    pendingReturn = false;
  }
  // The window gets narrower or wider: as xterm does, rows keep what fits.
  void resize(size_t columns) {
    width = columns;
    for (auto& r : rows)
      if (r.size() > width) r.resize(width);
    if (col > width) col = width;
  }

  // The text of the rows that hold anything, wrapped rows joined.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (size_t k = 0; k < rows.size(); k++) {
      std::string text;
      for (const std::string& cell : rows[k]) text += cell;
      if (continued[k] && !out.empty()) out.back() += text;
      else if (!text.empty()) out.push_back(text);
    }
    return out;
  }

  size_t width;
  std::vector<std::string> drawn;    // each line that a carriage return drew over, as it stood
  size_t wraps = 0, lostRows = 0;
  std::vector<std::string> unknown;  // bytes the model does not know

 private:
  std::vector<std::string>& row() { return rows[current]; }
  void carriage_return() {
    std::string text;
    for (const std::string& cell : row()) text += cell;
    if (!text.empty()) drawn.push_back(text);
    if (continued[current]) lostRows++;
    col = 0;
  }
  void new_row(bool wrapped) {
    current++;
    if (current == rows.size()) rows.emplace_back();
    if (continued.size() < rows.size()) continued.resize(rows.size());
    continued[current] = wrapped;
    col = 0;
  }
  void put(const std::string& ch, size_t w) {
    if (col + w > width) {
      wraps++;
      new_row(true);
    }
    if (row().size() < col + w) row().resize(col + w);
    row()[col] = ch;
    for (size_t k = 1; k < w; k++) row()[col + k] = "";
    col += w;
  }

  std::vector<std::vector<std::string>> rows;
  std::vector<bool> continued = {false};
  size_t current = 0, col = 0;
  bool pendingReturn = false;
};

TEST(FitMiddle, ShortensByColumnsAroundAnEllipsis) {
  struct Case {
    const char* text;
    size_t columns;
    TerminalCharset charset;
    const char* expected;
  } cases[] = {
      {"short.txt", 9, UTF8, "short.txt"},
      {"short.txt", 8, UTF8, "sho\xE2\x80\xA6.txt"},
      {"short.txt", 8, BYTES, "sh...txt"},
      {"abcdef", 1, UTF8, "\xE2\x80\xA6"},
      {"abcdef", 0, UTF8, ""},
      {"abcdef", 2, BYTES, ""},
      // Two columns a character: a half is never drawn.
      {"\xE5\x90\x8D\xE5\x89\x8D\xE3\x81\xAE\xE3\x83\x87", 6, UTF8, "\xE5\x90\x8D\xE2\x80\xA6\xE3\x83\x87"},
      {"\xE5\x90\x8D\xE5\x89\x8D\xE3\x81\xAE\xE3\x83\x87", 4, UTF8, "\xE2\x80\xA6\xE3\x83\x87"},
      // A combining mark stays with its letter and takes no column.
      {"e\xCC\x81te\xCC\x81", 4, UTF8, "e\xCC\x81te\xCC\x81"},
      {"ae\xCC\x81xyz", 4, UTF8, "a\xE2\x80\xA6yz"},
      {"abe\xCC\x81xyz", 4, UTF8, "a\xE2\x80\xA6yz"},
      {"ae\xCC\x81" "bcdefg", 6, UTF8, "ae\xCC\x81\xE2\x80\xA6" "efg"},
      // What is no character to show comes as \xHH: a control byte, a
      // byte that is no UTF-8, a cut sequence, an overlong form, and
      // anything beyond ASCII on a terminal that does not read UTF-8.
      {"a\033[2Jb", 20, UTF8, "a\\x1B[2Jb"},
      {"a\nb\x7F", 20, UTF8, "a\\x0Ab\\x7F"},
      {"a\xFF" "b", 20, UTF8, "a\\xFFb"},
      {"a\xE5\x90", 20, UTF8, "a\\xE5\\x90"},
      {"\xC0\xAF", 20, UTF8, "\\xC0\\xAF"},
      {"\xC2\x9B" "1m", 20, UTF8, "\\xC2\\x9B1m"},
      {"\xC3\xA9", 20, BYTES, "\\xC3\\xA9"},
      // An escape is never cut.
      {"a\x01" "bcdefgh", 6, UTF8, "a\xE2\x80\xA6" "efgh"},
      {"ab\x01" "cdefghijk", 14, UTF8, "ab\\x01\xE2\x80\xA6" "efghijk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.columns));
    EXPECT_EQ(builder::fit_middle(c.text, c.columns, c.charset), c.expected);
  }
}

TEST(FitMiddle, EveryWidthKeepsWholeCharactersOfBothEnds) {
  // Wide, narrow, combined and plain characters.
  const std::string name =
      "dir/\xE5\x90\x8D\xE5\x89\x8D\xE3\x81\xAE-e\xCC\x81t\xC3\xA9-\xD0\xBA\xD0\xB0t\xD0\xB0\xD0\xBB\xD0\xBE\xD0\xB3/"
      "\xE3\x83\x87\xE3\x82\xA3-file.txt";
  const std::string shown = builder::fit_middle(name, 1000, UTF8);
  const int full = text_columns(shown);
  ASSERT_GT(full, 0);
  for (int columns = 1; columns <= full; columns++) {
    SCOPED_TRACE(columns);
    std::string fit = builder::fit_middle(name, size_t(columns), UTF8);
    int w = text_columns(fit);
    ASSERT_GE(w, 0) << "not whole characters: " << fit;
    EXPECT_LE(w, columns);
    // Wide characters may leave a column free, never more.
    EXPECT_GE(w, columns - 1);
    if (columns == full) {
      EXPECT_EQ(fit, shown);
      continue;
    }
    size_t dots = fit.find("\xE2\x80\xA6");
    ASSERT_NE(dots, std::string::npos);
    EXPECT_EQ(shown.compare(0, dots, fit, 0, dots), 0) << fit;
    std::string tail = fit.substr(dots + 3);
    EXPECT_EQ(shown.compare(shown.size() - tail.size(), tail.size(), tail), 0) << fit;
  }
}

builder::BuildProgress progress_at(uint64_t releases, bool indexing) {
  return {1234, 5678, 123400000, 456700000, nullptr, uint64_t(indexing ? 0 : 12300000), 45600000, indexing, uint64_t(releases ? 1 : 0),
          releases};
}

TEST(ProgressText, FitsEveryWidthAndLeavesOutInOrder) {
  const std::string name = "dir0/a-rather-long-directory-name-for-the-progress-line/\xE5\x90\x8D\xE5\x89\x8D-file.txt";
  const char* dots = "\xE2\x80\xA6";
  struct Case {
    size_t columns;
    uint64_t releases;
    std::string expected;  // empty: only checked to fit
  } cases[] = {
      {200, 0, "1234/5678 entries, 123.4 MB of 456.7 MB  " + name + " (12.3 MB of 45.6 MB, 7 s)"},
      {80, 0, "1234/5678 entries, 123.4 MB of 456.7 MB  dir0/a-rather" + std::string(dots) +
                  "\xE5\x90\x8D\xE5\x89\x8D-file.txt (26%, 7 s)"},
      {80, 2, "1/2 updates, 1234/5678 entries, 123.4 MB of 456.7 MB  dir0/a" + std::string(dots) + "ile.txt (26%, 7 s)"},
      {60, 0, "1234/5678 entries, 123.4 MB of 456.7 MB  dir0/a-r" + std::string(dots) + "-file.txt"},
      {45, 0, "1234/5678 entries, 123.4 MB of 456.7 MB"},
      {20, 0, "1234/5678 27%"},
      {20, 2, "1/2: 1234/5678 27%"},
      {12, 0, "1234/5678 2"},
      {1, 0, "1"},
      {0, 0, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    std::string text = builder::progress_text(progress_at(c.releases, false), name, 7, c.columns, UTF8);
    EXPECT_EQ(text, c.expected);
    EXPECT_LE(text_columns(text), int(std::max<size_t>(c.columns, 2) - 1));
  }
  for (size_t columns = 1; columns <= 140; columns++)
    for (bool indexing : {false, true})
      for (uint64_t releases : {0, 3}) {
        std::string text = builder::progress_text(progress_at(releases, indexing), name, 12, columns, UTF8);
        int w = text_columns(text);
        EXPECT_GE(w, 1) << text;
        EXPECT_LE(w, int(std::max<size_t>(columns, 2) - 1)) << columns << ": " << text;
      }
}

// Everything readable on the master side of a pty, until nothing comes for
// quietMs, or once a byte until has come, until nothing more comes at once.
std::string drain(int master, int quietMs = 200, int until = -1) {
  std::string out;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, quietMs) <= 0) return out;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
    if (until >= 0 && out.find(char(until)) != std::string::npos) return out + drain(master);
  }
}

TEST(ProgressLine, FollowsAResizeAndWritesAboveItself) {
  int master, slave;
  winsize wide{24, 80, 0, 0}, narrow{24, 20, 0, 0};
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &wide), 0);
  std::string name = "dir/a-rather-long-directory-name-for-the-line/and-a-file.txt";
  builder::BuildProgress p = progress_at(0, false);
  p.current = &name;
  Screen screen(80);
  struct sigaction handler {};
  sigaction(SIGWINCH, nullptr, &handler);
  ASSERT_EQ(handler.sa_handler, SIG_DFL);
  {
    builder::ProgressLine line(slave);
    line.show(p);
    screen.feed(drain(master));
    ASSERT_EQ(screen.lines().size(), 1u);
    EXPECT_EQ(screen.lines()[0].rfind("1234/5678 entries, 123.4 MB of 456.7 MB  dir/", 0), 0u) << screen.lines()[0];
    sigaction(SIGWINCH, nullptr, &handler);
    EXPECT_NE(handler.sa_handler, SIG_DFL) << "the line follows resizes while it is shown";
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &narrow), 0);
    screen.resize(20);
    // The kernel signals a resize only to a terminal's own processes.
    raise(SIGWINCH);
    // The clock draws the line again at its next tick, with no new progress.
    screen.feed(drain(master, 10000, '\r'));
    ASSERT_EQ(screen.drawn.size(), 1u);
    line.print("a line above\n");
    screen.feed(drain(master));
    line.finish();
    sigaction(SIGWINCH, nullptr, &handler);
    EXPECT_EQ(handler.sa_handler, SIG_DFL) << "the handler given back";
  }
  screen.feed(drain(master));
  screen.end();
  close(slave);
  close(master);
  EXPECT_TRUE(screen.unknown.empty()) << screen.unknown[0];
  EXPECT_EQ(screen.lostRows, 0u);
  EXPECT_EQ(screen.wraps, 0u);
  // drawn[0] is the wide line as the narrower window cut it; then the line
  // at the new width, over the printed line and at the end.
  ASSERT_EQ(screen.drawn.size(), 3u);
  for (size_t k = 1; k < screen.drawn.size(); k++) {
    EXPECT_LE(text_columns(screen.drawn[k]), 19) << screen.drawn[k];
    EXPECT_EQ(screen.drawn[k].rfind("1234/5678 27%", 0), 0u) << screen.drawn[k];
  }
  EXPECT_EQ(screen.lines(), std::vector<std::string>{"a line above"});
}

// Old and new trees with many files under long names, some of them not
// ASCII, and one large file whose diff takes a while, under a name longer
// than any line.
void many_and_large(const TempDir& dir) {
  trees::Layout oldTree, newTree;
  for (int i = 0; i < 240; i++) {
    std::string path = "dir" + std::to_string(i % 8) + "/a-rather-long-directory-name-for-the-line-" +
                       std::to_string(i % 5) +
                       (i % 2 ? "/\xE5\x90\x8D\xE5\x89\x8D\xE3\x81\xAE-e\xCC\x81t\xC3\xA9" : "/and-below") + "/file-" +
                       std::to_string(i) + ".txt";
    oldTree[path] = "old " + std::to_string(i) + "\n";
    newTree[path] = "new " + std::to_string(i) + "\n";
  }
  std::string large(6 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : large) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = char(x);
  }
  const std::string largeName =
      "large/a-directory-whose-name-is-longer-than-a-line-of-eighty-columns-by-itself/large-file.bin";
  oldTree[largeName] = large;
  for (size_t k = 0; k < large.size(); k += 65536) large[k] = char(~large[k]);
  newTree[largeName] = large;
  mkdir((dir / "old").c_str(), 0777);
  mkdir((dir / "new").c_str(), 0777);
  trees::write_tree(dir / "old", oldTree);
  trees::write_tree(dir / "new", newTree);
}

TEST(ProgressLine, OneLineOnTheScreenOfTheBuilder) {
  TempDir dir;
  many_and_large(dir);
  struct Case {
    unsigned short columns;
    const char* locale;
  } cases[] = {{80, "C.UTF-8"}, {20, "C.UTF-8"}, {80, "C"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns, " + c.locale);
    spawn::Setup setup{spawn::Stream::File, spawn::Stream::Terminal, {std::string("LC_ALL=") + c.locale}, c.columns};
    harness::RunResult r =
        spawn::run({trees::builder_path(), "-f", dir / "old", dir / "new", "-o", dir / "update"}, dir.path(), setup);
    ASSERT_EQ(r.status, 0) << r.err;
    Screen screen(c.columns);
    screen.feed(r.err);
    screen.end();
    ASSERT_TRUE(screen.unknown.empty()) << screen.unknown[0];
    EXPECT_EQ(screen.lostRows, 0u);
    // The line was drawn over several times, each time within the width
    // and one column short of it.
    EXPECT_GE(screen.drawn.size(), 3u);
    bool shortened = false;
    for (const std::string& line : screen.drawn) {
      int w = text_columns(line);
      EXPECT_TRUE(w >= 1 && w < c.columns) << line;
      shortened |= line.find("\xE2\x80\xA6") != std::string::npos || line.find("...") != std::string::npos;
    }
    EXPECT_TRUE(shortened);
    // At the end, the summary alone, in the rows it wraps into.
    std::vector<std::string> lines = screen.lines();
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("parvane-build: wrote " + dir / "update" + ": ", 0), 0u) << lines[0];
    EXPECT_EQ(screen.wraps, (lines[0].size() - 1) / c.columns);
  }
}

}  // namespace
