/*
 * Implements the updater plugin's two commands: check fetches a release manifest from the
 * configured endpoints, and download_and_install streams the announced file into a staged copy of
 * the installed program, verifies its minisign signature, replaces the program and restarts the
 * app. initialize() parses the settings and builds the shared State; handle() turns each command
 * into a job for the runtime's blocking pool. A found release is kept in the app's resource table,
 * and its id is what the page passes back to download_and_install. The installing flag lets one
 * install run at a time.
 */
#include "shell/plugins/updater.hpp"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <vector>

#include "base/log.hpp"
#include "common/support.hpp"
#include "shell/json_depth.hpp"
#include "updater/fetch.hpp"
#include "updater/minisign.hpp"
#include "updater/staged_file.hpp"

namespace shell::plugins {

namespace fs = std::filesystem;
using detail::MinisignPublicKey;
using detail::MinisignSignature;

// The release platform name for the architecture this is compiled for; any other architecture
// stops compilation.
std::string_view host_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
#error "no update target name for this architecture"
#endif
}

namespace {

constexpr std::string_view kTarget = "shell::plugins::updater";

// Parsed from the "updater" object of the plugin configuration; endpoints is never empty once
// parsing succeeds.
struct Settings {
  std::vector<std::string> endpoints;
  MinisignPublicKey key;
  std::optional<std::string> ca_file;
  std::optional<fs::path> install_path;
};

// A release found by "check", kept in the resource table for the page.
struct PendingUpdate {
  Version version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // Base64 of the signature file's text
};

std::expected<Settings, Error> parse_settings(const Json& all) {
  auto bad = [](std::string_view why) {
    return std::unexpected(Error(fmt::format("Invalid updater settings: {}", why)));
  };
  auto it = all.find("updater");
  if (it == all.end() || !it->is_object()) return bad("missing");
  const Json& json = *it;
  Settings settings;
  auto endpoints = json.find("endpoints");
  if (endpoints == json.end() || !endpoints->is_array() || endpoints->empty())
    return bad("\"endpoints\" must be a non-empty array of URLs");
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return bad("\"endpoints\" must be a non-empty array of URLs");
    settings.endpoints.push_back(e.get<std::string>());
  }
  auto pubkey = json.find("pubkey");
  if (pubkey == json.end() || !pubkey->is_string()) return bad("\"pubkey\" must be a string");
  // pubkey holds the whole public key file, comment line included, Base64-encoded once more, so it
  // is decoded to text before parsing.
  auto text = detail::base64_decode(pubkey->get<std::string>());
  if (!text) return bad(fmt::format("\"pubkey\": {}", text.error().display()));
  auto key = MinisignPublicKey::parse(*text);
  if (!key) return bad(fmt::format("\"pubkey\": {}", key.error().display()));
  settings.key = *key;
  if (auto f = json.find("caFile"); f != json.end()) {
    if (!f->is_string()) return bad("\"caFile\" must be a string");
    settings.ca_file = f->get<std::string>();
  }
  if (auto f = json.find("installPath"); f != json.end()) {
    if (!f->is_string()) return bad("\"installPath\" must be a string");
    // When unset, install_target() uses the running program's own path.
    settings.install_path = fs::path(f->get<std::string>());
  }
  return settings;
}

bool is_rfc3339(const std::string& text) {
  // Checks the shape only, digits in place with a time zone, not whether month or hour are in
  // range.
  static const std::regex form(R"(\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
  return std::regex_match(text, form);
}

// The release the manifest describes when it is newer than `current`.
std::expected<std::optional<PendingUpdate>, Error> parse_manifest(std::string_view body, const Version& current,
                                                                  std::string_view target) {
  auto bad = [](std::string_view why) {
    return std::unexpected(Error(fmt::format("Invalid release manifest: {}", why)));
  };
  auto [json, too_deep] = parse_json_bounded(body);
  // Depth is bounded before anything else is read, so a deeply nested manifest fails with its own
  // message.
  if (too_deep) return bad(too_deep_text());
  if (json.is_discarded() || !json.is_object()) return bad("not a JSON object");
  auto version_text = json.find("version");
  if (version_text == json.end() || !version_text->is_string()) return bad("\"version\" must be a string");
  std::string_view v = version_text->get_ref<const std::string&>();
  // One leading v is allowed: "v1.4.0" is read as 1.4.0.
  if (v.starts_with('v')) v.remove_prefix(1);
  PendingUpdate update;
  if (!Version::parse(v, update.version)) return bad(fmt::format("\"version\" {} is not a semantic version", v));
  // A release that is not newer means no update, and the rest of the manifest goes unchecked:
  // 1.4.0 against a current 1.4.0 gives nullopt.
  if (compare(update.version, current) <= 0) return std::nullopt;

  if (auto notes = json.find("notes"); notes != json.end() && !notes->is_null()) {
    if (!notes->is_string()) return bad("\"notes\" must be a string");
    update.notes = notes->get<std::string>();
  }
  if (auto date = json.find("pub_date"); date != json.end() && !date->is_null()) {
    if (!date->is_string() || !is_rfc3339(date->get<std::string>()))
      return bad("\"pub_date\" must be an RFC 3339 date");
    update.date = date->get<std::string>();
  }
  auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object()) return bad("\"platforms\" must be an object");
  auto platform = platforms->find(target);
  // A manifest without this platform is an error, not "no update".
  if (platform == platforms->end()) return bad(fmt::format("no release for the platform {}", target));
  auto url = platform->find("url");
  auto signature = platform->find("signature");
  if (!platform->is_object() || url == platform->end() || !url->is_string() || signature == platform->end() ||
      !signature->is_string())
    return bad(fmt::format("the {} release needs a \"url\" and a \"signature\"", target));
  update.url = url->get<std::string>();
  update.signature = signature->get<std::string>();
  return update;
}

