// Several releases at once: the checks, the parallel planning and writing,
// and the manifest.
#include "builder/releases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "builder/checks/target.h"
#include "builder/inspect/inspect.h"
#include "builder/io/files.h"
#include "builder/writer/output.h"
#include "builder/io/sha256.h"

namespace builder {

namespace {

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Runs task(0) ... task(count - 1) on at most jobs threads. A task that
// throws (memory runs out) records its error instead of ending the program.
void run_parallel(size_t count, unsigned jobs, const std::function<void(size_t)>& task,
                  std::vector<std::string>* thrown) {
  thrown->assign(count, "");
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    for (size_t k; (k = next.fetch_add(1)) < count;) {
      try {
        task(k);
      } catch (const std::bad_alloc&) {
        (*thrown)[k] = "out of memory";
      } catch (const std::exception& e) {
        (*thrown)[k] = e.what();
      }
    }
  };
  size_t threads = std::min<size_t>(count, jobs ? jobs : 1);
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; t++) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
}

// The progress of all releases as one: the entries and bytes of every
// update added up, handed on one call at a time.
class SharedProgress {
 public:
  SharedProgress(const std::function<void(const BuildProgress&)>& out, size_t releases) : sink(out), state(releases) {}
  void set_totals(size_t k, uint64_t entries, uint64_t bytes) {
    state[k].entriesTotal = entries;
    state[k].bytesTotal = bytes;
  }
  void report(size_t k, const BuildProgress& p) {
    std::lock_guard<std::mutex> lock(m);
    Release& r = state[k];
    r.entriesDone = p.entriesDone;
    r.bytesDone = p.bytesDone;
    if (!p.current) {
      r.done = true;
      if (++done < state.size()) return;
    }
    BuildProgress all{0, 0, 0, 0, p.current, p.fileDone, p.fileTotal, p.indexing, done, state.size()};
    for (const Release& s : state) {
      all.entriesDone += s.entriesDone;
      all.entriesTotal += s.entriesTotal;
      all.bytesDone += s.bytesDone;
      all.bytesTotal += s.bytesTotal;
    }
    sink(all);
  }

 private:
  struct Release {
    uint64_t entriesDone = 0, entriesTotal = 0, bytesDone = 0, bytesTotal = 0;
    bool done = false;
  };
  std::function<void(const BuildProgress&)> sink;
  std::mutex m;
  std::vector<Release> state;
  uint64_t done = 0;
};

// Diagnostics of several releases in release order, each text once.
void merge(const std::vector<Diagnostics>& from, Diagnostics* into) {
  std::set<std::string> errors, warnings;
  for (const Diagnostics& d : from) {
    for (const std::string& e : d.errors)
      if (errors.insert(e).second) into->error(e);
    for (const std::string& w : d.warnings)
      if (warnings.insert(w).second) into->warning(w);
  }
}

