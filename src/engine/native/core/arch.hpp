// The architecture registry: architecture names (the GGUF key general.architecture) mapped
// to their operations tables, compared by exact, case-sensitive equality in a fixed order.
//
// Every known architecture is listed from the start with a table that has only its name, so
// a file of a family this build lacks is recognised and refused with "not implemented" (no
// load slot) rather than "unsupported architecture". A family replaces its entry by calling
// register_arch with its own table once, before its first load, for example from a
// TRANSCRIBE_REGISTER_ARCH registrar in the family's library (link it whole-archive) or from
// an explicit registration function the program calls at start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/native/core/model.hpp"

namespace transcribe {

// The registered names, in lookup order.
const std::vector<std::string>& known_architectures();

// Installs `ops` under ops->name: replaces the entry of that name, or appends a new name at
// the end (used by tests for family-less test architectures). The table must outlive every
// model loaded through it. Returns false for a null table or name.
bool register_arch(const transcribe_arch_ops* ops);

// Puts back the name-only table of a known architecture, or removes a name that register_arch
// appended. For tests that install a stand-in family.
void unregister_arch(std::string_view name);

// The table registered under `name`, or null.
const transcribe_arch_ops* find_arch(std::string_view name);

// Hand-off for files that begin with the legacy whisper magic; the whisper family installs
// its loader here. Without one, the file is still validated (its read statuses are returned)
// and a valid file gives "not implemented".
using LegacyWhisperLoader = transcribe_status (*)(const char* path,
                                                  const transcribe_model_load_params* params,
                                                  transcribe_model** out);
void set_legacy_whisper_loader(LegacyWhisperLoader loader);
LegacyWhisperLoader legacy_whisper_loader();

struct ArchRegistrar {
  explicit ArchRegistrar(const transcribe_arch_ops* ops) { register_arch(ops); }
};

}  // namespace transcribe

#define TRANSCRIBE_REGISTER_ARCH(ops_table) \
  static const ::transcribe::ArchRegistrar transcribe_arch_registrar_##ops_table{&(ops_table)}
