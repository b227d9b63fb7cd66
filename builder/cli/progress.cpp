// The builder's progress line (progress.h).
#include "builder/cli/progress.h"

#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace builder {

namespace {

// Without a width from the terminal (a pty nobody sized, a file with
// --progress), the width of the classic terminal.
constexpr size_t DEFAULT_COLUMNS = 80;
// A name shortened to fewer columns than this tells nothing; the line
// leaves it out instead.
constexpr size_t MIN_NAME_COLUMNS = 8;
// Below this the name is worth more than the long form of the file's
// progress beside it.
constexpr size_t ROOMY_NAME_COLUMNS = 24;

const char* const ELLIPSIS_UTF8 = "\xE2\x80\xA6";  // U+2026, one column
const char* const ELLIPSIS_BYTES = "...";

// Set by the SIGWINCH handler, taken by the next drawing.
std::atomic<bool> resized{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set in a signal handler");
struct sigaction previousWinch;

extern "C" void on_winch(int) { resized.store(true, std::memory_order_relaxed); }

size_t terminal_columns(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return DEFAULT_COLUMNS;
}

// The widths of characters come from the C library's Unicode tables, those
// of C.UTF-8 whatever the user's locale, so that a name takes the same
// columns in every locale that reads UTF-8. Without that locale every
// character beyond ASCII counts as wide: the line may end shorter than it
// could, but it never wraps.
class Widths {
 public:
  Widths() : utf8(newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr))) {}
  ~Widths() {
    if (utf8) freelocale(utf8);
  }
  // -1: no character to show; else its columns (0 for a combining mark).
  int of(char32_t c) const {
    if (!utf8) return 2;
    locale_t before = uselocale(utf8);
    int w = wcwidth(wchar_t(c));
    uselocale(before);
    // What the tables do not know (a character newer than them) may be
    // wide on the terminal.
    return w < 0 ? 2 : w;
  }

 private:
  locale_t utf8;
};

const Widths& widths() {
  static const Widths w;
  return w;
}

// The UTF-8 sequence at s[i], strictly: no overlong form, no surrogate,
// nothing above U+10FFFF. Returns its length, 0 when there is none.
size_t utf8_sequence(std::string_view s, size_t i, char32_t* c) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t v, min;
  if (b < 0x80) {
    *c = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2, v = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, v = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, v = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    v = v << 6 | (t & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *c = v;
  return n;
}

void append_escaped(std::vector<Glyph>* out, std::string_view bytes) {
  for (unsigned char b : bytes) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", b);
    out->push_back({buf, 4});
  }
}


}  // namespace

std::string human_bytes(uint64_t n) {
  char buf[32];
  if (n < 10000) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  else if (n < 10000000) std::snprintf(buf, sizeof buf, "%.1f KB", double(n) / 1e3);
  else std::snprintf(buf, sizeof buf, "%.1f MB", double(n) / 1e6);
  return buf;
}

TerminalCharset terminal_charset() {
  locale_t user = newlocale(LC_CTYPE_MASK, "", locale_t(nullptr));
  if (!user) return TerminalCharset::Bytes;
  const char* codeset = nl_langinfo_l(CODESET, user);
  bool utf8 = codeset && std::strcmp(codeset, "UTF-8") == 0;
  freelocale(user);
  return utf8 ? TerminalCharset::Utf8 : TerminalCharset::Bytes;
}

std::vector<Glyph> terminal_glyphs(std::string_view text, TerminalCharset charset) {
  std::vector<Glyph> out;
  bool afterEscape = false;  // the last glyph is a \xHH
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t n = charset == TerminalCharset::Utf8 ? utf8_sequence(text, i, &c) : 1;
    if (charset == TerminalCharset::Bytes) c = static_cast<unsigned char>(text[i]);
    bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    if (n == 0 || control || (charset == TerminalCharset::Bytes && c >= 0x80)) {
      append_escaped(&out, text.substr(i, n ? n : 1));
      i += n ? n : 1;
      afterEscape = true;
      continue;
    }
    int w = c < 0x80 ? 1 : widths().of(c);
    // A combining mark stays with the character it marks, so that
    // shortening never separates them.
    if (w == 0 && !out.empty() && !afterEscape) out.back().bytes.append(text.substr(i, n));
    else out.push_back({std::string(text.substr(i, n)), unsigned(w)});
    i += n;
    afterEscape = false;
  }
  return out;
}

size_t glyph_columns(const std::vector<Glyph>& glyphs) {
  size_t n = 0;
  for (const Glyph& g : glyphs) n += g.columns;
  return n;
}

std::string fit_middle(std::string_view text, size_t columns, TerminalCharset charset) {
  std::vector<Glyph> g = terminal_glyphs(text, charset);
  std::string out;
  if (glyph_columns(g) <= columns) {
    for (const Glyph& x : g) out += x.bytes;
    return out;
  }
  const bool utf8 = charset == TerminalCharset::Utf8;
  const size_t ellipsis = utf8 ? 1 : 3;
  if (columns < ellipsis) return out;
  // The end of a name (the file's own name) says more than its beginning:
  // it gets the larger half.
  size_t room = columns - ellipsis, headRoom = room / 2;
  size_t head = 0, headColumns = 0;
  while (head < g.size() && headColumns + g[head].columns <= headRoom) headColumns += g[head++].columns;
  size_t tail = g.size(), tailColumns = 0;
  while (tail > head && tailColumns + g[tail - 1].columns <= room - headColumns) tailColumns += g[--tail].columns;
  for (size_t k = 0; k < head; k++) out += g[k].bytes;
  out += utf8 ? ELLIPSIS_UTF8 : ELLIPSIS_BYTES;
  for (size_t k = tail; k < g.size(); k++) out += g[k].bytes;
  return out;
}

