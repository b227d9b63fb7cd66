// The tree comparison and the order of the entries.
#include "builder/plan/plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "builder/io/files.h"
#include "builder/plan/ownership.h"
#include "builder/plan/renames.h"
#include "package/extension.h"
#include "package/large.h"
#include "package/records.h"

namespace builder {

namespace {

std::string join(const std::string& root, const std::string& path) { return root + "/" + path; }

// --- Names that the engine cannot tell apart ----------------------------------

// Children of each directory of a tree, by directory path ("" is the top).
std::map<std::string, std::vector<const TreeNode*>> children_by_dir(const Tree& t) {
  std::map<std::string, std::vector<const TreeNode*>> out;
  for (const TreeNode& n : t.nodes) out[parent_path(n.path)].push_back(&n);
  return out;
}

// NEW may hold names that differ only in case only where both already exist
// in OLD as they are: an engine that compares names without regard to case
// would find the first when it creates the second.
void check_case_clashes(const Tree& oldTree, const Tree& newTree, Diagnostics* diag) {
  for (const CaseCollision& c : case_collisions(oldTree, newTree))
    diag->error(join(newTree.root, c.made) + ": differs from " + join(newTree.root, c.other) +
                " only in case; the engine finds names without regard to case and cannot "
                "create one beside the other");
}

// Where the engine's lookup of a name lands in a tree: each component the
// exact name if it exists, else (unless the form's names are exact) the
// first name in byte order that differs from it only in case. nullptr when
// some component is not found.
const TreeNode* resolve_like_engine(const Tree& t,
                                    const std::map<std::string, std::vector<const TreeNode*>>& kids,
                                    const std::string& path, PackageForm form) {
  if (form == PackageForm::Extended) return t.find(path);
  std::string at;
  const TreeNode* node = nullptr;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string comp = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string exact = at.empty() ? comp : at + "/" + comp;
    node = t.find(exact);
    if (!node) {
      auto it = kids.find(at);
      if (it == kids.end()) return nullptr;
      std::string folded = fold_case(comp);
      for (const TreeNode* k : it->second) {  // in byte order
        if (fold_case(base_name(k->path)) == folded) {
          node = k;
          break;
        }
      }
      if (!node) return nullptr;
    }
    at = node->path;
    if (slash == std::string::npos) return node;
    if (node->kind != NodeKind::Directory) return nullptr;
    start = slash + 1;
  }
}

// --- The order ------------------------------------------------------------------

int rank_of(const PlannedEntry& e) {
  switch (e.type) {
    case ENT_MKDIR: return 0;
    case ENT_UPDATE: return 1;
    // A hard link follows the entries that write its file: the engine
    // links to the file's new version.
    case ENT_ADD:
    case ENT_EXTENSION: return e.extKind == EXT_HARDLINK ? 3 : 2;
    case ENT_DELETE: return 4;
    default: return 5;  // ENT_RMDIR
  }
}

// Updates and adds go by their file name read from the end, then by path:
// files of one kind and one name pattern (app.min.js, app-dev.min.js, ...)
// stand together, and what their entries carry, often alike, compresses
// together within the compressor's 8 KiB window.
std::string key_of(const PlannedEntry& e) {
  if (e.type == ENT_UPDATE || e.type == ENT_ADD) {
    std::string b = base_name(e.newName);
    return std::string(b.rbegin(), b.rend()) + "/" + e.newName;
  }
  return e.type == ENT_DELETE || e.type == ENT_RMDIR ? e.oldName : e.newName;
}

// What an entry needs when it runs, what it makes exist, and what it makes
// vanish. A name can stand for two things in one plan (a file of OLD that
// becomes a directory of NEW), so what is needed says which: the OLD object
// (it must come before that object's removal), the NEW one (after its
// creation), or an intermediate file of the plan (both).
struct Effects {
  std::vector<std::string> needsOld, needsNew, needsStep;
  std::vector<std::string> creates;
  std::string removes;
};

Effects effects_of(const PlannedEntry& e) {
  Effects f;
  switch (e.type) {
    case ENT_UPDATE:
      // The second step of a rename patches what the first one wrote.
      (e.temporary && !e.rename ? f.needsStep : f.needsOld).push_back(e.oldName);
      if (e.newName != e.oldName) f.creates.push_back(e.newName);
      if (!e.backupName.empty()) f.creates.push_back(e.backupName);
      // The first step moves the old version to its backup name and so
      // frees the old name.
      if (e.temporary && e.rename) f.removes = e.oldName;
      break;
    case ENT_ADD:
    case ENT_MKDIR:
    case ENT_EXTENSION: f.creates.push_back(e.newName); break;
    case ENT_DELETE:
    case ENT_RMDIR:
      f.removes = e.oldName;
      if (e.temporary) f.needsStep.push_back(e.oldName);
      break;
  }
  for (const std::string& c : f.creates) {
    std::string parent = parent_path(c);
    if (!parent.empty()) f.needsNew.push_back(parent);
  }
  return f;
}

// Orders the entries; false when they hold a cycle (then *order holds what
// could be ordered, and *stuck the entries left).
bool order_entries(const std::vector<PlannedEntry>& entries, PackageForm form, std::vector<size_t>* order,
                   std::vector<size_t>* stuck) {
  size_t n = entries.size();
  std::vector<Effects> fx(n);
  std::unordered_map<std::string, size_t> creator, remover;
  // Removers by (parent directory, last name as the engine compares it):
  // what must go before a name that the engine would take for it can be
  // created.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> removersByFold;
  std::unordered_map<std::string, std::vector<size_t>> removersByParent;
  for (size_t i = 0; i < n; i++) {
    fx[i] = effects_of(entries[i]);
    for (const std::string& c : fx[i].creates) creator[c] = i;
    if (!fx[i].removes.empty()) {
      const std::string& r = fx[i].removes;
      remover[r] = i;
      // Only names of OLD stand in the way of what is created; the
      // intermediates of the plan are made and removed by the plan itself.
      if (entries[i].type != ENT_UPDATE && entries[i].temporary) continue;
      removersByFold[{parent_path(r), engine_key(base_name(r), form)}].push_back(i);
      removersByParent[parent_path(r)].push_back(i);
    }
  }
  std::vector<std::vector<size_t>> next(n);
  std::vector<size_t> incoming(n, 0);
  auto edge = [&](size_t from, size_t to) {
    if (from == to) return;
    next[from].push_back(to);
    incoming[to]++;
  };
  for (size_t i = 0; i < n; i++) {
    for (const std::string& r : fx[i].needsOld)
      if (auto d = remover.find(r); d != remover.end()) edge(i, d->second);
    for (const std::string& r : fx[i].needsNew)
      if (auto c = creator.find(r); c != creator.end()) edge(c->second, i);
    for (const std::string& r : fx[i].needsStep) {
      if (auto c = creator.find(r); c != creator.end()) edge(c->second, i);
      if (auto d = remover.find(r); d != remover.end()) edge(i, d->second);
    }
    for (const std::string& c : fx[i].creates) {
      auto it = removersByFold.find({parent_path(c), engine_key(base_name(c), form)});
      if (it != removersByFold.end())
        for (size_t r : it->second) edge(r, i);
    }
    if (entries[i].type == ENT_RMDIR) {
      auto it = removersByParent.find(entries[i].oldName);
      if (it != removersByParent.end())
        for (size_t r : it->second) edge(r, i);
    }
  }
  // A hard link comes after the entry that writes its file under its first
  // name: the engine links to the file's new version.
  std::unordered_map<std::string, size_t> writer;
  for (size_t i = 0; i < n; i++)
    if (entries[i].type == ENT_UPDATE || entries[i].type == ENT_ADD || entries[i].separate)
      writer[entries[i].newName] = i;
  for (size_t i = 0; i < n; i++)
    if (entries[i].type == ENT_EXTENSION && entries[i].extKind == EXT_HARDLINK && !entries[i].separate)
      if (auto w = writer.find(entries[i].linkTarget); w != writer.end()) edge(w->second, i);
  auto before = [&](size_t a, size_t b) {
    const PlannedEntry& x = entries[a];
    const PlannedEntry& y = entries[b];
    int rx = rank_of(x), ry = rank_of(y);
    if (rx != ry) return rx < ry;
    if (key_of(x) != key_of(y))
      return x.type == ENT_RMDIR ? key_of(x) > key_of(y) : key_of(x) < key_of(y);
    return a < b;
  };
  std::set<size_t, decltype(before)> ready(before);
  for (size_t i = 0; i < n; i++)
    if (incoming[i] == 0) ready.insert(i);
  order->clear();
  while (!ready.empty()) {
    size_t i = *ready.begin();
    ready.erase(ready.begin());
    order->push_back(i);
    for (size_t j : next[i])
      if (--incoming[j] == 0) ready.insert(j);
  }
  stuck->clear();
  for (size_t i = 0; i < n; i++)
    if (incoming[i] > 0) stuck->push_back(i);
  return stuck->empty();
}

// Names in the top directory for the intermediate steps, clear of every top
// level name of both trees (without regard to case).
class IntermediateNames {
 public:
  IntermediateNames(const Tree& a, const Tree& b) {
    for (const Tree* t : {&a, &b})
      for (const TreeNode& nd : t->nodes)
        if (parent_path(nd.path).empty()) taken.insert(fold_case(nd.path));
  }
  std::string next(const char* stem) {
    for (;;) {
      std::string name = std::string(stem) + "." + std::to_string(counter++);
      if (taken.insert(fold_case(name)).second) return name;
    }
  }