std::expected<fs::path, Error> install_target(const Settings& settings) {
  std::error_code ec;
  // /proc/self/exe names the running program; canonical() resolves every link so the rename
  // replaces the real file instead of a symlink to it.
  fs::path path = settings.install_path ? *settings.install_path : fs::read_symlink("/proc/self/exe", ec);
  if (!ec) path = fs::canonical(path, ec);
  if (ec) return std::unexpected(Error(fmt::format("Cannot find the installed program: {}", ec.message())));
  // Folders and devices are refused, since StagedFile renames a regular file over the target.
  if (!fs::is_regular_file(path, ec))
    return std::unexpected(Error(fmt::format("Cannot install over {}: not a regular file", path.string())));
  return path;
}

}  // namespace

struct UpdaterPlugin::State {
  UpdaterOptions options;
  Settings settings;
  std::string user_agent;
  // Set by handle() before an install job is queued, cleared when that job ends or cannot be
  // queued.
  std::atomic<bool> installing{false};

  // Every download uses the plugin's time limits; only the size limit differs between manifest and
  // program.
  detail::FetchRequest request(std::string url, std::uint64_t max_bytes) const {
    detail::FetchRequest r;
    r.url = std::move(url);
    r.user_agent = user_agent;
    r.ca_file = settings.ca_file;
    r.limits.max_bytes = max_bytes;
    r.limits.connect_timeout = options.connect_timeout;
    r.limits.stall_timeout = options.stall_timeout;
    r.limits.deadline = options.download_deadline;
    return r;
  }

  // Each endpoint in turn until one answers; the last failure otherwise.
  std::expected<std::optional<PendingUpdate>, Error> check(const Version& current) const {
    std::optional<Error> last;
    for (const auto& endpoint : settings.endpoints) {
      auto response = detail::fetch(request(endpoint, options.max_manifest_size));
      if (!response) {
        last = response.error();
        continue;
      }
      if (response->status == 204) return std::nullopt;  // the server's way of saying "no update"
      if (response->status != 200) {
        last = Error(fmt::format("Unexpected answer from {}: HTTP status {}", endpoint, response->status));
        continue;
      }
      auto update = parse_manifest(response->body, current, options.target);
      if (update) return update;
      // A manifest that fails to parse moves on to the next endpoint like a transport error does.
      last = update.error();
    }
    // Settings keep at least one endpoint, so last is set whenever the loop ends without
    // returning.
    return std::unexpected(*last);
  }

