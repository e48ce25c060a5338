// Starts the engine over a data folder and then waits to be killed, as an app would that
// dies with its server running: translator_hold <data dir> <port> <engine dir>
#include <unistd.h>

#include <iostream>

#include "base/log.hpp"
#include "llm/translator/translator.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  bf::log::set_console_stderr(true);
  bf::translator::TranslatorConfig c;
  const std::filesystem::path data = argv[1];
  c.data_dir = [data]() -> bf::Result<std::filesystem::path> { return data; };
  c.read_settings = [] { return bf::settings::AppSettings{}; };
  c.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  c.engine_dir = std::filesystem::path(argv[3]);
  c.threads = 1;
  auto t = bf::translator::Translator::create(std::move(c));
  auto r = t->ensure_running(std::chrono::seconds(240), "use");
  if (!r) {
    std::cout << "failed: " << r.error().full() << std::endl;
    return 1;
  }
  std::cout << t->child_pid() << std::endl;
  for (;;) ::pause();
}