 private:
  std::set<std::string> taken;
  unsigned counter = 0;
};

// Turns the rename at entries[pick] into the steps through an intermediate
// name (see plan.h). The engine, looking for the old name on a second run,
// finds the renamed file under its new name (the names differ only in case),
// so the first step must write the new version: then that run counts it up
// to date. The second step creates the new name from the old version kept
// under the backup name, whose checksum differs from the new one: the engine
// counts a moved file up to date when the old name is gone and the new name
// holds the new version. (Backups deleted at once leave no old version to
// start from: such a rename is added whole instead.)
void route_through_intermediate(std::vector<PlannedEntry>* entries, size_t pick,
                                IntermediateNames* names) {
  PlannedEntry first = (*entries)[pick];
  std::string target = first.newName, source = first.oldName;
  std::string via = names->next("_PVMOVE");
  bool ownBackup = first.backupName.empty();
  first.newName = via;
  if (ownBackup) first.backupName = names->next("_PVKEEP");
  first.temporary = true;  // and still a rename: the step that frees the old name
  PlannedEntry second;
  second.type = ENT_UPDATE;
  second.newName = target;
  second.newFile = first.newFile;
  second.mtime = first.mtime;
  second.mtimeNsec = first.mtimeNsec;
  second.mode = first.mode;
  second.temporary = true;
  // The name that stays gets the owner and attributes; the intermediate
  // goes again.
  second.ownership.swap(first.ownership);
  second.oldName = first.backupName;
  second.oldFile = first.oldFile;
  (*entries)[pick] = first;
  // The first step frees the old name; its deletion is not needed.
  for (size_t k = 0; k < entries->size(); k++) {
    const PlannedEntry& d = (*entries)[k];
    if (d.type == ENT_DELETE && d.oldName == source && !d.temporary) {
      entries->erase(entries->begin() + long(k));
      break;
    }
  }
  entries->push_back(second);
  PlannedEntry cleanup;
  cleanup.type = ENT_DELETE;
  cleanup.temporary = true;
  cleanup.oldName = via;
  entries->push_back(cleanup);
  if (ownBackup) {
    cleanup.oldName = first.backupName;
    entries->push_back(cleanup);
  }
}

// The names of the new tree that share a file (hard links), each mapped to
// the group's first name, which carries the content: the first in byte
// order of the names that the old tree has as files (an update there costs
// least), else the first of all. A name that is the only one of its file in
// the tree is in no group.
std::unordered_map<std::string, std::string> link_groups(const Tree& oldTree, const Tree& newTree) {
  std::map<std::pair<uint64_t, uint64_t>, std::vector<const TreeNode*>> groups;
  for (const TreeNode& n : newTree.nodes)
    if (n.kind == NodeKind::File && n.links > 1) groups[{n.device, n.inode}].push_back(&n);
  std::unordered_map<std::string, std::string> firstOf;
  for (const auto& [id, names] : groups) {
    if (names.size() < 2) continue;
    const TreeNode* first = names[0];  // in byte order, as the tree is
    for (const TreeNode* n : names) {
      const TreeNode* o = oldTree.find(n->path);
      if (o && o->kind == NodeKind::File) {
        first = n;
        break;
      }
    }
    for (const TreeNode* n : names)
      if (n != first) firstOf[n->path] = first->path;
  }
  return firstOf;
}

// A stamp of n's mode and time as the new tree has them; the caller says
// which of the two it sets.
PlannedEntry stamp_of(const TreeNode& n) {
  PlannedEntry e;
  e.type = ENT_EXTENSION;
  e.extKind = EXT_SET_INFO;
  e.newName = n.path;
  e.mode = n.mode;
  e.mtime = n.mtime;
  e.mtimeNsec = n.mtimeNsec;
  return e;
}

// Behind every other entry: the modes and times of the files whose contents
// stay, then those of the directories that need them, deepest first, so a
// directory's time is set once nothing more changes in it and a directory
// without write permission is closed only after it is filled. A directory
// needs them when it is new, when its own mode or time changes, or when an
// entry adds or removes a name in it (which moves its time).
//
// A name the format cannot carry (the engine would read another path) gets
// no stamp: its contents stay, and a warning says its mode and time do too.
//
// In front of them all, the owners and attributes given in place to names
// whose contents stay, before a stamp changes a mode (whose set-ID bits need
// the owner first).
void append_final_attributes(const Tree& oldTree, const Tree& newTree, std::vector<PlannedEntry>* inPlace,
                             std::vector<PlannedEntry>* infoOnly, std::vector<PlannedEntry>* entries,
                             Diagnostics* diag) {
  std::set<std::string> touched;
  for (const PlannedEntry& e : *entries)
    for (const std::string* name : {&e.oldName, &e.newName, &e.backupName})
      if (!name->empty()) touched.insert(parent_path(*name));
  std::vector<const TreeNode*> dirs = {&newTree.top};
  for (const TreeNode& n : newTree.nodes)
    if (n.kind == NodeKind::Directory) dirs.push_back(&n);
  std::vector<PlannedEntry> stamps;
  for (const TreeNode* d : dirs) {
    const TreeNode* o = d->path.empty() ? &oldTree.top : oldTree.find(d->path);
    bool same = o && o->kind == NodeKind::Directory && o->mode == d->mode && o->mtime == d->mtime &&
                o->mtimeNsec == d->mtimeNsec;
    // The top gets its time whenever the update does anything: the
    // engine's lock and journal, made and removed there, move it.
    const bool anything = !entries->empty() || !inPlace->empty() || !infoOnly->empty();
    if (same && !touched.count(d->path) && !(d->path.empty() && anything)) continue;
    PlannedEntry e = stamp_of(*d);
    // An existing directory keeps its mode unless it changes; a new one is
    // made with whatever the user's umask gives, so it gets its own.
    e.setMode = !o || o->kind != NodeKind::Directory || o->mode != d->mode;
    stamps.push_back(e);
  }
  // Byte order puts a directory before everything below it: reversed, every
  // directory comes after its subdirectories, and the top ("") last.
  std::sort(stamps.begin(), stamps.end(),
            [](const PlannedEntry& a, const PlannedEntry& b) { return a.newName > b.newName; });
  for (std::vector<PlannedEntry>* list : {inPlace, infoOnly, &stamps})
    for (PlannedEntry& e : *list) {
      if (std::string problem = name_problem(e.newName, PackageForm::Extended); !e.newName.empty() && !problem.empty()) {
        diag->warning(join(newTree.root, e.newName) + ": " + problem + "; its " +
                      (list == inPlace ? "owner and attributes" : "mode and time") +
                      " are not carried and stay as they are");
        continue;
      }
      entries->push_back(std::move(e));
    }
}

}  // namespace

