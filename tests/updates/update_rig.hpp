// A loopback HTTPS feed for the updater: a self-signed certificate made with openssl (given
// to the client as its CA), an Ed25519 key written as minisign files, a signed release
// archive, and a staging copy of an installation (<root>/current -> releases/1.9.2).
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <vector>
#include <sstream>
#include <string>
#include <thread>

#include "updates/updates.hpp"

namespace bf::updates::testing {

namespace fs = std::filesystem;

inline std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A minisign key pair: the public-key file's text, and prehashed signature files.
struct SigningKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  std::string id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  explicit SigningKey(std::string key_id = {}) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
    crypto_sign_keypair(pk, sk);
    if (!key_id.empty()) id = key_id;
  }
  std::string public_file() const {
    return "untrusted comment: minisign public key\n" + b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), 32)) + "\n";
  }
  std::string sign(std::string_view data) const {
    unsigned char h[crypto_generichash_BYTES_MAX];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, h, sizeof h, sk);
    const std::string s(reinterpret_cast<const char*>(sig), 64);
    const std::string trusted = "timestamp:1767225600\tfile:brook-fen.tar.gz";
    const std::string both = s + trusted;
    unsigned char g[crypto_sign_BYTES];
    crypto_sign_detached(g, nullptr, reinterpret_cast<const unsigned char*>(both.data()), both.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" + b64("ED" + id + s) + "\ntrusted comment: " +
           trusted + "\n" + b64(std::string(reinterpret_cast<const char*>(g), 64)) + "\n";
  }
};

// One entry of a test archive: a regular file, or a link when `link` is set.
struct Entry {
  std::string name, body;
  std::optional<std::string> link;
  int perm = 0644;
};
inline Entry file_entry(std::string name, std::string body, int perm = 0644) {
  return {std::move(name), std::move(body), std::nullopt, perm};
}
inline Entry link_entry(std::string name, std::string target) { return {std::move(name), {}, std::move(target), 0777}; }

// The entries as a tar.gz, in their order.
inline std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(a, &out, nullptr,
                     [](struct archive*, void* u, const void* b, size_t n) -> la_ssize_t {
                       static_cast<std::string*>(u)->append(static_cast<const char*>(b), n);
                       return static_cast<la_ssize_t>(n);
                     },
                     nullptr);
  for (const auto& en : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, en.name.c_str());
    archive_entry_set_perm(e, en.perm);
    if (en.link) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, en.link->c_str());
      archive_write_header(a, e);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, static_cast<la_int64_t>(en.body.size()));
      archive_write_header(a, e);
      archive_write_data(a, en.body.data(), en.body.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A tar.gz of a release: bin/brook-fen, a library and a link to it, then `extra`.
inline std::string release_archive(const std::string& version, const std::vector<Entry>& extra = {}) {
  std::vector<Entry> entries = {file_entry("bin/brook-fen", "#!/bin/sh\necho " + version + "\n", 0755),
                                file_entry("bin/libggml.so.0", "library " + version),
                                link_entry("bin/libggml.so", "libggml.so.0")};
  entries.insert(entries.end(), extra.begin(), extra.end());
  return tar_gz(entries);
}

class Feed {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool cut = false;         // announces the whole length, sends half
    bool no_length = false;   // chunked: no Content-Length
  };
  explicit Feed(const fs::path& dir) : dir_(dir) {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + (dir / "key.pem").string() +
                            "' -out '" + (dir / "cert.pem").string() +
                            "' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
    server_ = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::lock_guard g(mu_);
        requests_.push_back(req.path + " " + req.get_header_value("User-Agent"));
        auto it = replies_.find(req.path);
        if (it == replies_.end()) {
          res.status = 404;
          return;
        }
        r = it->second;
      }
      res.status = r.status;
      if (r.cut) {
        auto body = std::make_shared<std::string>(r.body);
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= body->size() / 2) return false;  // the connection drops
                                   sink.write(body->data() + offset, body->size() / 2 - offset);
                                   return true;
                                 });
      } else if (r.no_length) {
        auto body = std::make_shared<std::string>(r.body);
        res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
          if (offset < body->size()) sink.write(body->data() + offset, std::min<size_t>(4096, body->size() - offset));
          else sink.done();
          return true;
        });
      } else {
        res.set_content(r.body, "application/octet-stream");
      }
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Feed() {
    server_->stop();
    thread_.join();
  }
  bool ok() const { return ok_ && port_ > 0; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  fs::path ca() const { return dir_ / "cert.pem"; }
  void reply(const std::string& path, Reply r) {
    std::lock_guard g(mu_);
    replies_[path] = std::move(r);
  }
  std::vector<std::string> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }
  // Publishes `version` with its archive signed by `key` (or the signature given).
  void publish(const std::string& version, const std::string& archive, const std::string& signature_file,
               bool with_notes = true) {
    nlohmann::json feed = {{"version", version},
                           {"platforms", {{"linux-x86_64", {{"url", url("/brook-fen.tar.gz")}, {"signature", b64(signature_file)}}}}}};
    if (with_notes) {
      feed["notes"] = "Faster dictation.";
      feed["pub_date"] = "2026-12-01T10:00:00Z";
    }
    reply("/latest.json", {200, feed.dump()});
    reply("/brook-fen.tar.gz", {200, archive});
  }

 private:
  fs::path dir_;
  bool ok_ = false;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
};

// <root>/current -> releases/1.9.2 with bin/brook-fen.
inline fs::path staging_install(const fs::path& root) {
  fs::create_directories(root / "releases" / "1.9.2" / "bin");
  std::ofstream(root / "releases" / "1.9.2" / "bin" / "brook-fen") << "#!/bin/sh\necho 1.9.2\n";
  fs::create_symlink(fs::path("releases") / "1.9.2", root / "current");
  return root;
}

}  // namespace bf::updates::testing
