// tools/page_bridge: serves the main window's pages to a browser on 127.0.0.1, carrying their
// commands and events to a core on the virtual desktop (see page_bridge.hpp).
//   page_bridge --data-dir DIR [--resources DIR] [--hub URL] [--catalog FILE] [--port N]
// Prints one JSON line {"url", "token"} once it serves, then runs until its standard input
// ends or it gets SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "tools/page_bridge/page_bridge.hpp"

int main(int argc, char** argv) {
  bf::page_bridge::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "error: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--data-dir") o.data_dir = value();
    else if (a == "--resources") o.resource_dir = value();
    else if (a == "--hub") o.hub_url = value();
    else if (a == "--catalog") o.catalog = value();
    else if (a == "--port") o.port = static_cast<std::uint16_t>(std::stoul(value()));
    else if (a == "--help" || a == "-h") {
      std::cout << "usage: page_bridge --data-dir DIR [--resources DIR] [--hub URL] [--catalog FILE] [--port N]\n";
      return 0;
    } else {
      std::cerr << "error: unknown argument " << a << "\n";
      return 2;
    }
  }
  if (o.data_dir.empty()) {
    std::cerr << "error: --data-dir is required\n";
    return 2;
  }
  bf::log::set_console_filter(bf::log::Filter::from_env(std::getenv("BF_LOG")));
  bf::log::set_console_stderr(true);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto server = bf::page_bridge::Server::start(o);
  if (!server) {
    std::cerr << "error: " << server.error().full() << "\n";
    return 1;
  }
  std::cout << nlohmann::json{{"url", (*server)->url()}, {"token", (*server)->token()}}.dump() << std::endl;
  // Standard input's end or a signal, whichever comes first. The process ends by _Exit, so
  // the reader is neither joined nor let go.
  std::thread stdin_reader([] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->stop();
  std::cout.flush();
  std::_Exit(0);
}
