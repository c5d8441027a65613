// Stands in for a new version of the app: records how it was started (its
// executable, arguments and environment) in the file $QUARRO_PROBE_RECORD
// names, then ends.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

extern char** environ;

int main(int argc, char** argv) {
  const char* record = std::getenv("QUARRO_PROBE_RECORD");
  if (record == nullptr) return 2;
  std::error_code ec;
  nlohmann::json run = {{"exe", std::filesystem::read_symlink("/proc/self/exe", ec).string()},
                        {"argv", nlohmann::json::array()},
                        {"env", nlohmann::json::array()}};
  for (int i = 0; i < argc; ++i) run["argv"].push_back(argv[i]);
  for (char** e = environ; *e != nullptr; ++e) run["env"].push_back(*e);
  std::ofstream(record) << run.dump();
  return 0;
}
