// Finding renamed files: a file only in NEW whose content matches a file
// only in OLD, exactly or closely, is patched from it instead of being added
// whole.
#pragma once

#include <string>
#include <vector>

#include "builder/plan/tree.h"

namespace builder {

struct RenamePair {
  std::string oldPath;
  std::string newPath;
};

// Pairs deleted (OLD) with added (NEW) files, each file in one pair at most.
// Read errors go to diag.
std::vector<RenamePair> find_renames(const Tree& oldTree, const std::vector<const TreeNode*>& deleted,
                                     const Tree& newTree, const std::vector<const TreeNode*>& added,
                                     Diagnostics* diag);

}  // namespace builder
