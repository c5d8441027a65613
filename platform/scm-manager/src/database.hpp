#pragma once
// The service database and the record of a service's running process, in
// their text forms (one `key=value` per line; names in UTF-16 code units as
// hex, lossless for any name).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_control.hpp"

namespace platform::scm::manager {

struct ServiceRecord {
  std::uint64_t id = 0;  // unique for each created service; names its run folder
  std::u16string name;
  std::u16string display_name;
  std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t start_type = SERVICE_DEMAND_START;
  std::uint32_t error_control = SERVICE_ERROR_NORMAL;
  std::u16string binary_path;
  std::u16string load_order_group;
  std::u16string dependencies;
  std::u16string account;
  std::u16string description;
  std::vector<std::uint8_t> security_descriptor;
  bool marked_for_delete = false;
};

struct Database {
  std::uint64_t next_id = 1;
  std::vector<ServiceRecord> services;

  ServiceRecord* find(std::u16string_view name);
  ServiceRecord* find_id(std::uint64_t id);
};

// nullopt for text that is not a whole database.
std::optional<Database> parse_database(std::string_view text);
std::string format_database(const Database& db);

// The process the manager last started for a service, kept so that a later
// manager can end it when this one is gone.
struct ProcessRecord {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // from /proc, guards against pid reuse
};
std::optional<ProcessRecord> parse_process_record(std::string_view text);
std::string format_process_record(const ProcessRecord& p);

// The start time of a running (not zombie) process.
std::optional<std::uint64_t> process_start_time(pid_t pid);

}  // namespace platform::scm::manager
