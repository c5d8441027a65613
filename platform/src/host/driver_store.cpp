/*
 * Parses network-class INF driver packages into a Package and keeps copies of valid ones as
 * oemN.inf files in the state root's driver store. parse_inf first splits the text into sections
 * of key/value lines keyed by lower-case name, then checks [Version], turns DriverVer into a
 * FILETIME date and a packed 64-bit version, and follows [Manufacturer] to the models sections and
 * their install sections. add_package parses before it takes the StateLock, then holds the lock
 * while it scans for an identical copy and the next free number and writes, so two adders cannot
 * publish the same name. stored_packages reads without the lock and drops files that fail to read
 * or parse.
 */
#include "driver_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "host_root.hpp"
#include "platform/io_error.hpp"

namespace platform::host::drivers {

namespace fs = std::filesystem;

namespace {

// ASCII-only lowering; bytes outside A-Z, including UTF-8 sequences, pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Strips space, tab and CR from both ends, so lines of CRLF files lose their trailing CR; an
// all-blank input gives an empty string.
std::string trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

std::string unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Always yields at least one field, each trimmed: "" gives [""] and "a, b,," gives ["a", "b", "",
// ""]. Callers rely on element 0 existing.
std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = s.find(',', start);
    out.push_back(
        trim(std::string_view(s).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

struct Line {
  std::string key;  // empty for a line without "="
  std::string value;
};
using Sections = std::map<std::string, std::vector<Line>>;  // lower-case names

// A repeated section header reuses the same map entry through operator[], so its lines are
// appended to the earlier ones. Errors name the 1-based line number.
std::expected<Sections, std::string> split_sections(const std::string& text) {
  Sections sections;
  std::vector<Line>* current = nullptr;
  std::size_t start = 0;
  int line_no = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string raw = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    ++line_no;
    // A ';' outside quotes starts a comment.
    bool quoted = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Every quote toggles the state, so in `"a;b";c` the first ';' is kept and the comment
      // starts at the second.
      if (raw[i] == '"') quoted = !quoted;
      if (raw[i] == ';' && !quoted) {
        raw.resize(i);
        break;
      }
    }
    std::string line = trim(raw);
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']') return std::unexpected("line " + std::to_string(line_no) + ": bad section header");
      current = &sections[lower(trim(std::string_view(line).substr(1, line.size() - 2)))];
      continue;
    }
    if (current == nullptr)
      return std::unexpected("line " + std::to_string(line_no) + ": text before the first section");
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      // A line without '=' keeps its whole text as the value under an empty key; find never
      // matches such a line for a non-empty key.
      current->push_back({"", line});
    } else {
      current->push_back({trim(std::string_view(line).substr(0, eq)), trim(std::string_view(line).substr(eq + 1))});
    }
  }
  return sections;
}

// Section names must be passed in lower case because the map was built that way; keys compare
// case-insensitively and the first matching line wins.
std::optional<std::string> find(const Sections& sections, const std::string& section, const std::string& key) {
  auto it = sections.find(section);
  if (it == sections.end()) return std::nullopt;
  for (const auto& l : it->second) {
    if (lower(l.key) == lower(key)) return l.value;
  }
  return std::nullopt;
}

// %token% substitution from [Strings].
std::string expand(const Sections& sections, const std::string& value) {
  std::string v = unquote(value);
  // Only a value that is one whole %token% is replaced; an unknown token comes back with its
  // percent signs, e.g. "%Mfg%" stays "%Mfg%".
  if (v.size() >= 2 && v.front() == '%' && v.back() == '%') {
    if (auto s = find(sections, "strings", v.substr(1, v.size() - 2))) return unquote(*s);
  }
  return v;
}

