#pragma once
// The updater plugin: finds a newer release on the update server and
// installs it.
//
// Settings, from Context::plugins["updater"]:
//   "endpoints"   [url, …]  the release manifests, tried in order (HTTPS only)
//   "pubkey"      Base64 of the text of a minisign public key file
//   "caFile"      optional: a PEM file trusted instead of the system store
//   "installPath" optional: the file an update replaces; the running
//                 executable (/proc/self/exe) when absent
//
// A release manifest: {"version", "notes", "pub_date", "platforms":
// {"<target>": {"url", "signature"}}}, where the target is
// UpdaterOptions::target ("linux-x86_64" on this kind of host) and the
// signature is Base64 of the text of a minisign signature file. The download
// is the new executable itself. It streams into a file beside the installed
// one (a folder this user cannot write fails the install before anything is
// fetched), is verified there and then renamed over the installed file; the
// app then restarts into that file.
//
// Commands: "check" {} answers null or {rid, version, date?, body?};
// "download_and_install" {rid, onEvent} sends "Started", "Progress" and
// "Finished" on the channel and answers null once installed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/plugins/updater_settings.hpp"

namespace shell::plugins {

// "<os>-<arch>" of the host the program was built for, e.g. "linux-x86_64".
std::string_view host_target();

struct UpdaterOptions {
  // Larger downloads fail at their first byte over it.
  std::uint64_t max_download_size = 512ull << 20;
  std::uint64_t max_manifest_size = 1ull << 20;
  std::chrono::seconds connect_timeout{30};
  // A download fails when nothing arrived for this long.
  std::chrono::seconds stall_timeout{60};
  // A download fails when it is not complete after this long.
  std::chrono::seconds download_deadline{updater_settings::download_deadline_seconds};
  std::string target = std::string(host_target());
};

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options = {});
  ~UpdaterPlugin() override;

  std::string_view name() const override { return "updater"; }
  // Reads and checks the settings; malformed ones end the build of the app.
  std::expected<void, Error> initialize(const AppHandle& app) override;
  bool handle(const AppHandle& app, std::string_view command, Invocation& call) override;

 private:
  struct State;
  UpdaterOptions options_;
  std::shared_ptr<State> state_;
};

}  // namespace shell::plugins
