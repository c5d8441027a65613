#pragma once
// Driver packages (INF files) and the state root's driver store.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::host::drivers {

struct Model {
  std::string description;
  std::string install_section;
  std::vector<std::string> hardware_ids;  // the hardware id, then compatible ids
};

struct Package {
  std::string provider;
  std::string manufacturer;
  std::uint64_t version = 0;        // DriverVer's four 16-bit parts, high to low
  std::string version_text;         // "a.b.c.d"
  std::uint64_t date_filetime = 0;  // DriverVer's date
  std::vector<Model> models;
};

// Parses an INF of the network class; the error text says what is wrong.
std::expected<Package, std::string> parse_inf(const std::string& text);

struct StoredPackage {
  std::filesystem::path inf_path;  // inside the store
  std::string published_name;      // "oem0.inf"
  Package package;
};

// Copies a valid package into the store; returns its published name and
// whether the same package was there already.
struct AddResult {
  std::string published_name;
  bool already_present = false;
};
std::expected<AddResult, std::string> add_package(const std::filesystem::path& inf);

// The store's packages that parse, in published-name order.
std::vector<StoredPackage> stored_packages();

}  // namespace platform::host::drivers
