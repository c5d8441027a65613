#pragma once
// The app the updater's tests run it in: version 0.1.0 of "Quarro LAN",
// with the program it installs over holding kOldBuild.

#include <string>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"

namespace shell::testing {

inline const std::string kOldBuild = "old build\n";

// The context of the app the updater runs in: version 0.1.0.
inline Context update_test_context(nlohmann::json updater_settings) {
  Context context;
  context.package.product_name = "Quarro LAN";
  context.package.crate_name = "quarro-lan-client";
  Version::parse("0.1.0", context.package.version);
  context.identifier = "quarro-lan";
  context.plugins["updater"] = std::move(updater_settings);
  return context;
}

}  // namespace shell::testing
