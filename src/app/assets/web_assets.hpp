// The web pages built from web/ and embedded in the executable by the build; the shell
// serves them through its own URI scheme, never from the network.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bf::app {

struct WebAsset {
  std::string_view path;  // "index.html", "src/overlay/index.html", "assets/x.js"
  std::span<const unsigned char> bytes;
};

std::span<const WebAsset> web_assets();
// A page path as windows name it ("/" is the main page); none when no asset has it.
std::optional<WebAsset> find_web_asset(std::string_view path);
std::string_view mime_type_for(std::string_view path);

}  // namespace bf::app
