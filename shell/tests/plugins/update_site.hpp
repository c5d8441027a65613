#pragma once
// What an update needs around the updater: an HTTPS server with the tests'
// CA, the tests' own signing key, an installed program to replace, and the
// plugin settings that point at them.

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "plugin_test_support.hpp"
#include "shell/plugins/updater.hpp"
#include "test_minisign.hpp"
#include "test_tls.hpp"
#include "update_context.hpp"

namespace shell::testing {

struct UpdateSite {
  UpdateSite() : ca_file(dir.path() / "ca.pem"), server(ca_file), install(dir.path() / "bin" / "quarro-lan") {
    std::filesystem::create_directories(install.parent_path());
    std::ofstream(install, std::ios::binary) << kOldBuild;
    std::filesystem::permissions(install, std::filesystem::perms(0755));
  }

  // The "updater" settings for this site with `overrides` merged in (a null
  // value removes its key).
  nlohmann::json settings(const nlohmann::json& overrides = nlohmann::json::object()) const {
    nlohmann::json updater = {{"endpoints", {server.url("/latest.json")}},
                              {"pubkey", base64(key.public_text())},
                              {"caFile", ca_file.string()},
                              {"installPath", install.string()}};
    if (overrides.is_object()) updater.update(overrides);
    for (auto it = updater.begin(); it != updater.end();) it = it->is_null() ? updater.erase(it) : std::next(it);
    return updater;
  }

  // A release manifest for `version` whose entry for this host names `url`.
  void serve_manifest(const std::string& version, const std::string& url, const std::string& signature) {
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "Faster rooms\nFewer bugs"},
        {"pub_date", "2026-12-01T08:30:00Z"},
        {"platforms",
         {{"windows-x86_64", {{"url", "https://elsewhere.example/x.exe"}, {"signature", "AAAA"}}},
          {std::string(plugins::host_target()), {{"url", url}, {"signature", signature}}}}}};
    server.set("/latest.json", Route{200, manifest.dump()});
  }

  // Version 0.2.0 at `path`, served as `route` and signed over `signed_data`.
  void serve_release(const std::string& path, const Route& route, std::string_view signed_data) {
    server.set(path, route);
    serve_manifest("0.2.0", server.url(path),
                   base64(key.sign(signed_data, true, "timestamp:1767225600\tfile:quarro-lan").text()));
  }

  TempDir dir;
  std::filesystem::path ca_file;
  TlsServer server;
  TestKey key;
  std::filesystem::path install;
};

}  // namespace shell::testing
