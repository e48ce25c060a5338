// The native engine core, as the model families see it: the object model and operations
// table, the registry, key getters, backends and weights, and the thread helpers. The C
// interface itself is include/transcribe.h.
#pragma once

#include "engine/native/core/arch.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/core/gguf_keys.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/model.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/core/weights.hpp"
