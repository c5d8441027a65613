/*
 * Checks the built-in app context against fixed expectations: identity and window settings,
 * updater settings with a minisign key, the permission list, the embedded front end with its
 * script hash, the page policy's directives and the window icon. A second group runs the embed
 * tool executable on small front ends written to a temporary directory, checking which script it
 * hashes and which inputs make it exit with 1. Helpers use OpenSSL to decode base64 and to
 * recompute a script hash independently of the build.
 */
#include "quarro_app/app_context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "platform_testing/run.hpp"
#include "platform_testing/temp_dir.hpp"
#include "shell/plugins/updater.hpp"
#include "shell_testing/fake_app.hpp"

namespace {

namespace fs = std::filesystem;

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The output buffer is as long as the input, which is always enough since base64 decodes to three
// quarters of its length; a decoding error gives an empty string.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as zero bytes, so one byte is taken off per trailing "=";
  // e.g. "QQ==" decodes to 3 bytes and ends as 1. The text must be at least two characters long.
  out.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '=')));
  return out;
}

std::string csp_of(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::array<unsigned char, 64> b64{};
  // A SHA-256 digest is 32 bytes, which encodes to 44 base64 characters ending in one "=", well
  // inside the 64-byte buffer, the same shape the hash test's regex expects.
  int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(size));
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<char*>(b64.data()), static_cast<std::size_t>(n)));
}

TEST(AppContext, IdentityAndTheMainWindow) {
  const auto c = quarro_app::build_app_context();
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  struct Row {
    const char* setting;
    std::string value;
    std::string expected;
  };
  auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
  const Row rows[] = {
      {"product name", c.package.product_name, "Quarro LAN"},
      {"version", c.package.version.to_string(), "0.1.0"},
      {"identifier", c.identifier, "quarro-lan"},
      {"package name", c.package.crate_name, "quarro-lan-client"},
      {"label", w.label, "main"},
      {"content", w.url, "index.html"},
      {"title", w.title, "Quarro LAN"},
      {"inner size", fmt::format("{} x {}", w.width, w.height), "1000 x 600"},
      {"centred", yes(w.center), "yes"},
      {"overflow prevented", yes(w.prevent_overflow), "yes"},
      {"theme", w.theme == shell::Theme::Dark ? "dark" : "light", "dark"},
      {"background",
       fmt::format("#{:02x}{:02x}{:02x}{:02x}", w.background.r, w.background.g, w.background.b, w.background.a),
       "#171717ff"},
      {"resizable, maximizable, minimizable, closable",
       yes(w.resizable) + yes(w.maximizable) + yes(w.minimizable) + yes(w.closable), "yesyesyesyes"},
      {"decorations", yes(w.decorations), "yes"},
      {"visible, focused", yes(w.visible) + yes(w.focus), "yesyes"},
      {"file drop", yes(w.drag_drop), "yes"},
  };
  // Each mismatch is reported with the row's setting name, so one run shows every wrong setting
  // instead of stopping at the first.
  for (const auto& row : rows) EXPECT_EQ(row.value, row.expected) << row.setting;
  // An empty pre-release part makes sure "0.1.0" parsed as a plain release.
  EXPECT_EQ(c.package.version.pre, "");
}

TEST(AppContext, UpdaterSettings) {
  const auto c = quarro_app::build_app_context();
  // The updater must be the only plugin entry and carry exactly the two keys below.
  ASSERT_EQ(c.plugins.size(), 1u);
  const auto& updater = c.plugins.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  ASSERT_TRUE(updater.at("endpoints").is_array());
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater.at("endpoints")[0];
  EXPECT_TRUE(std::regex_match(endpoint, std::regex("https://[a-z0-9.-]+(:[0-9]+)?/latest\\.json"))) << endpoint;

  const std::string pubkey = updater.at("pubkey");
  ASSERT_EQ(pubkey.size(), 152u);
  // A minisign public key: a comment line and the key line, whose 42 bytes
  // are the algorithm "Ed", the key id and the Ed25519 key.
  const auto text = base64_decode(pubkey);
  auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(text.starts_with("untrusted comment: ")) << text;
  auto key_line = text.substr(newline + 1);
  // The decoded text may end in a newline; it is dropped so that the check below finds any extra
  // line.
  if (key_line.ends_with('\n')) key_line.pop_back();
  EXPECT_EQ(key_line.find('\n'), std::string::npos);
  const auto key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u) << key_line;
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppContext, TheUpdaterPluginTakesTheBuiltInSettings) {
  auto app = std::make_shared<shell::testing::FakeApp>(quarro_app::build_app_context());
  shell::plugins::UpdaterPlugin updater;
  auto initialised = updater.initialize(app);
  EXPECT_TRUE(initialised) << initialised.error().display();
}

