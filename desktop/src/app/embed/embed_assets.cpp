// Build-time tool: writes a C++ source that holds the built front end's files,
// the content-security hash of the page's script and the 32 x 32 RGBA window
// icon taken from the bundle icon (.ico).
//
//   quarro_embed_assets --dist <dir> --icon <file.ico> --output <file.cpp>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::expected<Bytes, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// URL path -> bytes of every regular file under `dist`.
std::expected<std::map<std::string, Bytes>, std::string> collect(const fs::path& dist) {
  std::map<std::string, Bytes> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto key = "/" + fs::relative(it->path(), dist).generic_string();
    auto bytes = read_file(it->path());
    if (!bytes) return std::unexpected(bytes.error());
    files.emplace(std::move(key), std::move(*bytes));
  }
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", dist.string(), ec.message()));
  return files;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Script {
  std::optional<std::string> src;  // the src attribute's value
  std::string body;                // the text between the tags
};

std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  auto low = lower(tag);
  for (std::size_t at = low.find(name); at != std::string::npos; at = low.find(name, at + 1)) {
    bool starts = at > 0 && std::isspace(static_cast<unsigned char>(low[at - 1]));
    std::size_t i = at + name.size();
    while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i]))) ++i;
    if (!starts || i >= low.size() || low[i] != '=') continue;
    ++i;
    while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i]))) ++i;
    if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
      auto close = tag.find(tag[i], i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return std::string(tag.substr(i + 1, close - i - 1));
    }
    auto stop = tag.find_first_of(" \t\r\n>", i);
    return std::string(tag.substr(i, stop == std::string_view::npos ? std::string_view::npos : stop - i));
  }
  return std::nullopt;
}

std::expected<std::vector<Script>, std::string> scripts_of(std::string_view html) {
  std::vector<Script> scripts;
  auto low = lower(html);
  for (std::size_t at = low.find("<script"); at != std::string::npos; at = low.find("<script", at + 1)) {
    auto open_end = html.find('>', at);
    auto close = low.find("</script", open_end == std::string_view::npos ? at : open_end);
    if (open_end == std::string_view::npos || close == std::string::npos) {
      return std::unexpected("index.html has a script element without its end");
    }
    auto tag = html.substr(at, open_end - at);
    scripts.push_back({attribute(tag, "src"), std::string(html.substr(open_end + 1, close - open_end - 1))});
    at = close;
  }
  return scripts;
}

std::string csp_hash(std::span<const std::uint8_t> data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::array<unsigned char, 64> b64{};
  int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(size));
  return fmt::format("'sha256-{}'",
                     std::string_view(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n)));
}

