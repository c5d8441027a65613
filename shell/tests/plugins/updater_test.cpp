/*
 * Runs the updater plugin inside the test process against the local HTTPS site. A signed manifest
 * and release are served, then "check" returns a resource id, and "download_and_install" takes
 * that id and an event channel. Harness builds the site, a fake app whose updater settings point
 * at the site, and the plugin. It keeps the result of initialize rather than asserting it, so
 * settings tests can read the error. After any failed install, the tests require the old program
 * to be alone in its folder, unchanged, and with no restart requested.
 */
#include "shell/plugins/updater.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "update_site.hpp"
#include "updater/fetch.hpp"
#include "updater/minisign.hpp"

namespace {

namespace fs = std::filesystem;
using shell::Json;
using shell::plugins::UpdaterOptions;
using shell::plugins::UpdaterPlugin;
using shell::testing::Answer;
using shell::testing::Call;
using shell::testing::read_file;
using shell::testing::Route;
using shell::testing::SignatureParts;
using shell::testing::TestKey;

// Numbers each line, so no two blocks are alike. The loop ends at the first size at or past
// 300000, so the build is slightly larger than that, and byte 1000, which one tamper case flips,
// always exists.
std::string new_build() {
  std::string data;
  for (int i = 0; data.size() < 300000; ++i) data += fmt::format("new build, block {}\n", i);
  return data;
}

using shell::testing::kOldBuild;

// A site and an app with the updater plugin.
struct Harness : shell::testing::UpdateSite {
  // The app gets the site's settings with overrides merged in and a data folder inside the site's
  // temporary directory. The options must be final here, because the plugin is built with them.
  explicit Harness(UpdaterOptions options = {}, Json overrides = Json::object()) {
    app = std::make_shared<shell::testing::FakeApp>(shell::testing::update_test_context(settings(overrides)),
                                                    dir.path() / "data");
    plugin = std::make_unique<UpdaterPlugin>(std::move(options));
    initialised = plugin->initialize(app);
  }
  // The destructor body runs before any member or the base site is destroyed, so the app stops
  // while the plugin and server still exist.
  ~Harness() { app->stop(); }

  // Every command sent through here must be claimed by the plugin. wait blocks until the plugin
  // answers.
  Answer call(const std::string& command, Json args) {
    Call c(command, std::move(args));
    EXPECT_TRUE(plugin->handle(app, command, c.invocation));
    return c.wait();
  }

  Answer check() { return call("check", Json::object()); }

  // The old program alone in its folder (no staging file left), and no
  // restart asked for.
  bool installed_untouched() const {
    return read_file(install) == kOldBuild &&
           std::distance(fs::directory_iterator(install.parent_path()), fs::directory_iterator()) == 1 &&
           app->restarts().empty();
  }

