// The targets an update is built for: the system and machine its engine
// runs on, named as --target takes them (linux-x86_64, linux-arm64,
// linux-armhf, linux-i386), and how an engine's ELF header tells which it is
// built for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace builder {

// Every target the builder knows, the builder's own platform first.
const std::vector<std::string>& target_names();

// The target of the machine and system the builder itself runs on.
const std::string& native_target();

// The target of an ELF executable with these header fields: its class
// (32 or 64 bits), byte order, e_machine and e_flags; "" when it is none we
// know (an ARM program for the soft-float ABI among them).
std::string elf_target(unsigned bits, bool littleEndian, uint16_t machine, uint32_t flags);

// The target of the engine at path, or "" when it has none we know or is no
// readable ELF file (engine_problem says why).
std::string engine_target(const std::string& path);

// The engine's file name for a target in a build folder and an installation:
// parvane-engine for the builder's own platform, parvane-engine-TARGET for
// the others.
std::string engine_file_name(const std::string& target);

}  // namespace builder