std::optional<unsigned> parse_uint(const std::string& s, unsigned max) {
  // More than five digits is refused before the loop, so v stays at most 99999 and cannot overflow
  // before the max check.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Day count relative to 1970-01-01 in the proleptic Gregorian calendar, counting years from March
// so the leap day falls last. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe
// 135080, and 4*146097+135080-719468 gives 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned month_from_march = m > 2 ? m - 3 : m + 9;
  const unsigned doy = (153 * month_from_march + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::expected<Package, std::string> parse_inf(const std::string& text) {
  auto sections = split_sections(text);
  if (!sections) return std::unexpected(sections.error());
  auto signature = find(*sections, "version", "Signature");
  if (!signature) return std::unexpected("no [Version] Signature");
  std::string sig = lower(unquote(*signature));
  // The Signature comparison is on the unquoted, lower-cased text, so "$Windows NT$" in quotes is
  // accepted.
  if (sig != "$windows nt$" && sig != "$chicago$") return std::unexpected("unknown Signature " + *signature);
  auto class_guid = find(*sections, "version", "ClassGuid");
  if (!class_guid || lower(*class_guid) != "{4d36e972-e325-11ce-bfc1-08002be10318}") {
    return std::unexpected("not a package of the network class");
  }
  Package pkg;
  if (auto provider = find(*sections, "version", "Provider")) pkg.provider = expand(*sections, *provider);

  auto driver_ver = find(*sections, "version", "DriverVer");
  if (!driver_ver) return std::unexpected("no DriverVer");
  auto parts = split_commas(*driver_ver);
  if (parts.size() != 2) return std::unexpected("DriverVer is not \"mm/dd/yyyy,a.b.c.d\"");
  {
    std::string date = parts[0];
    auto s1 = date.find('/');
    auto s2 = s1 == std::string::npos ? s1 : date.find('/', s1 + 1);
    if (s2 == std::string::npos) return std::unexpected("bad DriverVer date");
    // Month 1..12, day 1..31 and year 1601..9999; zero values pass parse_uint and are refused on
    // the next line.
    auto m = parse_uint(date.substr(0, s1), 12);
    auto d = parse_uint(date.substr(s1 + 1, s2 - s1 - 1), 31);
    auto y = parse_uint(date.substr(s2 + 1), 9999);
    if (!m || !d || !y || *m == 0 || *d == 0 || *y < 1601) return std::unexpected("bad DriverVer date");
    // Days since 1601-01-01 times 864000000000 (100 ns ticks per day) give a FILETIME. For
    // 01/01/1970, days_from_civil(1601,1,1) is -134774, so days is 134774.
    const std::int64_t days = days_from_civil(*y, *m, *d) - days_from_civil(1601, 1, 1);
    pkg.date_filetime = static_cast<std::uint64_t>(days) * 864000000000ull;
  }
  {
    std::string ver = parts[1];
    std::vector<std::string> nums;
    std::size_t start = 0;
    for (;;) {
      std::size_t dot = ver.find('.', start);
      nums.push_back(ver.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (nums.size() != 4) return std::unexpected("DriverVer version is not a.b.c.d");
    for (const auto& n : nums) {
      auto v = parse_uint(n, 65535);
      if (!v) return std::unexpected("DriverVer version part out of range");
      pkg.version = (pkg.version << 16) | *v;
    }
    pkg.version_text = ver;
  }

  auto manufacturer = sections->find("manufacturer");
  if (manufacturer == sections->end() || manufacturer->second.empty()) return std::unexpected("no [Manufacturer]");
  for (const auto& entry : manufacturer->second) {
    // The manufacturer name comes from the first entry only; later entries still contribute their
    // models.
    if (pkg.manufacturer.empty()) pkg.manufacturer = expand(*sections, entry.key);
    auto targets = split_commas(entry.value);
    std::string base = lower(targets[0]);
    std::string models_section = base;
    for (std::size_t i = 1; i < targets.size(); ++i) {
      // The bare section is used unless an "NTamd64" decoration is listed: "Vendor, NTamd64" reads
      // [vendor.ntamd64]. Other decorations are ignored.
      if (lower(targets[i]) == "ntamd64") models_section = base + ".ntamd64";
    }
    auto models = sections->find(models_section);
    if (models == sections->end()) return std::unexpected("missing models section [" + models_section + "]");
    for (const auto& line : models->second) {
      auto fields = split_commas(line.value);
      // A model line needs a description key, an install section and a hardware id; empty ids
      // after the first are dropped on the next lines.
      if (line.key.empty() || fields.size() < 2 || fields[0].empty() || fields[1].empty()) {
        return std::unexpected("bad model line in [" + models_section + "]");
      }
      Model model;
      model.description = expand(*sections, line.key);
      model.install_section = fields[0];
      model.hardware_ids.assign(fields.begin() + 1, fields.end());
      std::erase_if(model.hardware_ids, [](const std::string& id) { return id.empty(); });
      // Only the install section's existence is checked here; its contents are not read.
      if (sections->find(lower(model.install_section)) == sections->end()) {
        return std::unexpected("missing install section [" + model.install_section + "]");
      }
      pkg.models.push_back(std::move(model));
    }
  }
  if (pkg.models.empty()) return std::unexpected("the package lists no hardware id");
  return pkg;
}

namespace {
fs::path store_dir() { return state_root() / "driverstore"; }
}  // namespace

std::vector<StoredPackage> stored_packages() {
  std::vector<StoredPackage> out;
  std::error_code ec;
  // A directory that cannot be opened or read ends the scan with whatever was collected, so a
  // missing store gives an empty list.
  for (fs::directory_iterator it(store_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("oem") || !name.ends_with(".inf")) continue;
    auto text = read_file(it->path());
    if (!text) continue;
    auto pkg = parse_inf(*text);
    if (!pkg) continue;
    out.push_back({it->path(), name, std::move(*pkg)});
  }
  // The number is the decimal run after "oem"; strtoul stops at ".inf" and gives 0 for a name with
  // no digits. Numeric order puts oem10 after oem9, unlike string order.
  auto number = [](const std::string& n) { return std::strtoul(n.c_str() + 3, nullptr, 10); };
  std::sort(out.begin(), out.end(), [&](const StoredPackage& a, const StoredPackage& b) {
    return number(a.published_name) < number(b.published_name);
  });
  return out;
}

std::expected<AddResult, std::string> add_package(const fs::path& inf) {
  auto text = read_file(inf);
  if (!text) return std::unexpected(platform::errno_message(text.error()));
  auto pkg = parse_inf(*text);
  if (!pkg) return std::unexpected("invalid driver package: " + pkg.error());
  // Parsing happens before the lock so a bad file does not hold other processes back.
  StateLock lock;
  if (lock.error() != 0) return std::unexpected(platform::errno_message(lock.error()));
  if (int err = make_dirs(store_dir()); err != 0) return std::unexpected(platform::errno_message(err));
  unsigned long next = 0;
  std::error_code ec;
  for (fs::directory_iterator it(store_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("oem") || !name.ends_with(".inf")) continue;
    // next ends one past the highest number seen: with oem0.inf and oem3.inf present the new file
    // is oem4.inf.
    next = std::max(next, std::strtoul(name.c_str() + 3, nullptr, 10) + 1);
    auto existing = read_file(it->path());
    // Identical bytes to a stored file return that file's name instead of publishing a second
    // copy.
    if (existing && *existing == *text) return AddResult{name, true};
  }
  const std::string published = "oem" + std::to_string(next) + ".inf";
  if (int err = write_file_atomic(store_dir() / published, *text); err != 0) {
    return std::unexpected(platform::errno_message(err));
  }
  return AddResult{published, false};
}

}  // namespace platform::host::drivers
