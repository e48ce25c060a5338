// Readers and writers that "session.json" and "segments.json" share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scribe/capture/json_lite.hpp"
#include "scribe/capture/pretty.hpp"
#include "scribe/capture/session_state.hpp"

namespace bf::scribe {

std::optional<std::string> read_mark(const jl::Value& v, Mark& m);
std::optional<std::string> read_marks(const jl::Value& v, std::vector<Mark>& out);
std::optional<std::string> read_datetime(const jl::Value& v, LocalDateTime& out);
std::optional<std::string> read_opt_datetime(const jl::Value& v, std::optional<LocalDateTime>& out);
pretty::W marks_w(const std::vector<Mark>& marks);
pretty::W time_w(const LocalDateTime& t);

}  // namespace bf::scribe
