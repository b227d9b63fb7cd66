// Test support for whole trees: writing a tree from a description, copying
// one with its time stamps, reading back contents and modification times,
// and running a program with arguments.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace trees {

// A tree by relative path ('/'): a file's content, or a directory when the
// path ends in '/'.
using Layout = std::map<std::string, std::string>;

// Writes layout below root (which must exist), every file with modification
// time mtime.
void write_tree(const std::string& root, const Layout& layout, int64_t mtime = 1700000000);
// Copies the tree below src into dst (created), keeping modification times.
void copy_tree(const std::string& src, const std::string& dst);
// The modification time of every regular file below root.
std::map<std::string, int64_t> file_times(const std::string& root);
// Sets a file's modification time.
void set_mtime(const std::string& path, int64_t mtime);

using harness::run_command;
// The built parvane-build.
std::string builder_path();

}  // namespace trees