  std::shared_ptr<shell::testing::FakeApp> app;
  std::unique_ptr<UpdaterPlugin> plugin;
  std::expected<void, shell::Error> initialised;
};

TEST(Updater, ValidUpdateInstallsAndRestarts) {
  // The signature is made once over the prehashed data and once over the data as it is, and both
  // must verify. Each pass builds a fresh harness, so no install or restart carries over.
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    Harness h;
    ASSERT_TRUE(h.initialised) << h.initialised.error().display();
    std::string build = new_build();
    SignatureParts sig = h.key.sign(build, prehashed, "timestamp:1767225600\tfile:quarro-lan");
    h.server.set("/quarro-lan-0.2.0", Route{200, build});
    h.serve_manifest("0.2.0", h.server.url("/quarro-lan-0.2.0"), shell::testing::base64(sig.text()));

    Answer found = h.check();
    ASSERT_TRUE(found.ok) << found.value.dump();
    ASSERT_TRUE(found.value.is_object()) << found.value.dump();
    EXPECT_EQ(found.value["version"], "0.2.0");
    EXPECT_EQ(found.value["date"], "2026-12-01T08:30:00Z");
    EXPECT_EQ(found.value["body"], "Faster rooms\nFewer bugs");
    // The release is held as a resource of the app, and this id is what download_and_install
    // takes.
    ASSERT_TRUE(found.value["rid"].is_number_unsigned());

    // Channel 7 must come back on every Progress message, which the loop below checks.
    Call download("download_and_install", {{"rid", found.value["rid"]}, {"onEvent", 7}});
    ASSERT_TRUE(h.plugin->handle(h.app, "download_and_install", download.invocation));
    Answer done = download.wait();
    ASSERT_TRUE(done.ok) << done.value.dump();
    EXPECT_TRUE(done.value.is_null());
    // Into the file just put in place, not the process's own (replaced) one.
    EXPECT_EQ(h.app->wait_for_restart(), fs::canonical(h.install));
    EXPECT_EQ(h.app->restarts().size(), 1u);

    EXPECT_EQ(read_file(h.install), build);
    // Masking with perms::all keeps only the nine rwx bits, so the result is 0755 exactly as the
    // old program had it.
    EXPECT_EQ(fs::status(h.install).permissions() & fs::perms::all, fs::perms(0755));
    // One entry means no staging file or other leftover sits beside the installed program.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.install.parent_path()), fs::directory_iterator()), 1);

    auto messages = download.messages();
    // Started, at least one Progress, then Finished. The Progress chunk lengths between them must
    // add up to the build's size, however the transfer was split.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front().second, (Json{{"event", "Started"}, {"data", {{"contentLength", build.size()}}}}));
    EXPECT_EQ(messages.back().second, (Json{{"event", "Finished"}}));
    std::uint64_t received = 0;
    // Skips the first and last messages; .first is the channel the message was sent on.
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
      EXPECT_EQ(messages[i].first, 7);
      ASSERT_EQ(messages[i].second["event"], "Progress");
      received += messages[i].second["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, build.size());
  }
}

// A release that a case may alter before it is served. A set signature_field goes into the
// manifest in place of the encoded signature.
struct Release {
  std::string served;  // what the server sends
  SignatureParts signature;
  std::optional<std::string> signature_field;  // the manifest's text, when not the signature's
  std::string url;
  Route::Mode mode = Route::Mode::Full;
  std::uint64_t repeat = 1;
  int status = 200;
};

// Each case changes one thing on an otherwise valid release. The install must then fail with a
// text containing the case's fragment and leave the old program as it was.
TEST(Updater, TamperedOrFailedDownloadsChangeNothing) {
  // Stays alive for the whole test, so the unreachable case's port keeps refusing.
  shell::testing::RefusingPort refusing;
  struct Case {
    const char* name;
    std::function<void(Release&, const Harness&)> tamper;
    const char* error;  // a part of the answer's text
    // Limits of 512 MiB and 900 s stay out of the way except in the cases that set their own.
    std::uint64_t max_size = 512ull << 20;
    std::chrono::seconds deadline{900};
  } cases[] = {
      {"flipped artefact byte", [](Release& r, const Harness&) { r.served[1000] ^= 0x01; },
       "The update's signature does not match its contents"},
      {"flipped signature", [](Release& r, const Harness&) { r.signature.signature[5] ^= 0x01; },
       "The update's signature does not match its contents"},
      {"wrong key id", [](Release& r, const Harness&) { r.signature.key_id[0] ^= 0x01; },
       "The update is signed with key "},
      {"another key",
       [](Release& r, const Harness&) {
         // A second key signs the same bytes and the same trusted comment, so only the key differs
         // from the valid case.
         TestKey other;
         r.signature = other.sign(r.served, true, r.signature.trusted_comment);
       },
       "not with the trusted key"},
      {"trusted comment altered", [](Release& r, const Harness&) { r.signature.trusted_comment += " (edited)"; },
       "The update's trusted comment does not match its signature"},
      {"global signature flipped", [](Release& r, const Harness&) { r.signature.global_signature[0] ^= 0x01; },
       "The update's trusted comment does not match its signature"},
      {"signature not Base64", [](Release& r, const Harness&) { r.signature_field = "%%%"; },
       "The update's signature is not Base64"},
      {"signature of three lines",
       [](Release& r, const Harness&) { r.signature_field = shell::testing::base64("a\nb\nc\n"); },
       "The update's signature is not a minisign signature: expected four lines"},
      {"truncated download", [](Release& r, const Harness&) { r.mode = Route::Mode::Truncated; }, "failed"},
      {"oversized, announced", [](Release&, const Harness&) {}, "is larger than the limit of 100000 bytes", 100000},
      {"oversized, streamed", [](Release& r, const Harness&) { r.mode = Route::Mode::NoLength; },
       "is larger than the limit of 100000 bytes", 100000},
      {"oversized, chunked",
       [](Release& r, const Harness&) {
         // No length is announced, and the first chunk alone, at about 300000 bytes, already
         // passes the 100000-byte limit.
         r.mode = Route::Mode::Chunked;
         r.repeat = 3;
       },
       "is larger than the limit of 100000 bytes", 100000},
      // Four bytes a second never trip the stall bound; the deadline ends it.
      {"dripping server", [](Release& r, const Harness&) { r.mode = Route::Mode::Drip; },
       "did not finish within the time limit of 2 seconds", 512ull << 20, std::chrono::seconds(2)},
      {"server error", [](Release& r, const Harness&) { r.status = 500; },
       "failed: The requested URL returned error: 500"},
      {"server unreachable",
       [&](Release& r, const Harness&) { r.url = fmt::format("https://127.0.0.1:{}/quarro-lan", refusing.port()); },
       "failed: "},
      {"plain http URL",
       [](Release& r, const Harness& h) {
         // Same server and path over plain http, so the refusal has to come from the scheme rather
         // than from a failed connection.
         r.url = fmt::format("http://127.0.0.1:{}/quarro-lan-0.2.0", h.server.port());
       },
       "not an HTTPS URL"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterOptions options;
    // Set per case before the Harness is built, since the plugin receives them in its constructor.
    options.max_download_size = c.max_size;
    options.download_deadline = c.deadline;
    Harness h(options);
    ASSERT_TRUE(h.initialised) << h.initialised.error().display();
    Release r;
    r.served = new_build();
    // The valid signature is made first, so each tamper alters just the part it names.
    r.signature = h.key.sign(r.served, true, "timestamp:1767225600\tfile:quarro-lan");
    r.url = h.server.url("/quarro-lan-0.2.0");
    // Tampering runs before anything is served, so the route and the manifest both carry its
    // changes.
    c.tamper(r, h);
    h.server.set("/quarro-lan-0.2.0", Route{r.status, r.served, r.mode, r.repeat});
    h.serve_manifest("0.2.0", r.url, r.signature_field.value_or(shell::testing::base64(r.signature.text())));

    Answer found = h.check();
    // check must still succeed, since every failure here belongs to the download or its
    // verification.
    ASSERT_TRUE(found.ok && found.value.is_object()) << found.value.dump();
    Answer done = h.call("download_and_install", {{"rid", found.value["rid"]}, {"onEvent", 1}});
    EXPECT_FALSE(done.ok);
    ASSERT_TRUE(done.value.is_string());
    EXPECT_NE(done.value.get<std::string>().find(c.error), std::string::npos) << done.value.get<std::string>();
    EXPECT_TRUE(h.installed_untouched());
  }
}

// A version answers only when it is newer than the app's 0.1.0. A prerelease of 0.1.0 counts as
// older, and a leading "v" and build metadata are left out of the answer, so "1.0.0+build.7"
// answers "1.0.0".
TEST(Updater, CheckAnswersNullUnlessNewer) {
  struct Case {
    std::string version;
    std::optional<std::string> expected;  // the version answered, or null
  } cases[] = {
      {"0.1.0", std::nullopt},          {"0.0.9", std::nullopt}, {"0.1.0-rc.1", std::nullopt},
      {"0.1.1-beta.1", "0.1.1-beta.1"}, {"v0.2.0", "0.2.0"},     {"1.0.0+build.7", "1.0.0"},
  };
  // One harness serves every case, because each serve_manifest replaces /latest.json. Only check
  // runs, so "/x" and "AAAA" are never fetched or verified.
  Harness h;
  ASSERT_TRUE(h.initialised);
  for (auto& c : cases) {
    SCOPED_TRACE(c.version);
    h.serve_manifest(c.version, h.server.url("/x"), "AAAA");
    Answer a = h.check();
    ASSERT_TRUE(a.ok) << a.value.dump();
    if (c.expected) {
      EXPECT_EQ(a.value["version"], *c.expected);
    } else {
      EXPECT_TRUE(a.value.is_null()) << a.value.dump();
    }
  }
  // A 204 with an empty body also means there is no update.
  h.server.set("/latest.json", Route{204, ""});
  Answer none = h.check();
  EXPECT_TRUE(none.ok && none.value.is_null()) << none.value.dump();
}

// Each case serves a broken manifest or points the settings at something that fails. check must
// answer not ok with a text containing the fragment.
TEST(Updater, CheckFailuresAreTexts) {
  shell::testing::RefusingPort refusing;
  std::string refused = fmt::format("https://127.0.0.1:{}/latest.json", refusing.port());
  struct Case {
    const char* name;
    Json manifest;  // null: nothing served
    Json settings;
    const char* error;
  } cases[] = {
      {"not JSON", "{", {}, "Invalid release manifest: not a JSON object"},
      {"bad version",
       {{"version", "1.0"}, {"platforms", Json::object()}},
       {},
       "\"version\" 1.0 is not a semantic version"},
      {"no entry for this host",
       {{"version", "0.2.0"}, {"platforms", {{"windows-x86_64", {{"url", "https://x/"}, {"signature", "A"}}}}}},
       {},
       "no release for the platform linux-"},
      {"entry without signature",
       {{"version", "0.2.0"}, {"platforms", {{std::string(shell::plugins::host_target()), {{"url", "https://x/"}}}}}},
       {},
       "needs a \"url\" and a \"signature\""},
      {"bad date",
       {{"version", "0.2.0"}, {"pub_date", "yesterday"}, {"platforms", Json::object()}},
       {},
       "\"pub_date\" must be an RFC 3339 date"},
      {"unreachable", nullptr, {{"endpoints", {refused}}}, "failed: "},
      {"plain http endpoint", nullptr, {{"endpoints", {"http://127.0.0.1:1/latest.json"}}}, "not an HTTPS URL"},
      // Without the test CA the system store decides, and it does not know it.
      {"untrusted server", nullptr, {{"caFile", nullptr}}, "failed: SSL certificate problem"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The overrides merge into the site's settings, and a null value such as caFile's removes that
    // key.
    Harness h({}, c.settings);
    ASSERT_TRUE(h.initialised) << h.initialised.error().display();
    // A string is served as it is, so "{" arrives as broken JSON; an object is sent dumped.
    if (!c.manifest.is_null())
      h.server.set("/latest.json",
                   Route{200, c.manifest.is_string() ? c.manifest.get<std::string>() : c.manifest.dump()});
    Answer a = h.check();
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_string());
    EXPECT_NE(a.value.get<std::string>().find(c.error), std::string::npos) << a.value.get<std::string>();
  }
}

// The first endpoint refuses connections, so getting 0.3.0 shows the updater went on to the second
// endpoint instead of failing.
TEST(Updater, TriesEndpointsInOrder) {
  shell::testing::RefusingPort refusing;
  // This harness only provides the manifest. Its server is the one that the second harness's
  // second endpoint names.
  Harness h({}, Json::object());
  ASSERT_TRUE(h.initialised);
  h.serve_manifest("0.3.0", h.server.url("/x"), "AAAA");
  // Each site makes its own CA, so this harness has to trust the first one's CA file to reach that
  // server.
  Harness two({}, {{"endpoints",
                    {fmt::format("https://127.0.0.1:{}/latest.json", refusing.port()), h.server.url("/latest.json")}},
                   {"caFile", h.ca_file.string()}});
  ASSERT_TRUE(two.initialised);
  Answer a = two.check();
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["version"], "0.3.0");
}

TEST(Updater, BadCallsAndPlacesAreRefused) {
  Harness h;
  ASSERT_TRUE(h.initialised);
  std::string build = new_build();
  h.server.set("/quarro-lan-0.2.0", Route{200, build});
  h.serve_manifest("0.2.0", h.server.url("/quarro-lan-0.2.0"),
                   shell::testing::base64(h.key.sign(build, true, "t").text()));
  Answer found = h.check();
  ASSERT_TRUE(found.ok && found.value.is_object());
  Json rid = found.value["rid"];

  // Each text must begin the answer. An id 100 past the real one names no resource.
  struct Case {
    Json args;
    const char* error;
  } cases[] = {
      {{{"onEvent", 1}},
       "invalid args `rid` for command `download_and_install`: command download_and_install missing required key rid"},
      {{{"rid", rid}},
       "invalid args `onEvent` for command `download_and_install`: command download_and_install missing required key "
       "onEvent"},
      {{{"rid", "1"}, {"onEvent", 1}},
       "invalid args `rid` for command `download_and_install`: invalid type: string \"1\", expected an integer"},
      {{{"rid", rid.get<std::uint32_t>() + 100}, {"onEvent", 1}}, "No update with resource id"},
  };
  for (auto& c : cases) {
    Answer a = h.call("download_and_install", c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.value.get<std::string>().starts_with(c.error)) << a.value.dump();
  }
  // An unknown command is not claimed, and handle returns false.
  Call other("other", Json::object());
  EXPECT_FALSE(h.plugin->handle(h.app, "other", other.invocation));

  // A released resource is gone for the updater too.
  ASSERT_TRUE(h.app->resources().close(rid.get<std::uint32_t>()));
  // After the app closed the resource, its id no longer reaches the release.
  Answer closed = h.call("download_and_install", {{"rid", rid}, {"onEvent", 1}});
  EXPECT_FALSE(closed.ok);
  EXPECT_TRUE(h.installed_untouched());

  // An install place that is not a regular file is refused before any download.
  Harness at_dir({}, Json{{"installPath", h.dir.path().string()}});
  ASSERT_TRUE(at_dir.initialised);
  // This harness has its own server, key and folder, separate from h's.
  at_dir.server.set("/quarro-lan-0.2.0", Route{200, build});
  at_dir.serve_manifest("0.2.0", at_dir.server.url("/quarro-lan-0.2.0"),
                        shell::testing::base64(at_dir.key.sign(build, true, "t").text()));
  Answer again = at_dir.check();
  ASSERT_TRUE(again.ok && again.value.is_object());
  Answer refused = at_dir.call("download_and_install", {{"rid", again.value["rid"]}, {"onEvent", 1}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("not a regular file"), std::string::npos) << refused.value.dump();
  // Zero hits show the folder was refused before the download started.
  EXPECT_EQ(at_dir.server.hits("/quarro-lan-0.2.0"), 0);
}

// Bad settings make initialize fail, and the error's display must equal the text exactly, prefix
// included.
TEST(Updater, MalformedSettingsEndTheBuild) {
  struct Case {
    Json settings;
    const char* error;
  } cases[] = {
      {{{"endpoints", Json::array()}}, "Invalid updater settings: \"endpoints\" must be a non-empty array of URLs"},
      {{{"endpoints", {1}}}, "Invalid updater settings: \"endpoints\" must be a non-empty array of URLs"},
      {{{"pubkey", 5}}, "Invalid updater settings: \"pubkey\" must be a string"},
      {{{"pubkey", "not base64!"}}, "Invalid updater settings: \"pubkey\": invalid Base64 text"},
      {{{"pubkey", shell::testing::base64("untrusted comment: x\nRWQ=\n")}},
       "Invalid updater settings: \"pubkey\": not a minisign public key: not an Ed25519 key"},
      {{{"caFile", 1}}, "Invalid updater settings: \"caFile\" must be a string"},
  };
  for (auto& c : cases) {
    Harness h({}, c.settings);
    ASSERT_FALSE(h.initialised) << c.settings.dump();
    EXPECT_EQ(h.initialised.error().display(), c.error);
  }
}

TEST(Updater, DefaultLimitsAreTheBuildsDeadlineAndTheSizeCap) {
  UpdaterOptions defaults;
  EXPECT_EQ(defaults.download_deadline, std::chrono::minutes(15));
  // 512ull << 20 is 512 MiB, the same size cap the tamper cases use by default.
  EXPECT_EQ(defaults.max_download_size, 512ull << 20);
  // How the deadline reads in its error text.
  using shell::plugins::detail::duration_text;
  // Whole minutes read in minutes, 90 s stays in seconds, and one of a unit is singular.
  EXPECT_EQ(duration_text(defaults.download_deadline), "15 minutes");
  EXPECT_EQ(duration_text(std::chrono::seconds(60)), "1 minute");
  EXPECT_EQ(duration_text(std::chrono::seconds(90)), "90 seconds");
  EXPECT_EQ(duration_text(std::chrono::seconds(1)), "1 second");
}

}  // namespace