std::vector<CaseCollision> case_collisions(const Tree& oldTree, const Tree& newTree) {
  std::vector<CaseCollision> out;
  for (const auto& [dir, kids] : children_by_dir(newTree)) {
    std::map<std::string, std::vector<const TreeNode*>> groups;
    for (const TreeNode* k : kids) groups[fold_case(base_name(k->path))].push_back(k);
    for (const auto& [folded, members] : groups) {
      if (members.size() < 2) continue;
      for (const TreeNode* m : members) {
        const TreeNode* o = oldTree.find(m->path);
        if (o && o->kind == m->kind) continue;
        out.push_back({m->path, (members[0] == m ? members[1] : members[0])->path});
      }
    }
  }
  return out;
}

std::string backup_name_for(const std::string& path, const std::string& suffix) {
  std::string base = base_name(path);
  size_t dot = base.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  std::string dir = parent_path(path);
  return (dir.empty() ? "" : dir + "/") + stem + "." + suffix;
}

bool verifiable_first(const Plan& plan) {
  std::set<std::string> made;  // names that earlier entries write
  for (const PlannedEntry& e : plan.entries) {
    if (e.type == ENT_UPDATE && made.count(e.oldName)) return false;
    if (e.type == ENT_UPDATE || e.type == ENT_ADD) made.insert(e.newName);
    if (e.type == ENT_UPDATE && !e.backupName.empty()) made.insert(e.backupName);
  }
  return true;
}