TEST(AppContext, PermissionsAreTheNinePluginCommandsForMain) {
  const auto c = quarro_app::build_app_context();
  const std::set<std::string> expected{
      "plugin:event|listen",    "plugin:event|unlisten", "plugin:log|log",
      "plugin:resources|close", "plugin:updater|check",  "plugin:updater|download_and_install",
      "plugin:window|destroy",  "plugin:window|hide",    "plugin:window|request_user_attention"};
  std::set<std::string> got;
  // Each command must be bound to the "main" window; collecting the names in a set then compares
  // the list as a whole regardless of order.
  for (const auto& [command, window] : c.permissions) {
    got.insert(command);
    EXPECT_EQ(window, "main") << command;
  }
  EXPECT_EQ(got, expected);
}

TEST(AppContext, EmbeddedFrontEndAndItsScriptHash) {
  const auto c = quarro_app::build_app_context();
  std::map<std::string, std::string> files;
  for (const auto& asset : c.assets) files.emplace(std::string(asset.path), text_of(asset.bytes));
  // Exactly three files are expected: the page, one script and one stylesheet.
  ASSERT_EQ(files.size(), 3u);
  ASSERT_TRUE(files.contains("/index.html"));
  std::string script, style;
  for (const auto& [key, body] : files) {
    if (key == "/index.html") continue;
    EXPECT_TRUE(key.starts_with("/assets/index-")) << key;
    (key.ends_with(".js") ? script : style) = key;
    EXPECT_FALSE(body.empty()) << key;
  }
  ASSERT_FALSE(script.empty());
  ASSERT_TRUE(style.ends_with(".css")) << style;

  const auto& page = files["/index.html"];
  for (const char* part : {"<html lang=\"en\">", "charset=\"UTF-8\"", "width=device-width, initial-scale=1.0",
                           "content=\"dark light\"", "<title>Quarro LAN</title>", "<div id=\"root\"></div>"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // The page must link the exact built names, so a rebuild with new hashed names still passes
  // while a stale page does not.
  EXPECT_TRUE(std::regex_search(page, std::regex("<script type=\"module\" crossorigin src=\"" + script + "\">")))
      << page;
  EXPECT_TRUE(std::regex_search(page, std::regex("<link rel=\"stylesheet\" crossorigin href=\"" + style + "\">")))
      << page;
  EXPECT_TRUE(files[script].find("messageHandlers") != std::string::npos);

  // The page has no inline script: the hash is the one of its module script.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_TRUE(std::regex_match(c.csp_script_hash, std::regex("'sha256-[A-Za-z0-9+/]{43}='"))) << c.csp_script_hash;
  // With no inline script on the page, the embedded hash must match a fresh SHA-256 of the module
  // script's own bytes.
  EXPECT_EQ(c.csp_script_hash, csp_of(files[script]));
}

// The pages' policy: its directives, by name.
TEST(AppContext, PagesAreServedWithAPolicyThatAllowsTheApiServerOnly) {
  const auto c = quarro_app::build_app_context();
  std::map<std::string, std::string> directives;
  // Captures a directive name and its value without surrounding spaces, up to the next ";" or the
  // end of the policy.
  std::regex directive(R"(\s*([a-z-]+)\s+([^;]*[^;\s])\s*(;|$))");
  for (std::sregex_iterator it(c.csp.begin(), c.csp.end(), directive), end; it != end; ++it)
    EXPECT_TRUE(directives.emplace((*it)[1], (*it)[2]).second) << (*it)[1];
  EXPECT_EQ(directives["script-src"], "'self'");  // the shell adds the page script's hash
  // The app's own files and the API server (the host the build names), over TLS only.
  EXPECT_TRUE(std::regex_match(directives["connect-src"], std::regex(R"('self' https://([a-z0-9.:-]+) wss://\1)")))
      << directives["connect-src"];
  for (const char* closed : {"object-src", "frame-src", "child-src", "base-uri", "form-action", "frame-ancestors"})
    EXPECT_EQ(directives[closed], "'none'") << closed;
  // A host with a port is placed into both sources verbatim.
  EXPECT_NE(quarro_app::content_security_policy("h:8443").find("connect-src 'self' https://h:8443 wss://h:8443;"),
            std::string::npos);
}

// The build tool on front ends of the test's own: which script the hash
// covers, and what it refuses to embed.
class EmbedTool : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "dist" / "assets"); }

  void put(const std::string& path, const std::string& body) { std::ofstream(dir_ / "dist" / path) << body; }
  // The tool's exit status, and the generated source.
  std::pair<int, std::string> run(const fs::path& icon = QUARRO_APP_ICON) {
    auto out = dir_ / "out.cpp";
    auto ran = platform::testing::run(
        QUARRO_EMBED_ASSETS, {"--dist", (dir_ / "dist").string(), "--icon", icon.string(), "--output", out.string()});
    std::ifstream in(out);
    return {static_cast<int>(ran.status),
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
  }
  platform::testing::TempDir temp_{"quarro-embed"};
  // dir_ is initialised from temp_, so temp_ must stay declared first.
  const fs::path dir_ = temp_.path();
};

