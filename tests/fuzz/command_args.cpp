// Any command with any arguments, decoded through the dispatcher as a page's call is: the
// first line names the command (an unknown name picks one of the table by its bytes), the
// rest is the arguments' JSON. The state holds a settings store in a scratch folder, so the
// setters run to their end.
#include "fuzz/fuzz_support.hpp"
#include "fuzz/quiet.hpp"
#include "commands/dispatcher.hpp"
#include "settings/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bf::fuzz::quiet();
  static bf::fuzz::ScratchDir scratch;
  const auto& dir = scratch.fresh();
  const auto text = bf::fuzz::as_text(data, size);
  const auto eol = text.find('\n');
  const std::string_view name = text.substr(0, eol);
  const std::string_view args = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  const auto table = bf::commands::command_table();
  const bf::commands::CommandSpec* spec = bf::commands::find_command(name);
  if (!spec) {
    std::size_t h = 0;
    for (char c : name) h = h * 31 + static_cast<unsigned char>(c);
    spec = &table[h % table.size()];
  }
  auto parsed = bf::commands::ojson::parse(args, nullptr, false);
  if (parsed.is_discarded()) parsed = bf::commands::ojson::object();
  bf::commands::CommandParts parts;
  parts.settings = std::make_shared<bf::settings::SettingsStore>(dir, nullptr, std::make_shared<bf::ManualClock>());
  bf::commands::Dispatcher d(std::move(parts), bf::commands::all_arms());
  (void)d.call(std::string(spec->name), std::move(parsed));
  d.shutdown();
  return 0;
}
