#pragma once
// Configuration, device, policy and journal records exchanged between the daemon and its
// clients. Texts such as actions, modes and trust levels are carried unchanged; their meaning
// belongs to the configuration and the policy engine.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/record.h"

namespace zarv_proto::setup {

// The editable settings of one configured port.
struct PortFields {
  std::optional<std::string> description;
  std::optional<uint32_t> baud;
  bool autostart = false;
  std::optional<std::string> eol;
  std::optional<std::string> prompt;
  std::optional<std::string> pacing;
  std::optional<std::string> reset;
  std::optional<std::string> bootloader;
  std::vector<std::string> redact;  // patterns hidden from agents

  // The field a JSON key names (0..8), or 9 for any other key.
  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(PortFields)
};

// One configured port.
struct PortEntry {
  std::string name;
  std::string binding;   // readable text of the device match
  std::string bound_by;  // what the match identifies the device by
  PortFields fields;
  bool has_policy = false;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(PortEntry)
};

// One discovered serial device.
struct DeviceInfo {
  std::string node;
  std::string name;
  std::string label;
  std::string identity;
  std::optional<std::string> product;
  std::optional<std::string> manufacturer;
  std::optional<uint16_t> vid;
  std::optional<uint16_t> pid;
  std::optional<std::string> serial;
  std::optional<uint32_t> location;
  std::optional<std::string> driver;
  std::optional<std::string> port;  // configured port whose match selects this device
  bool system = false;              // not on USB
  std::vector<std::string> holders;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(DeviceInfo)
};

// One policy rule as text fields; a field that holds none does not restrict the rule. Written
// with the set fields only ({} when none is set).
struct RuleFields {
  std::optional<std::string> principal;
  std::optional<std::string> kind;
  std::optional<std::string> context;
  std::optional<std::string> payload;
  std::optional<std::string> unless;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(RuleFields)
};

// Write-rate limits of one scope, per principal per minute.
struct RateFields {
  uint32_t txn_per_min = 0;
  uint32_t bytes_per_min = 0;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(RateFields)
};

// The policy settings of one scope (global or one port).
struct PolicyFields {
  std::optional<std::string> default_action;        // JSON key "default"
  std::optional<std::vector<std::string>> packs;    // none: the scope does not name its packs
  std::vector<RuleFields> allow;
  std::vector<RuleFields> ask;
  std::vector<RuleFields> deny;
  std::optional<std::string> lines;
  std::optional<std::string> unattended;
  std::optional<std::string> mode;
  std::optional<RateFields> rate;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(PolicyFields)
};

// One built-in rule pack.
struct PackInfo {
  std::string name;
  std::string action;
  std::string title;
  std::string summary;
  bool is_default = false;  // JSON key "default"
  std::vector<RuleFields> rules;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(PackInfo)
};

// The trust entry of one agent.
struct AgentTrust {
  std::string name;
  std::string trust;
  std::vector<std::string> ports;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(AgentTrust)
};

// One entry of the agent-activity journal; the last five fields describe an agent's write.
struct JournalEntry {
  uint64_t time_ms = 0;
  std::string port;
  std::string kind;
  std::string text;
  std::optional<std::string> principal;
  std::optional<std::string> action;
  std::optional<std::string> payload;
  std::optional<std::string> outcome;
  std::optional<std::string> decision;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(JournalEntry)
};

}  // namespace zarv_proto::setup