TEST_F(EmbedTool, HashCoversTheInlineScriptElseTheModuleScript) {
  put("assets/a.js", "console.log(1)");
  put("index.html", "<html><head><script type=\"module\" src=\"/assets/a.js\"></script></head></html>");
  auto [status, source] = run();
  ASSERT_EQ(status, 0);
  // With only a module script on the page, the hash covers the file it loads, and both paths
  // appear as quoted keys in the generated source.
  EXPECT_NE(source.find(csp_of("console.log(1)")), std::string::npos);
  EXPECT_NE(source.find("\"/assets/a.js\""), std::string::npos);
  EXPECT_NE(source.find("\"/index.html\""), std::string::npos);

  // The example of the content-security-policy documents.
  put("index.html", "<script SRC=/assets/a.js></script><SCRIPT>alert('Hello, world.');</script>");
  // This page has both a src script and an inline script, with upper-case tag names and an
  // unquoted attribute; the inline script's hash must be chosen.
  std::tie(status, source) = run();
  ASSERT_EQ(status, 0);
  EXPECT_NE(source.find("'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='"), std::string::npos);
}

TEST_F(EmbedTool, RefusesWhatItCannotEmbed) {
  put("assets/a.js", "x");
  const std::pair<const char*, const char*> pages[] = {
      {"two inline scripts", "<script>a()</script><script>b()</script>"},
      {"a script that is not built", "<script src=\"/assets/missing.js\"></script>"},
      {"no script", "<html></html>"},
      {"an unclosed script", "<script>a()"},
  };
  for (const auto& [what, page] : pages) {
    put("index.html", page);
    EXPECT_EQ(run().first, 1) << what;
  }
  // A valid page is restored first, so the exit status of 1 that follows can only come from the
  // bad icon, and then from the missing page.
  put("index.html", "<script src=/assets/a.js></script>");
  put("icon.txt", "not an icon");
  EXPECT_EQ(run(dir_ / "dist" / "icon.txt").first, 1);
  fs::remove(dir_ / "dist" / "index.html");
  EXPECT_EQ(run().first, 1);
}

TEST(AppContext, WindowIcon) {
  const auto c = quarro_app::build_app_context();
  ASSERT_EQ(c.icon.width, 32u);
  ASSERT_EQ(c.icon.height, 32u);
  ASSERT_EQ(c.icon.rgba.size(), 32u * 32u * 4u);
  // Alpha is the fourth byte of pixel (x, y); e.g. (16, 2) reads index (2 * 32 + 16) * 4 + 3 =
  // 323.
  auto alpha = [&](std::size_t x, std::size_t y) { return c.icon.rgba[(y * 32 + x) * 4 + 3]; };
  // Transparent corners around an opaque rounded square.
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 2), 255);
  EXPECT_EQ(alpha(16, 16), 255);
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < c.icon.rgba.size(); i += 4) {
    // Red, green and blue are packed into one 24-bit value, so more than four distinct values
    // shows the icon is not a flat fill.
    colours.insert(std::uint32_t{c.icon.rgba[i]} << 16 | std::uint32_t{c.icon.rgba[i + 1]} << 8 |
                   std::uint32_t{c.icon.rgba[i + 2]});
  }
  EXPECT_GT(colours.size(), 4u);
}

}  // namespace
