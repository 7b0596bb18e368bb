#pragma once
// Reads a JSON text as T and gives what came out: the value's diagnostic text form, or
// "error: " and the error text.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "proto/json.h"

namespace proto_test {

template <class T>
std::string read_as(std::string_view text) {
  auto v = zarv_proto::json::parse_value(text);
  if (!v) return "parse error: " + v.error().text();
  auto r = T::from_json(std::move(*v));
  if (!r) return "error: " + r.error().text();
  return r->debug();
}

// A table row: JSON text in, text form or "error: ..." out.
struct Row {
  std::string json;
  std::string expect;
};

template <class T>
void check_rows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) EXPECT_EQ(read_as<T>(row.json), row.expect) << row.json;
}

// Writes compactly and indented, reads both back, and checks they are equal to the original.
template <class T>
void check_round_trip(const T& value) {
  for (bool indented : {false, true}) {
    std::string out;
    zarv_proto::json::Writer w(out, indented);
    value.to_json(w);
    auto v = zarv_proto::json::parse_value(out);
    ASSERT_TRUE(v.has_value()) << out;
    auto back = T::from_json(std::move(*v));
    ASSERT_TRUE(back.has_value()) << out << ": " << back.error().text();
    EXPECT_TRUE(*back == value) << out;
  }
}

}  // namespace proto_test