bool write_text(const std::string& path, const std::string& text, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool ok = fd >= 0 && write_all(fd, text.data(), text.size());
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  if (!ok) *error = path + ": cannot write: " + std::strerror(errno);
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

std::string release_name(const std::string& dir) {
  std::string base = base_name(without_trailing_slashes(dir));
  if (base == "." || base == ".." || base.empty()) {
    char buf[PATH_MAX];
    if (!realpath(dir.c_str(), buf)) return "";
    base = base_name(buf);
  }
  return base == "/" ? "" : base;
}

std::string release_update_name(const std::string& from, const std::string& to) { return from + "-to-" + to; }

bool build_releases(const BuildOptions& o, const std::vector<std::string>& fromDirs, unsigned jobs,
                    std::vector<ReleaseUpdate>* updates, Diagnostics* diag) {
  updates->clear();
  size_t errorsBefore = diag->errors.size();
  size_t n = fromDirs.size();
  check_settings(o, diag);
  if (n > RELEASES_MAX)
    diag->error(std::to_string(n) + " releases; one run builds at most " + std::to_string(RELEASES_MAX));

  // Names.
  std::string newName = release_name(o.newDir);
  if (newName.empty()) diag->error(o.newDir + ": the new release needs a directory with a name");
  std::map<std::string, std::string> byName;
  for (const std::string& dir : fromDirs) {
    ReleaseUpdate u;
    u.dir = dir;
    u.name = release_name(dir);
    u.file = release_update_name(u.name, newName);
    if (u.name.empty()) diag->error(dir + ": an old release needs a directory with a name");
    else if (auto [it, fresh] = byName.emplace(u.name, dir); !fresh)
      diag->error(it->second + " and " + dir + " have the same name " + u.name + ", so their updates would too");
    updates->push_back(u);
  }

  // The output directory and the files in it.
  const std::string outDir = without_trailing_slashes(o.output);
  std::vector<std::string> trees = fromDirs;
  trees.push_back(o.newDir);
  struct stat st;
  bool dirExists = stat(outDir.c_str(), &st) == 0;
  if (dirExists && !S_ISDIR(st.st_mode)) {
    diag->error(o.output + ": is not a directory");
  } else if (!dirExists) {
    check_output(outDir, false, trees, diag);
  } else {
    for (const ReleaseUpdate& u : *updates) check_output(outDir + "/" + u.file, o.force, trees, diag);
    check_output(outDir + "/" + MANIFEST_NAME, o.force, trees, diag);
  }

  // The trees: the new one once, and none unless all are there.
  bool roots = check_tree_root(o.newDir, diag);
  for (const std::string& dir : fromDirs) roots = check_tree_root(dir, diag) && roots;
  if (!roots) return false;
  Tree newTree;
  std::vector<Tree> oldTrees(n);
  scan_tree(o.newDir, o.skipSpecial, &newTree, diag, o.form, o.oneFileSystem, o.specials, true, &o.exclude);
  for (size_t k = 0; k < n; k++)
    scan_tree(fromDirs[k], o.skipSpecial, &oldTrees[k], diag, o.form, o.oneFileSystem, o.specials,
              attributes_carried(o), &o.exclude);
  if (diag->errors.size() != errorsBefore) return false;

  // One thread budget for the whole run: no more updates planned or written
  // at once than it holds, and each update written with an equal share of
  // it for its index, diff and compression.
  const unsigned threads = o.threads ? o.threads : default_build_threads();
  const unsigned atOnce = unsigned(std::max<size_t>(1, std::min<size_t>({n, jobs ? jobs : 1, threads})));
  const unsigned perUpdate = std::max(1u, threads / atOnce);

  // Every plan and its checks before anything is written.
  std::vector<Plan> plans(n);
  std::vector<Diagnostics> diags(n);
  std::vector<std::string> thrown;
  run_parallel(n, atOnce, [&](size_t k) { prepare_update(o, oldTrees[k], newTree, &plans[k], &diags[k]); }, &thrown);
  for (size_t k = 0; k < n; k++)
    if (!thrown[k].empty()) diags[k].error((*updates)[k].dir + ": " + thrown[k]);
  merge(diags, diag);
  if (diag->errors.size() != errorsBefore) return false;

  // The updates, as part files.
  // Parts and manifest are declared after the directory, so that they go
  // first when the build fails.
  MadeDirectory madeDir;
  if (!dirExists) {
    std::string error;
    if (!madeDir.make(outDir, &error)) {
      diag->error(error);
      return false;
    }
  }
  std::vector<std::unique_ptr<PartFile>> parts(n);
  std::unique_ptr<SharedProgress> shared;
  if (o.progress) {
    shared = std::make_unique<SharedProgress>(o.progress, n);
    for (size_t k = 0; k < n; k++)
      shared->set_totals(k, plans[k].entries.size(), plans[k].newBytes);
  }
  std::mutex logLock;
  std::vector<Diagnostics> writeDiags(n);
  // One byte per update, not std::vector<bool>: the jobs set their flags at
  // the same time, and bits packed in one word would lose each other's.
  std::vector<char> written(n, 0);
  run_parallel(
      n, atOnce,
      [&](size_t k) {
        ReleaseUpdate& u = (*updates)[k];
        BuildOptions mine = o;
        mine.threads = perUpdate;
        mine.progress = nullptr;
        if (shared) mine.progress = [&, k](const BuildProgress& p) { shared->report(k, p); };
        if (o.log)
          mine.log = [&, k](const std::string& line) {
            std::lock_guard<std::mutex> lock(logLock);
            o.log((*updates)[k].file + ": " + line);
          };
        parts[k] = std::make_unique<PartFile>();
        std::string error;
        if (!parts[k]->create(part_prefix(outDir + "/" + u.file), &error)) {
          writeDiags[k].error(error);
          return;
        }
        if (!write_update(mine, newTree, plans[k], parts[k]->path(), &u.result, &writeDiags[k], &oldTrees[k])) return;
        if (!file_sha256(parts[k]->path(), &u.sha256, &error) || !stamp_build_time(o, parts[k]->path(), &error)) {
          writeDiags[k].error(error);
          return;
        }
        written[k] = 1;
      },
      &thrown);
  for (size_t k = 0; k < n; k++)
    if (!thrown[k].empty()) writeDiags[k].error((*updates)[k].file + ": " + thrown[k]);
  merge(writeDiags, diag);
  bool allWritten = diag->errors.size() == errorsBefore;
  for (size_t k = 0; k < n && allWritten; k++) allWritten = written[k] != 0;

  // The set takes its names, the manifest last.
  PartFile manifest;
  std::string error;
  bool ok = allWritten && manifest.create(part_prefix(outDir + "/" + MANIFEST_NAME), &error) &&
            write_text(manifest.path(), manifest_json(newName, engine_target(o.enginePath), *updates), &error) &&
            stamp_build_time(o, manifest.path(), &error);
  for (size_t k = 0; k < n && ok; k++) ok = parts[k]->place(outDir + "/" + (*updates)[k].file, o.force, &error);
  ok = ok && manifest.place(outDir + "/" + MANIFEST_NAME, o.force, &error);
  if (!ok) {
    if (!error.empty()) diag->error(error);
    parts.clear();
    manifest.remove();
    return false;
  }
  madeDir.keep();
  // Placing the files changed the time of a directory the build made.
  if (!dirExists && !stamp_build_time(o, outDir, &error)) diag->error(error);
  return diag->errors.size() == errorsBefore;
}

std::string manifest_json(const std::string& newName, const std::string& target,
                          const std::vector<ReleaseUpdate>& updates) {
  std::string s = "{\n  \"format\": \"parvane-release-manifest\",\n  \"version\": 1,\n";
  s += "  " + json_member("release", newName) + ",\n  \"updates\": [";
  for (size_t k = 0; k < updates.size(); k++) {
    const ReleaseUpdate& u = updates[k];
    s += k ? ",\n" : "\n";
    s += "    {" + json_member("from", u.name) + ", " + json_member("file", u.file) +
         ", \"target\": " + (target.empty() ? std::string("null") : "\"" + target + "\"") +
         ", \"size\": " + std::to_string(u.result.fileSize) + ", \"sha256\": \"" + u.sha256 + "\"}";
  }
  s += updates.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return s;
}

}  // namespace builder
