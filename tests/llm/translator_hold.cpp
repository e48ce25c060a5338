// Starts the engine over a data folder and then waits to be killed, as an app would that
// dies with its server running: translator_hold <data dir> <port> <engine dir>
#include <unistd.h>

#include <iostream>

#include "base/log.hpp"
#include "llm/translator/translator.hpp"

namespace {

// The default settings over the given data folder.
class HoldSettings final : public bf::translator::TranslatorSettings {
 public:
  explicit HoldSettings(std::filesystem::path dir) : dir_(std::move(dir)) {}
  bf::Result<std::filesystem::path> data_dir() override { return dir_; }
  bf::settings::AppSettings read_settings() override { return {}; }
  void update_settings(const std::function<void(bf::settings::AppSettings&)>&) override {}

 private:
  std::filesystem::path dir_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  bf::log::set_console_stderr(true);
  bf::translator::TranslatorConfig c;
  const std::filesystem::path data = argv[1];
  c.settings = std::make_shared<HoldSettings>(data);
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
