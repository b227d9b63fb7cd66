// Recognising an apply engine before it is copied into an update: the file
// must be an ELF executable whose note segments hold the engine's mark
// (package/engine_note.h).
#pragma once

#include <string>

namespace builder {

// Why the file at path cannot serve as the engine of an update, or "" when
// it carries the mark of an engine that reads the packages this builder
// writes.
std::string engine_problem(const std::string& path);

}  // namespace builder
