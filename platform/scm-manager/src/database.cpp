/*
 * Reads and writes the manager's service database and its per-service process records as
 * line-based key=value text. format_database writes next_id first, then one [service] block per
 * record. Strings are written as hex UTF-16 code units and the descriptor as hex bytes.
 * parse_database accepts blocks of that shape and checks ids against next_id at the end.
 * process_start_time reads /proc so that a saved ProcessRecord can be matched to the live process
 * with the same pid.
 */
#include "database.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/security.hpp"
#include "platform/service_control_host.hpp"

namespace platform::scm::manager {

namespace sec = platform::security;

namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Two lowercase digits per byte; for example, {0x01, 0xAB} becomes "01ab".
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto r = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
    // from_chars can succeed on a single digit, as in "7g", so the end-pointer test is what
    // rejects such a pair.
    if (r.ec != std::errc{} || r.ptr != text.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

std::string hex16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size() * 4);
  // Four digits per code unit, so a name containing an unpaired surrogate, which from_utf16 would
  // refuse, still round-trips.
  for (char16_t c : s) out += fmt::format("{:04x}", static_cast<unsigned>(c));
  return out;
}

std::optional<std::u16string> unhex16(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::u16string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    // At most four hex digits are parsed, which is at most 0xFFFF, so the cast to char16_t loses
    // nothing.
    auto r = std::from_chars(text.data() + i, text.data() + i + 4, v, 16);
    if (r.ec != std::errc{} || r.ptr != text.data() + i + 4) return std::nullopt;
    out.push_back(static_cast<char16_t>(v));
  }
  return out;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // A trailing newline adds no empty last line: "a\nb\n" gives {"a","b"}. Inner empty lines are
  // kept.
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

ServiceRecord* Database::find(std::u16string_view name) {
  for (auto& s : services)
    if (host::same_name(s.name, name)) return &s;
  return nullptr;
}

ServiceRecord* Database::find_id(std::uint64_t id) {
  for (auto& s : services)
    if (s.id == id) return &s;
  return nullptr;
}

std::optional<Database> parse_database(std::string_view text) {
  Database db;
  ServiceRecord* current = nullptr;
  for (auto line : lines_of(text)) {
    if (line.empty()) continue;
    if (line == "[service]") {
      // current points into db.services. emplace_back may move earlier records, but only the
      // newest one is ever written through current.
      current = &db.services.emplace_back();
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    // next_id may appear anywhere, even after blocks. Any other key before the first [service]
    // rejects the whole text.
    if (key == "next_id") {
      if (!parse_number(value, db.next_id)) return std::nullopt;
      continue;
    }
    if (current == nullptr) return std::nullopt;
    bool ok = true;
    // str sets ok rather than returning, so the one check below rejects the text on any field that
    // fails to decode.
    auto str = [&](std::u16string& out) {
      auto v = unhex16(value);
      if (v)
        out = std::move(*v);
      else
        ok = false;
    };
    if (key == "id")
      ok = parse_number(value, current->id);
    else if (key == "name")
      str(current->name);
    else if (key == "display_name")
      str(current->display_name);
    else if (key == "type")
      ok = parse_number(value, current->service_type);
    else if (key == "start_type")
      ok = parse_number(value, current->start_type);
    else if (key == "error_control")
      ok = parse_number(value, current->error_control);
    else if (key == "binary_path")
      str(current->binary_path);
    else if (key == "load_order_group")
      str(current->load_order_group);
    else if (key == "dependencies")
      str(current->dependencies);
    else if (key == "account")
      str(current->account);
    else if (key == "description")
      str(current->description);
    else if (key == "security") {
      auto v = unhex(value);
      // A descriptor that does not validate fails the whole load instead of being stored.
      if (v && sec::valid_security_descriptor(*v))
        current->security_descriptor = std::move(*v);
      else
        ok = false;
    } else if (key == "marked_for_delete")
      current->marked_for_delete = value == "1";
    // Unknown keys are skipped: a newer manager may add settings.
    if (!ok) return std::nullopt;
  }
  // This runs after all lines because next_id may come last. Each id must be nonzero and below
  // next_id; for example, next_id=3 admits only ids 1 and 2. A marked_for_delete value other than
  // "1" reads as false.
  for (const auto& s : db.services)
    if (s.id == 0 || s.id >= db.next_id || s.name.empty()) return std::nullopt;
  return db;
}

std::string format_database(const Database& db) {
  std::string out = fmt::format("next_id={}\n", db.next_id);
  for (const auto& s : db.services) {
    out += "[service]\n";
    out += fmt::format("id={}\n", s.id);
    out += fmt::format("name={}\n", hex16(s.name));
    out += fmt::format("display_name={}\n", hex16(s.display_name));
    out += fmt::format("type={}\nstart_type={}\nerror_control={}\n", s.service_type, s.start_type, s.error_control);
    out += fmt::format("binary_path={}\n", hex16(s.binary_path));
    out += fmt::format("load_order_group={}\n", hex16(s.load_order_group));
    out += fmt::format("dependencies={}\n", hex16(s.dependencies));
    out += fmt::format("account={}\n", hex16(s.account));
    out += fmt::format("description={}\n", hex16(s.description));
    out += fmt::format("security={}\n", hex(s.security_descriptor));
    out += fmt::format("marked_for_delete={}\n", s.marked_for_delete ? 1 : 0);
  }
  return out;
}

std::optional<ProcessRecord> parse_process_record(std::string_view text) {
  ProcessRecord p;
  bool have_pid = false, have_time = false;
  for (auto line : lines_of(text)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto v = line.substr(eq + 1);
    // A repeated key overwrites the earlier value, and a failed parse of the repeat clears its
    // flag.
    if (key == "pid") have_pid = parse_number(v, p.pid);
    if (key == "start_time") have_time = parse_number(v, p.start_time);
  }
  if (!have_pid || !have_time || p.pid == 0) return std::nullopt;
  return p;
}

std::string format_process_record(const ProcessRecord& p) {
  return fmt::format("pid={}\nstart_time={}\n", p.pid, p.start_time);
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  // A missing /proc entry leaves the text empty, and the rfind check then returns nullopt.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  std::istringstream fields_in(text.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (fields_in >> field) fields.push_back(field);
  // fields[0] is the state (field 3); the start time is field 22.
  if (fields.size() < 20) return std::nullopt;
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return std::nullopt;
  std::uint64_t t = 0;
  if (!parse_number(std::string_view(fields[19]), t)) return std::nullopt;
  return t;
}

}  // namespace platform::scm::manager