// The page's script: its inline script when it has one, otherwise the
// module script it loads.
std::expected<std::string, std::string> page_script_hash(const std::map<std::string, Bytes>& files) {
  const auto& page = files.at("/index.html");
  auto scripts = scripts_of(std::string_view(reinterpret_cast<const char*>(page.data()), page.size()));
  if (!scripts) return std::unexpected(scripts.error());
  std::vector<const Script*> inline_scripts;
  for (const auto& s : *scripts) {
    if (!s.src && !s.body.empty()) inline_scripts.push_back(&s);
  }
  if (inline_scripts.size() > 1) {
    return std::unexpected(
        fmt::format("index.html has {} inline scripts; the app context holds one hash", inline_scripts.size()));
  }
  if (inline_scripts.size() == 1) {
    const auto& body = inline_scripts.front()->body;
    return csp_hash({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  }
  for (const auto& s : *scripts) {
    if (!s.src) continue;
    auto it = files.find(*s.src);
    if (it == files.end())
      return std::unexpected(fmt::format("index.html loads {}, which is not in the build", *s.src));
    return csp_hash(it->second);
  }
  return std::unexpected("index.html has no script");
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

// The 32 x 32 image of an .ico as RGBA rows, top row first. Only 32-bit
// uncompressed bitmaps are read.
std::expected<Bytes, std::string> icon_rgba(const Bytes& ico) {
  constexpr std::size_t kSize = 32;
  if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return std::unexpected("the icon is not an .ico file");
  const std::size_t count = le16(ico, 4);
  if (ico.size() < 6 + 16 * count) return std::unexpected("the icon's directory is cut short");
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    if (ico[entry] != kSize || ico[entry + 1] != kSize) continue;
    const std::size_t length = le32(ico, entry + 8), offset = le32(ico, entry + 12);
    if (offset + length > ico.size() || length < 40) return std::unexpected("the 32 x 32 image lies outside the file");
    if (le32(ico, offset) != 40 || le32(ico, offset + 4) != kSize || le32(ico, offset + 8) != 2 * kSize ||
        le16(ico, offset + 14) != 32 || le32(ico, offset + 16) != 0) {
      return std::unexpected("the 32 x 32 image must be an uncompressed 32-bit bitmap");
    }
    const std::size_t pixels = offset + 40;
    if (pixels + kSize * kSize * 4 > offset + length) return std::unexpected("the 32 x 32 image is cut short");
    Bytes rgba(kSize * kSize * 4);
    for (std::size_t y = 0; y < kSize; ++y) {
      const std::size_t src_row = pixels + (kSize - 1 - y) * kSize * 4;  // bitmaps store the bottom row first
      for (std::size_t x = 0; x < kSize; ++x) {
        const std::size_t s = src_row + x * 4, d = (y * kSize + x) * 4;
        rgba[d] = ico[s + 2];
        rgba[d + 1] = ico[s + 1];
        rgba[d + 2] = ico[s];
        rgba[d + 3] = ico[s + 3];
      }
    }
    return rgba;
  }
  return std::unexpected("the icon has no 32 x 32 image");
}

void write_array(std::string& out, std::string_view name, const Bytes& bytes) {
  // One more byte than the data, so that an empty file is a valid array.
  out += fmt::format("constexpr std::uint8_t {}[{}] = {{", name, bytes.size() + 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n";
    out += fmt::format("{},", bytes[i]);
  }
  out += "0};\n";
}

std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::expected<std::string, std::string> generate(const fs::path& dist, const fs::path& icon_path) {
  auto files = collect(dist);
  if (!files) return std::unexpected(files.error());
  if (!files->contains("/index.html")) return std::unexpected(fmt::format("{} has no index.html", dist.string()));
  auto hash = page_script_hash(*files);
  if (!hash) return std::unexpected(hash.error());
  auto ico = read_file(icon_path);
  if (!ico) return std::unexpected(ico.error());
  auto icon = icon_rgba(*ico);
  if (!icon) return std::unexpected(fmt::format("{}: {}", icon_path.string(), icon.error()));

  std::string out = "// Generated by quarro_embed_assets from the built front end; do not edit.\n";
  out += "#include \"embedded_assets.hpp\"\n\nnamespace quarro_app::embedded {\n\nnamespace {\n\n";
  std::size_t n = 0;
  for (const auto& [key, bytes] : *files) write_array(out, fmt::format("kFile{}", n++), bytes);
  write_array(out, "kIcon", *icon);
  out += "\nconstexpr shell::Asset kAssets[] = {\n";
  n = 0;
  for (const auto& [key, bytes] : *files) {
    out += fmt::format("    {{\"{}\", std::span<const std::uint8_t>(kFile{}, {})}},\n", escape(key), n++, bytes.size());
  }
  out += "};\n\n}  // namespace\n\n";
  out += "std::span<const shell::Asset> assets() { return kAssets; }\n";
  out += fmt::format("std::string_view csp_script_hash() {{ return \"{}\"; }}\n", *hash);
  out += fmt::format("shell::Icon icon() {{ return {{32, 32, std::span<const std::uint8_t>(kIcon, {})}}; }}\n",
                     icon->size());
  out += "\n}  // namespace quarro_app::embedded\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  if (argc != 7 || !options.contains("--dist") || !options.contains("--icon") || !options.contains("--output")) {
    std::fputs("usage: quarro_embed_assets --dist <dir> --icon <file.ico> --output <file.cpp>\n", stderr);
    return 2;
  }
  auto source = generate(options["--dist"], options["--icon"]);
  if (!source) {
    std::fprintf(stderr, "quarro_embed_assets: %s\n", source.error().c_str());
    return 1;
  }
  // Written beside and renamed, so that an interrupted run leaves no half file.
  const fs::path output = options["--output"];
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << *source;
    if (!out.flush()) {
      std::fprintf(stderr, "quarro_embed_assets: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  std::error_code ec;
  fs::rename(temp, output, ec);
  if (ec) {
    std::fprintf(stderr, "quarro_embed_assets: cannot write %s: %s\n", output.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
