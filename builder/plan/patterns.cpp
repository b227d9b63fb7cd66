// Path patterns with rsync's rules (builder/plan/patterns.h).
#include "builder/plan/patterns.h"

#include <cctype>
#include <cstring>
#include <fstream>

namespace builder {

namespace {

// A POSIX class name inside a set ("alpha" of "[:alpha:]"): whether c is in
// it; false for a name that is no class.
bool in_class(const std::string& name, unsigned char c) {
  if (name == "alpha") return std::isalpha(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "alnum") return std::isalnum(c);
  if (name == "upper") return std::isupper(c);
  if (name == "lower") return std::islower(c);
  if (name == "space") return std::isspace(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "punct") return std::ispunct(c);
  if (name == "xdigit") return std::isxdigit(c);
  if (name == "print") return std::isprint(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "cntrl") return std::iscntrl(c);
  return false;
}

// A set at p (just behind its '['), tried on c: *end is set behind its ']'.
// false with *end nullptr when the set has no closing ']' (then the '['
// is an ordinary character).
bool set_match(const char* p, unsigned char c, const char** end) {
  bool negate = *p == '!' || *p == '^';
  if (negate) p++;
  bool hit = false;
  const char* start = p;
  while (*p && (*p != ']' || p == start)) {
    if (p[0] == '[' && p[1] == ':') {
      const char* close = std::strstr(p + 2, ":]");
      if (close) {
        hit = hit || in_class(std::string(p + 2, close), c);
        p = close + 2;
        continue;
      }
    }
    unsigned char lo = (unsigned char)(*p == '\\' && p[1] ? *++p : *p);
    p++;
    unsigned char hi = lo;
    if (p[0] == '-' && p[1] && p[1] != ']') {
      hi = (unsigned char)(p[1] == '\\' && p[2] ? p[2] : p[1]);
      p += p[1] == '\\' && p[2] ? 3 : 2;
    }
    if (c >= lo && c <= hi) hit = true;
  }
  if (*p != ']') {
    *end = nullptr;
    return false;
  }
  *end = p + 1;
  return hit != negate && c != '/';
}

}  // namespace

bool glob_match(const char* p, const char* t) {
  for (;;) {
    switch (*p) {
      case '\0': return *t == '\0';
      case '*': {
        bool crosses = p[1] == '*';
        while (*p == '*') p++;
        // The rest of the pattern tried at every place the star may end.
        for (;; t++) {
          if (glob_match(p, t)) return true;
          if (*t == '\0' || (*t == '/' && !crosses)) return false;
        }
      }
      case '?':
        if (*t == '\0' || *t == '/') return false;
        p++;
        t++;
        continue;
      case '[': {
        const char* end;
        if (*t == '\0') return false;
        bool hit = set_match(p + 1, (unsigned char)*t, &end);
        if (end == nullptr) {  // no closing ']': a literal '['
          if (*t != '[') return false;
          p++;
          t++;
          continue;
        }
        if (!hit) return false;
        p = end;
        t++;
        continue;
      }
      case '\\':
        if (p[1]) p++;
        [[fallthrough]];
      default:
        if (*p != *t) return false;
        p++;
        t++;
        continue;
    }
  }
}

bool PathPatterns::add(const std::string& text, std::string* error) {
  PathPattern p;
  p.text = text;
  std::string body = text;
  if (!body.empty() && body[0] == '/') {
    p.anchored = true;
    body.erase(0, 1);
  }
  if (body.size() >= 4 && body.compare(body.size() - 4, 4, "/***") == 0) {
    p.andBelow = true;
    body.resize(body.size() - 4);
  } else if (!body.empty() && body.back() == '/') {
    p.directoryOnly = true;
    body.pop_back();
  }
  if (body.empty()) {
    *error = "the pattern \"" + text + "\" names no file";
    return false;
  }
  // The package records each pattern in a length byte; no name it carries
  // is half as long.
  if (text.size() > 255 || text.find('\0') != std::string::npos) {
    *error = "the pattern \"" + text.substr(0, 40) + "...\" is longer than 255 bytes";
    return false;
  }
  p.body = body;
  patterns.push_back(p);
  return true;
}

bool PathPatterns::add_from_file(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  std::string line;
  for (unsigned number = 1; std::getline(in, line); number++) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (!add(line, error)) {
      *error = path + ", line " + std::to_string(number) + ": " + *error;
      return false;
    }
  }
  if (in.bad()) {
    *error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool PathPatterns::matches(const std::string& path, bool directory) const {
  for (const PathPattern& p : patterns) {
    if (p.directoryOnly && !directory) continue;
    // "dir/***" is "dir" itself (a directory) and "dir/**".
    auto whole = [&](const char* t) {
      if (!p.andBelow) return glob_match(p.body.c_str(), t);
      return (directory && glob_match(p.body.c_str(), t)) || glob_match((p.body + "/**").c_str(), t);
    };
    if (p.anchored) {
      if (whole(path.c_str())) return true;
      continue;
    }
    // Unanchored: the last components, from any component's start.
    for (size_t at = 0;;) {
      if (whole(path.c_str() + at)) return true;
      size_t slash = path.find('/', at);
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
  }
  return false;
}

bool PathPatterns::covers(const std::string& path, bool directory) const {
  if (patterns.empty()) return false;
  if (matches(path, directory)) return true;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (matches(path.substr(0, slash), true)) return true;
  return false;
}

}  // namespace builder
