// The pages' typed bindings: one TypeScript module generated from the type registry, the
// command signatures and the typed events. It is committed as web/src/bindings.ts; a test
// fails when the committed module differs from what the descriptions give.
#pragma once

#include <string>

namespace bf::commands {

inline constexpr const char* kBindingsPath = "web/src/bindings.ts";

std::string generate_typescript_bindings();

}  // namespace bf::commands