std::string progress_text(const BuildProgress& p, const std::string& name, long long seconds, size_t columns,
                          TerminalCharset charset) {
  const size_t room = columns > 1 ? columns - 1 : 1;
  // Everything but the name is ASCII: its bytes are its columns.
  std::string releases, releasesShort;
  if (p.releasesTotal) {
    std::string r = std::to_string(p.releasesDone) + "/" + std::to_string(p.releasesTotal);
    releases = r + " updates, ";
    releasesShort = r + ": ";
  }
  std::string entries = std::to_string(p.entriesDone) + "/" + std::to_string(p.entriesTotal);
  std::string counts = releases + entries + " entries, " + human_bytes(p.bytesDone) + " of " + human_bytes(p.bytesTotal);
  uint64_t percent = p.bytesTotal ? p.bytesDone * 100 / p.bytesTotal
                                  : (p.entriesTotal ? p.entriesDone * 100 / p.entriesTotal : 0);
  std::string shortCounts = releasesShort + entries + " " + std::to_string(percent) + "%";
  std::string within, withinShort;
  if (p.indexing) {
    within = "indexing the old version";
    withinShort = "indexing";
  } else if (p.fileTotal) {
    within = human_bytes(p.fileDone) + " of " + human_bytes(p.fileTotal);
    withinShort = std::to_string(p.fileDone * 100 / p.fileTotal) + "%";
  }
  if (seconds >= 2) {
    std::string s = std::to_string(seconds) + " s";
    within += (within.empty() ? "" : ", ") + s;
    withinShort += (withinShort.empty() ? "" : ", ") + s;
  }
  if (!within.empty()) within = " (" + within + ")";
  if (!withinShort.empty()) withinShort = " (" + withinShort + ")";

  // What does not fit goes in this order: the file's progress gets its
  // short form, the name is shortened, the file's progress goes, then the
  // name, then the counts get their short form; the last resort is the
  // beginning of that.
  const std::string gap = "  ";
  const size_t nameColumns = glyph_columns(terminal_glyphs(name, charset));
  auto with_name = [&](const std::string& before, const std::string& after, size_t minColumns, std::string* line) {
    size_t fixed = before.size() + gap.size() + after.size();
    if (name.empty() || fixed + std::min(nameColumns, minColumns) > room) return false;
    *line = before + gap + fit_middle(name, room - fixed, charset) + after;
    return true;
  };
  std::string line;
  if (with_name(counts, within, ROOMY_NAME_COLUMNS, &line) || with_name(counts, withinShort, MIN_NAME_COLUMNS, &line) ||
      with_name(counts, "", MIN_NAME_COLUMNS, &line))
    return line;
  if (counts.size() + within.size() <= room) return counts + within;
  if (counts.size() + withinShort.size() <= room) return counts + withinShort;
  if (counts.size() <= room) return counts;
  if (with_name(shortCounts, "", MIN_NAME_COLUMNS, &line)) return line;
  return shortCounts.substr(0, room);
}

ProgressLine::ProgressLine(int out) : fd(out), charset(terminal_charset()) {}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::show(const BuildProgress& p) {
  std::unique_lock<std::mutex> lock(m);
  if (p.current == nullptr) {
    lock.unlock();
    finish();
    return;
  }
  if (stopping) return;
  auto now = std::chrono::steady_clock::now();
  if (*p.current != name) {
    name = *p.current;
    fileStart = now;
  }
  last = p;
  last.current = &name;
  if (!handling && isatty(fd)) {
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    // The builder's reads and waits go on through a resize.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &previousWinch);
    handling = true;
  }
  if (columns == 0) columns = terminal_columns(fd);
  if (!clock.joinable()) clock = std::thread([this] { tick(); });
  if (!shown || now - drawnAt >= std::chrono::milliseconds(100)) draw(now);
}

void ProgressLine::print(const std::string& text) {
  std::lock_guard<std::mutex> lock(m);
  put(shown ? "\r\033[K" + text + drawn + "\033[K" : text);
}

void ProgressLine::finish() {
  {
    std::lock_guard<std::mutex> lock(m);
    stopping = true;
    if (shown) put("\r\033[K");
    shown = false;
    if (handling) sigaction(SIGWINCH, &previousWinch, nullptr);
    handling = false;
  }
  wake.notify_all();
  if (clock.joinable()) clock.join();
}

void ProgressLine::tick() {
  std::unique_lock<std::mutex> lock(m);
  while (!stopping) {
    wake.wait_for(lock, std::chrono::milliseconds(250));
    auto now = std::chrono::steady_clock::now();
    if (!stopping && shown && (now - drawnAt >= std::chrono::seconds(1) || resized.load(std::memory_order_relaxed)))
      draw(now);
  }
}

void ProgressLine::draw(std::chrono::steady_clock::time_point now) {
  if (resized.exchange(false, std::memory_order_relaxed)) columns = terminal_columns(fd);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - fileStart).count();
  std::string text = progress_text(last, name, seconds, columns, charset);
  // The text goes first and the erase after it, so that the line never
  // flickers; an unchanged line is not sent again.
  if (!shown || text != drawn) put("\r" + text + "\033[K");
  drawn = text;
  drawnAt = now;
  shown = true;
}

void ProgressLine::put(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error gone: the build goes on without its line
    done += size_t(n);
  }
}

}  // namespace builder
