#include <sodium.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "updates/updates.hpp"

namespace bf::updates {

namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  std::string t;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') t += c;
  std::string out(t.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), t.data(), t.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

Result<void> verify_minisign(const fs::path& file, std::string_view signature_file, std::string_view public_key_file) {
  if (sodium_init() < 0) return fail("the signature check cannot start (libsodium)");
  // The public key: an untrusted comment, then "Ed" | key id (8) | Ed25519 key (32).
  auto pk_lines = lines_of(public_key_file);
  std::optional<std::string> pk;
  for (const auto& l : pk_lines)
    if (!starts_with(l, "untrusted comment:") && !l.empty()) {
      pk = base64_decode(l);
      break;
    }
  if (!pk || pk->size() != 42 || pk->substr(0, 2) != "Ed") return fail("the update key is not a minisign public key");
  // The signature: untrusted comment, algorithm | key id | signature, trusted comment, and the
  // signature of the signature and the trusted comment.
  auto sl = lines_of(signature_file);
  if (sl.size() < 4 || !starts_with(sl[0], "untrusted comment:") || !starts_with(sl[2], "trusted comment: "))
    return fail("the update's signature is not a minisign signature");
  auto sig = base64_decode(sl[1]);
  auto global = base64_decode(sl[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return fail("the update's signature is not a minisign signature");
  const std::string alg = sig->substr(0, 2);
  if (alg != "ED" && alg != "Ed") return fail("the update's signature uses an unknown algorithm");
  if (std::memcmp(sig->data() + 2, pk->data() + 2, 8) != 0)
    return fail("the update is signed with another key than this build trusts");
  const auto* key = reinterpret_cast<const unsigned char*>(pk->data() + 10);
  const auto* s = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("the downloaded update cannot be read");
  bool good = false;
  if (alg == "ED") {
    // Prehashed: the file is streamed through BLAKE2b-512, never held whole.
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::array<char, 1 << 16> buf;
    while (in) {
      in.read(buf.data(), buf.size());
      if (in.gcount() > 0)
        crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                                  static_cast<unsigned long long>(in.gcount()));
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> h;
    crypto_generichash_final(&st, h.data(), h.size());
    good = crypto_sign_verify_detached(s, h.data(), h.size(), key) == 0;
  } else {
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string msg = ss.str();
    good = crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), key) == 0;
  }
  if (!good) return fail("the update's signature does not match the file");
  // The trusted comment is signed too: nobody changed it.
  const std::string trusted = sl[2].substr(std::string_view("trusted comment: ").size());
  std::string signed_part = sig->substr(10, 64) + trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key) != 0)
    return fail("the update's signature comment was changed");
  return {};
}

}  // namespace bf::updates
