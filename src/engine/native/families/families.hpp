// The one place that knows every native engine family this build has. A program calls
// register_all_families() once at start-up, before its first model load, and includes no
// family header of its own; a new family adds its registration call here.
#pragma once

namespace transcribe {

// Installs the operations table of every family built in (idempotent). Returns false when a
// family refused its table.
bool register_all_families();

}  // namespace transcribe
