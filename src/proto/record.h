#pragma once
// The members every record, tagged value and message of the protocol has:
//   to_json(Writer&)   writes it into a compact or indented JSON output;
//   to_json()          its compact JSON text;  to_json_pretty()  its indented JSON text;
//   from_json(Value)   reads it from a parsed value (object or list form), consuming it;
//   debug()            its one-line diagnostic text form ("Omitted { lines: 1, from: 0, to: 9 }").
#include <string>

#include "proto/json.h"

#define ZARV_RECORD_MEMBERS(R)                                                  \
  bool operator==(const R&) const = default;                                    \
  void to_json(::zarv_proto::json::Writer& w) const;                            \
  std::string to_json() const;                                                  \
  std::string to_json_pretty() const;                                           \
  static ::zarv_proto::json::JsonResult<R> from_json(::zarv_proto::json::Value v); \
  void debug(std::string& out) const;                                           \
  std::string debug() const;