bool file_info_wanted(const PlannedEntry& e) {
  return e.type == ENT_UPDATE || e.type == ENT_ADD || (e.type == ENT_DELETE && !e.oldFile.empty());
}

namespace {

// A changed file of 4 GiB or more: its delta has an EXT_SIZES in front
// (write_update decides it from the same sizes, read again there).
bool sized_update(const PlannedEntry& e) {
  if (e.type != ENT_UPDATE) return false;
  struct stat st;
  for (const std::string& file : {e.oldFile, e.newFile})
    if (stat(file.c_str(), &st) == 0 && uint64_t(st.st_size) > BASE_SIZE_MAX) return true;
  return false;
}

}  // namespace

uint64_t package_entry_count(const Plan& plan, PackageForm form) {
  uint64_t count = plan.entries.size();
  if (form != PackageForm::Extended) return count;
  if (count > 0) count++;  // the package's options
  // A record whose names are longer than its fields hold has an
  // EXT_LONG_NAMES entry in front; so has each extension entry that names it.
  auto longer = [](const std::string& name) { return name.size() > ENGINE_NAME_MAX; };
  for (const PlannedEntry& e : plan.entries) {
    if (longer(e.oldName) || longer(e.newName) || longer(e.backupName)) count++;
    if (file_info_wanted(e)) count += 1 + longer(e.type == ENT_DELETE ? e.oldName : e.newName);
    if (!e.ownership.empty()) count += 1 + longer(e.newName);
    if (sized_update(e)) count += 1 + longer(e.newName);
  }
  return count;
}

