#pragma once
// The active QoS policy store of this host and its enforcement with Linux
// traffic control: a policy limits the outgoing traffic of its source
// address on the interface that holds that address (an HTB class with the
// policy's rate, selected by a u32 filter on the source address).

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "standin_commands.hpp"

namespace platform::host::qos {

struct Policy {
  standins::QosParameters params;
  std::string interface;  // where the rule is applied; empty when no interface holds the address
};

std::expected<std::vector<Policy>, std::string> load();
std::optional<Policy> find(const std::string& name);
// New-NetQosPolicy: fails when the name exists.
std::expected<void, std::string> create(const standins::QosParameters& params);
// Set-NetQosPolicy: fails when the name does not exist.
std::expected<void, std::string> update(const standins::QosParameters& params);
// Remove-NetQosPolicy: fails when the name does not exist.
std::expected<void, std::string> remove(const std::string& name);

// Clears the rules found on the program's own adapters (the present
// devices) that no recorded policy accounts for, such as those of a policy
// whose record never reached the disk: no limit outlives its policy.
void remove_unrecorded_rules();

// The traffic-control commands (tc argument vectors) that apply a rate
// limit for a source prefix on an interface, and that take it away.
std::vector<std::vector<std::string>> apply_commands(const std::string& interface,
                                                     const standins::QosParameters& params);
std::vector<std::string> clear_command(const std::string& interface);

}  // namespace platform::host::qos