  // The installed program's path once the update is in place.
  std::expected<fs::path, Error> install(const PendingUpdate& update, const Channel& channel) const {
    // Target, signature and staging file are all settled before the download, so their failures
    // cost no traffic.
    auto target = install_target(settings);
    if (!target) return std::unexpected(target.error());
    auto signature_text = detail::base64_decode(update.signature);
    if (!signature_text)
      return std::unexpected(
          Error(fmt::format("The update's signature is not Base64: {}", signature_text.error().display())));
    auto signature = MinisignSignature::parse(*signature_text);
    if (!signature)
      return std::unexpected(Error(fmt::format("The update's signature is {}", signature.error().display())));
    // Made before the download, so an install place this user cannot write
    // is told at once instead of after the whole download.
    auto staged = detail::StagedFile::create(*target);
    if (!staged) return std::unexpected(staged.error());

    // The body goes to the staging file as it arrives: memory stays flat
    // whatever the size.
    auto r = request(update.url, options.max_download_size);
    // These callbacks capture by reference, which holds because fetch() runs them all before it
    // returns.
    r.on_started = [&](std::optional<std::uint64_t> length) {
      channel.send({{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
    };
    r.on_chunk = [&](std::size_t n) { channel.send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
    // An append failure ends the transfer and becomes fetch()'s error.
    r.on_data = [&](std::string_view piece) { return staged->append(piece); };
    auto response = detail::fetch(r);
    if (!response) return std::unexpected(response.error());
    // Statuses of 400 and above already failed inside fetch(); this catches other answers such as
    // 204.
    if (response->status != 200)
      return std::unexpected(
          Error(fmt::format("Unexpected answer from {}: HTTP status {}", update.url, response->status)));
    // Finished marks the end of the download; verification and replacing still follow.
    channel.send({{"event", "Finished"}});

    {
      // Scoped so the mapping is released before commit() renames the file.
      auto written = staged->map();
      if (!written) return std::unexpected(written.error());
      // Verified over the exact bytes on disk, so nothing unchecked is ever renamed over the
      // program.
      if (auto verified = detail::verify(settings.key, *signature, written->bytes()); !verified)
        return std::unexpected(verified.error());
    }
    if (auto committed = staged->commit(); !committed) return std::unexpected(committed.error());
    return *target;
  }
};

UpdaterPlugin::UpdaterPlugin(UpdaterOptions options) : options_(std::move(options)) {}
UpdaterPlugin::~UpdaterPlugin() = default;

std::expected<void, Error> UpdaterPlugin::initialize(const AppHandle& app) {
  // Failing here leaves state_ empty, and handle() then rejects both commands.
  auto settings = parse_settings(app->context().plugins);
  if (!settings) return std::unexpected(settings.error());
  // Called on this thread before any job can run fetch() on a pool thread.
  detail::init_fetch();
  auto state = std::make_shared<State>();
  state->options = options_;
  state->settings = std::move(*settings);
  const auto& package = app->context().package;
  // For example "app/1.2.0": the crate name, or the app identifier when that is empty, then the
  // package version.
  state->user_agent = fmt::format("{}/{}", package.crate_name.empty() ? app->context().identifier : package.crate_name,
                                  package.version.to_string());
  state_ = std::move(state);
  return {};
}

bool UpdaterPlugin::handle(const AppHandle& app, std::string_view command, Invocation& call) {
  // Returns false for any command this plugin does not handle.
  if (command != "check" && command != "download_and_install") return false;
  if (!state_) {
    call.responder.reject("The updater is not initialised");
    return true;
  }
  std::move_only_function<void()> job;
  if (command == "check") {
    job = [state = state_, app, responder = call.responder] {
      auto found = state->check(app->context().package.version);
      if (!found) return responder.reject(found.error().display());
      if (!*found) return responder.resolve(nullptr);
      auto update = std::make_shared<PendingUpdate>(std::move(**found));
      Json answer = {{"version", update->version.to_string()}};
      if (update->date) answer["date"] = *update->date;
      if (update->notes) answer["body"] = *update->notes;
      // The release stays in the table under this id, which the page passes back to
      // download_and_install.
      answer["rid"] = app->resources().add(std::move(update));
      responder.resolve(std::move(answer));
    };
  } else {
    // rid may be 0; the channel id must be at least 1.
    auto rid = detail::integer_arg(call.args, command, "rid", 0, std::numeric_limits<ResourceTable::Rid>::max());
    auto channel_id = detail::integer_arg(call.args, command, "onEvent", 1, std::numeric_limits<std::int64_t>::max());
    if (!rid || !channel_id) {
      call.responder.reject(!rid ? rid.error() : channel_id.error());
      return true;
    }
    auto update = app->resources().get<PendingUpdate>(static_cast<ResourceTable::Rid>(*rid));
    if (!update) {
      call.responder.reject(fmt::format("No update with resource id {}", *rid));
      return true;
    }
    // exchange returns the old value, so of two calls at once only the first sees false and goes
    // on.
    if (state_->installing.exchange(true)) {
      call.responder.reject("An update is being installed already");
      return true;
    }
    job = [state = state_, app, update, responder = call.responder, channel = call.channel(*channel_id)] {
      auto installed = state->install(*update, channel);
      // Cleared after success and failure alike, so a failed install can be retried.
      state->installing = false;
      if (!installed) {
        base::log::error(kTarget, "Update to {} failed: {}", update->version.to_string(), installed.error().display());
        return responder.reject(installed.error().display());
      }
      base::log::info(kTarget, "Installed version {} at {}; restarting", update->version.to_string(),
                      installed->string());
      // The page gets its answer before the restart is queued on the main thread.
      responder.resolve(nullptr);
      app->run_on_main_thread([app, program = std::move(*installed)] { app->restart(program); });
    };
  }
  // libcurl blocks: the work goes to the runtime's blocking pool.
  auto responder = call.responder;
  if (!app->runtime().submit_blocking(std::move(job))) {
    // A job that never runs would never clear the flag, so it is cleared here.
    if (command == "download_and_install") state_->installing = false;
    responder.reject("The app is shutting down");
  }
  return true;
}

}  // namespace shell::plugins