std::vector<SourceOffer> source_offers(const Plan& plan, const Tree& newTree) {
  std::unordered_map<std::string, size_t> lastTouch;
  for (size_t k = 0; k < plan.entries.size(); k++)
    for (const std::string* name : {&plan.entries[k].oldName, &plan.entries[k].newName, &plan.entries[k].backupName})
      if (!name->empty()) lastTouch[*name] = k;
  std::vector<SourceOffer> offers;
  for (size_t k = 0; k < plan.entries.size(); k++) {
    const PlannedEntry& p = plan.entries[k];
    if ((p.type != ENT_UPDATE && p.type != ENT_ADD) || p.temporary) continue;
    auto last = lastTouch.find(p.newName);
    const TreeNode* n = newTree.find(p.newName);
    if (last != lastTouch.end() && last->second == k && n) offers.push_back({k, n->size});
  }
  return offers;
}

void rename_to_add(PlannedEntry* e) {
  e->type = ENT_ADD;
  e->oldName.clear();
  e->backupName.clear();
  e->oldFile.clear();
  e->rename = false;
}

bool make_plan(const Tree& oldTree, const Tree& newTree, const PlanOptions& options, Plan* plan,
               Diagnostics* diag) {
  size_t errorsBefore = diag->errors.size();
  plan->entries.clear();
  plan->renames = 0;
  std::vector<PlannedEntry>& entries = plan->entries;
  std::vector<const TreeNode*> deleted, added;
  const bool extended = options.form == PackageForm::Extended;
  OwnershipData owning({extended && options.owners, extended && options.attributes});
  // Attributes that the new tree no longer has, which stay.
  std::vector<std::string> removedAttrs;
  auto compare_attrs = [&](const TreeNode& o, const TreeNode& n, bool rewritten) {
    if (!extended || !options.attributes) return;
    for (std::string& r : removed_attributes(o, n, rewritten)) removedAttrs.push_back(join(newTree.root, r));
  };

  auto backup = [&](const std::string& path) {
    return options.backupSuffix.empty() ? std::string() : backup_name_for(path, options.backupSuffix);
  };
  // Configuration files take no part in renames: each is told from the
  // user's version by its own digests, under its own name.
  auto configuration = [&](const std::string& path) {
    return options.form == PackageForm::Extended && options.config && options.config->covers(path, false);
  };
  // An entry that writes nn: its name, mode, time and owner.
  auto writing = [&](uint8_t type, uint8_t extKind, const TreeNode& nn) {
    PlannedEntry e;
    e.type = type;
    e.extKind = extKind;
    e.newName = nn.path;
    e.mtime = nn.mtime;
    e.mtimeNsec = nn.mtimeNsec;
    e.mode = nn.mode;
    e.ownership = owning.data_of(nn, false);
    return e;
  };
  auto add_file = [&](const TreeNode& nn) {
    PlannedEntry e = writing(ENT_ADD, 0, nn);
    e.newFile = join(newTree.root, nn.path);
    e.config = configuration(nn.path);
    e.sparse = nn.sparse;
    entries.push_back(e);
    if (!e.config) added.push_back(&nn);
  };
  auto make_link = [&](const TreeNode& nn) {
    PlannedEntry e = writing(ENT_EXTENSION, EXT_SYMLINK, nn);
    e.linkTarget = nn.linkTarget;
    entries.push_back(e);
  };
  auto make_special = [&](const TreeNode& nn) {
    PlannedEntry e = writing(ENT_EXTENSION, EXT_SPECIAL, nn);
    e.specialType = nn.specialType;
    e.devMajor = nn.devMajor;
    e.devMinor = nn.devMinor;
    entries.push_back(e);
  };
  auto delete_node = [&](const TreeNode& on) {
    PlannedEntry e;
    e.type = on.kind == NodeKind::Directory ? ENT_RMDIR : ENT_DELETE;
    e.oldName = on.path;
    // A link to delete has no digest: the delete removes what stands there.
    if (on.kind == NodeKind::File) e.oldFile = join(oldTree.root, on.path);
    entries.push_back(e);
    if (on.kind == NodeKind::File && !configuration(on.path)) deleted.push_back(&on);
  };
  auto make_dir = [&](const TreeNode& nn) { entries.push_back(writing(ENT_MKDIR, 0, nn)); };
  // Hard links: the names of a group but its first get a link entry each
  // (below), not a file of their own; the base form carries every name as
  // a file.
  std::unordered_map<std::string, std::string> firstOf = link_groups(oldTree, newTree);
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> namesOf;  // of each file of NEW
  for (const TreeNode& nd : newTree.nodes)
    if (nd.kind == NodeKind::File) namesOf[{nd.device, nd.inode}]++;
  if (options.form == PackageForm::Base && !firstOf.empty()) {
    std::set<std::string> firsts;
    for (const auto& [name, first] : firstOf) firsts.insert(first);
    const std::string others = firsts.size() > 1 ? " and " + std::to_string(firsts.size() - 1) + " other files have" : " has";
    diag->warning(join(newTree.root, *firsts.begin()) + others +
                  " several names (hard links); a --compat update writes each name as a file of its own");
    firstOf.clear();
  }
  std::vector<const TreeNode*> linked;
  auto create = [&](const TreeNode& nn) {
    if (firstOf.count(nn.path)) linked.push_back(&nn);
    else if (nn.kind == NodeKind::File) add_file(nn);
    else if (nn.kind == NodeKind::Link) make_link(nn);
    else if (nn.kind == NodeKind::Special) make_special(nn);
    else make_dir(nn);
  };
  // Names whose contents stay but whose owner or attributes change.
  std::vector<PlannedEntry> inPlace;
  // With --owners, a stamp that gives a set-ID bit has the recorded owner
  // in front even when the trees agree on it: the installation's name may
  // belong to another, and an engine that cannot give the owner then gives
  // no set-ID bit.
  auto own_in_place = [&](const TreeNode& o, const TreeNode& nn) {
    compare_attrs(o, nn, false);
    const bool setIdStamp = extended && options.owners && (nn.mode & (S_ISUID | S_ISGID)) && o.mode != nn.mode;
    if (!owning.differs(o, nn) && !setIdStamp) return;
    PlannedEntry e;
    e.type = ENT_EXTENSION;
    e.extKind = EXT_OWNERSHIP;
    e.newName = nn.path;
    e.extData = owning.data_of(nn, true);
    inPlace.push_back(e);
  };
  auto same_attrs = [](const TreeNode& a, const TreeNode& b) {
    return a.mode == b.mode && a.mtime == b.mtime && a.mtimeNsec == b.mtimeNsec;
  };
  // Files whose contents stay but whose mode or time changes.
  std::vector<PlannedEntry> infoOnly;

  // Both lists are sorted by path: walk them side by side.
  size_t i = 0, j = 0;
  while (i < oldTree.nodes.size() || j < newTree.nodes.size()) {
    const TreeNode* o = i < oldTree.nodes.size() ? &oldTree.nodes[i] : nullptr;
    const TreeNode* nw = j < newTree.nodes.size() ? &newTree.nodes[j] : nullptr;
    if (o && (!nw || o->path < nw->path)) {
      delete_node(*o);
      i++;
      continue;
    }
    if (nw && (!o || nw->path < o->path)) {
      create(*nw);
      j++;
      continue;
    }
    i++;
    j++;
    if (o->kind != nw->kind) {
      delete_node(*o);
      create(*nw);
      continue;
    }
    if (o->kind == NodeKind::Directory) {
      own_in_place(*o, *nw);
      continue;
    }
    if (firstOf.count(nw->path)) {
      // The link replaces the file there.
      linked.push_back(nw);
      continue;
    }
    if (o->kind == NodeKind::Link) {
      if (o->linkTarget != nw->linkTarget || !same_attrs(*o, *nw)) make_link(*nw), compare_attrs(*o, *nw, true);
      else own_in_place(*o, *nw);
      continue;
    }
    if (o->kind == NodeKind::Special) {
      // A node is made anew whenever anything of it but its owner changes:
      // its entry is small, and a new node takes its name in one step.
      if (o->specialType != nw->specialType || o->devMajor != nw->devMajor || o->devMinor != nw->devMinor ||
          !same_attrs(*o, *nw))
        make_special(*nw), compare_attrs(*o, *nw, true);
      else own_in_place(*o, *nw);
      continue;
    }
    std::string oldPath = join(oldTree.root, o->path), newPath = join(newTree.root, nw->path);
    if (o->size == nw->size) {
      std::string error;
      if (same_contents(oldPath, newPath, &error)) {
        own_in_place(*o, *nw);
        if (options.form == PackageForm::Extended && !same_attrs(*o, *nw)) {
          PlannedEntry e = stamp_of(*nw);
          e.setMode = o->mode != nw->mode;
          e.setTime = o->mtime != nw->mtime || o->mtimeNsec != nw->mtimeNsec;
          infoOnly.push_back(e);
        }
        continue;
      }
      if (!error.empty()) {
        diag->error(error);
        continue;
      }
    }
    if (configuration(o->path)) {
      add_file(*nw);
      entries.back().oldFile = oldPath;
      continue;
    }
    PlannedEntry e;
    e.type = ENT_UPDATE;
    e.oldName = e.newName = o->path;
    e.backupName = backup(o->path);
    e.oldFile = oldPath;
    e.newFile = newPath;
    e.mtime = nw->mtime;
    e.mtimeNsec = nw->mtimeNsec;
    e.mode = nw->mode;
    e.ownership = owning.data_of(*nw, false);
    compare_attrs(*o, *nw, true);
    e.sparse = nw->sparse;
    entries.push_back(e);
  }

  // Renames: an added file whose content matches (exactly or closely) a
  // deleted one becomes an update from the deleted name; its deletion stays.
  if (options.detectRenames && !deleted.empty() && !added.empty()) {
    std::unordered_map<std::string, size_t> addOf;
    for (size_t k = 0; k < entries.size(); k++)
      if (entries[k].type == ENT_ADD) addOf[entries[k].newName] = k;
    for (const RenamePair& p : find_renames(oldTree, deleted, newTree, added, diag)) {
      PlannedEntry& e = entries[addOf.at(p.newPath)];
      e.type = ENT_UPDATE;
      e.oldName = p.oldPath;
      e.backupName = backup(p.oldPath);
      e.oldFile = join(oldTree.root, p.oldPath);
      e.rename = true;
      plan->renames++;
    }
  }

  // A name of a group needs its link unless the installation has it as a
  // name of its group's file already: the old tree's name and first name
  // were one file, and no entry writes that file anew (which would leave
  // the name with the old version).
  if (!linked.empty()) {
    std::set<std::string> written;
    for (const PlannedEntry& e : entries)
      if (e.type == ENT_UPDATE || e.type == ENT_ADD) written.insert(e.newName);
    for (const TreeNode* n : linked) {
      const std::string& first = firstOf.at(n->path);
      const TreeNode* o = oldTree.find(n->path);
      const TreeNode* of = oldTree.find(first);
      if (o && of && o->kind == NodeKind::File && of->kind == NodeKind::File && o->device == of->device &&
          o->inode == of->inode && !written.count(first))
        continue;
      PlannedEntry e;
      e.type = ENT_EXTENSION;
      e.extKind = EXT_HARDLINK;
      e.newName = n->path;
      e.linkTarget = first;
      e.linkNames = namesOf[{n->device, n->inode}];
      if (o && o->kind == NodeKind::File) e.oldFile = join(oldTree.root, n->path);
      e.newFile = join(newTree.root, first);
      entries.push_back(e);
    }
  }

  // Names that no entry touches keep their file, and with it the names the
  // old tree gave that file. Where two such names of one old file are not
  // one file in the new tree (a group split), each group but the first
  // gets a file of its own: its first name a copy (HARDLINK_SEPARATE), its
  // other names links to that.
  if (options.form == PackageForm::Extended) {
    std::set<std::string> touched;
    for (const PlannedEntry& e : entries)
      for (const std::string* name : {&e.oldName, &e.newName, &e.backupName})
        if (!name->empty()) touched.insert(*name);
    // Old file -> new file -> the untouched names, in byte order.
    std::map<std::pair<uint64_t, uint64_t>, std::map<std::pair<uint64_t, uint64_t>, std::vector<std::string>>> kept;
    for (const TreeNode& o : oldTree.nodes) {
      if (o.kind != NodeKind::File || o.links < 2 || touched.count(o.path)) continue;
      const TreeNode* n = newTree.find(o.path);
      if (n && n->kind == NodeKind::File) kept[{o.device, o.inode}][{n->device, n->inode}].push_back(o.path);
    }
    for (const auto& [oldFile, byNew] : kept) {
      if (byNew.size() < 2) continue;
      std::vector<const std::pair<const std::pair<uint64_t, uint64_t>, std::vector<std::string>>*> groups;
      for (const auto& entry : byNew) groups.push_back(&entry);
      std::sort(groups.begin(), groups.end(), [](auto* a, auto* b) { return a->second.front() < b->second.front(); });
      for (size_t g = 1; g < groups.size(); g++) {
        const auto& [newFile, names] = *groups[g];
        for (const std::string& name : names) {
          PlannedEntry e;
          e.type = ENT_EXTENSION;
          e.extKind = EXT_HARDLINK;
          e.newName = name;
          e.linkTarget = names.front();
          e.newFile = join(newTree.root, names.front());
          e.separate = name == names.front();
          e.linkNames = namesOf[newFile];
          entries.push_back(e);
        }
      }
    }
  }

  // What the format cannot carry, or the engine could not do.
  for (const PlannedEntry& e : entries) {
    for (const std::string* name : {&e.oldName, &e.newName, &e.backupName}) {
      if (name->empty()) continue;
      std::string problem = name_problem(*name, options.form);
      if (problem.empty()) continue;
      const Tree& t = name == &e.newName ? newTree : oldTree;
      diag->error(join(t.root, *name) + (name == &e.backupName ? " (backup name)" : "") + ": " +
                  problem);
    }
  }
  // A package of the extended form has exact names: such names are two,
  // and the builder warns about them with the names other systems refuse.
  if (options.form == PackageForm::Base) check_case_clashes(oldTree, newTree, diag);
  if (!options.backupSuffix.empty()) {
    // A backup must not take the place of a file of either tree, nor of
    // another backup.
    std::map<std::string, const PlannedEntry*> backups;
    std::set<std::string> treeNames;
    for (const Tree* t : {&oldTree, &newTree})
      for (const TreeNode& nd : t->nodes) treeNames.insert(engine_key(nd.path, options.form));
    for (const PlannedEntry& e : entries) {
      if (e.backupName.empty()) continue;
      std::string folded = engine_key(e.backupName, options.form);
      if (treeNames.count(folded)) {
        diag->error(join(oldTree.root, e.oldName) + ": its backup name " + e.backupName +
                    " is a name of the trees; choose another --backup-suffix");
      } else if (auto [it, fresh] = backups.emplace(folded, &e); !fresh) {
        diag->error(join(oldTree.root, e.oldName) + " and " + join(oldTree.root, it->second->oldName) +
                    " would have the same backup name " + e.backupName +
                    "; choose another --backup-suffix");
      }
    }
  }
  if (entries.size() > 0xFFFF) {
    diag->error("the trees differ in " + std::to_string(entries.size()) +
                " places; a package holds at most 65535 entries");
  }
  if (diag->errors.size() != errorsBefore) return false;

  // The order. A cycle runs through a rename whose names the engine cannot
  // tell apart: that rename goes through an intermediate name.
  IntermediateNames intermediates(oldTree, newTree);
  auto newKids = children_by_dir(newTree);
  std::vector<size_t> order, stuck;
  while (!order_entries(entries, options.form, &order, &stuck)) {
    size_t pick = SIZE_MAX;
    for (size_t k : stuck) {
      const PlannedEntry& e = entries[k];
      if (e.type == ENT_UPDATE && e.rename && !e.temporary &&
          (pick == SIZE_MAX || e.newName < entries[pick].newName))
        pick = k;
    }
    if (pick == SIZE_MAX) {
      std::string names;
      for (size_t k : stuck) names += " " + entries[k].oldName + ">" + entries[k].newName;
      diag->error("the entries cannot be put in an order that works:" + names);
      return false;
    }
    // The intermediate steps pay off when a second run of the update finds
    // them done: when the engine, looking for the old name in the finished
    // tree, lands on the renamed file (the names differ only in case), and
    // the backup that the second step starts from is kept. Otherwise (a
    // file that becomes a directory of the same name and moves into it,
    // say) the file is added whole.
    const TreeNode* seen = resolve_like_engine(newTree, newKids, entries[pick].oldName, options.form);
    if (!options.deleteBackup && seen && seen->path == entries[pick].newName) {
      route_through_intermediate(&entries, pick, &intermediates);
    } else {
      rename_to_add(&entries[pick]);
      plan->renames--;
    }
  }
  std::vector<PlannedEntry> ordered;
  ordered.reserve(entries.size());
  for (size_t k : order) ordered.push_back(entries[k]);
  entries.swap(ordered);
  if (entries.size() > 0xFFFF) {
    diag->error("the update needs " + std::to_string(entries.size()) +
                " entries; a package holds at most 65535");
    return false;
  }

  // A second run of the update must not cost a file: a deletion that the
  // engine, which finds names without regard to case, would take for a name
  // that stays in NEW. In the extended form the delete's file info carries
  // that file's digest too, and the engine leaves it, unless it holds the
  // very bytes of the deleted version.
  std::set<std::string> written;
  for (const PlannedEntry& e : entries)
    if (e.type == ENT_ADD) written.insert(e.newName);
  for (PlannedEntry& e : entries) {
    if (e.temporary || (e.type != ENT_DELETE && e.type != ENT_RMDIR)) continue;
    const TreeNode* hit = resolve_like_engine(newTree, newKids, e.oldName, options.form);
    if (!hit) continue;
    // A link that the package puts in the file's place replaces whatever
    // stands there: the delete before it has no version to tell (a second
    // run finds the link and removes it, and the link entry makes it again).
    if (e.type == ENT_DELETE && hit->kind == NodeKind::Link) e.oldFile.clear();
    if (hit->path == e.oldName) continue;
    if (e.type == ENT_DELETE && hit->kind == NodeKind::File && !e.oldFile.empty())
      e.newFile = join(newTree.root, hit->path);
    if (written.count(hit->path)) continue;
    if (hit->kind == NodeKind::Directory && e.type == ENT_DELETE) continue;
    if (hit->kind != NodeKind::Directory && e.type == ENT_RMDIR) continue;
    std::string error;
    if (options.form == PackageForm::Extended && !e.newFile.empty() && !same_contents(e.oldFile, e.newFile, &error))
      continue;
    diag->warning(join(oldTree.root, e.oldName) + " differs from " + join(newTree.root, hit->path) +
                  " only in case: running this update a second time would delete " +
                  (hit->kind == NodeKind::Directory ? "that directory if it is empty" : "that file"));
  }
  if (options.form == PackageForm::Extended)
    append_final_attributes(oldTree, newTree, &inPlace, &infoOnly, &entries, diag);
  std::vector<std::string> leftOut;
  for (const std::string& l : owning.leftOut) leftOut.push_back(join(newTree.root, l));
  diag_summary(diag, leftOut, "attributes are left out: one name carries at most 256 of them in 73,728 bytes");
  diag_summary(diag, removedAttrs,
               "attributes that the new tree no longer has stay on the installation's names (an update "
               "sets attributes, it removes none)");
  return true;
}

}  // namespace builder
