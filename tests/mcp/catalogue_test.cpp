// The catalogue agents see: identity, texts by their byte counts, and the tool list against
// its golden file (compared as parsed JSON: key order inside a schema is free).
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "mcp/catalogue.h"
#include "test_paths.h"

namespace {

namespace json = zarv_proto::json;
using namespace zarv_mcp;

// Objects compared without regard to key order; arrays in order.
bool same(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) {
    const auto& x = *a.as_object();
    const auto& y = *b.as_object();
    if (x.size() != y.size()) return false;
    for (const auto& [k, v] : x) {
      const json::Value* w = b.get(k);
      if (!w || !same(v, *w)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    const auto& x = *a.as_array();
    const auto& y = *b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  return a == b;
}

TEST(Catalogue, TextsByByteCount) {
  EXPECT_EQ(INSTRUCTIONS.size(), 1236u);
  EXPECT_EQ(find_tool("exec")->description.size(), 542u);
  EXPECT_EQ(find_tool("release_floor")->description.size(), 57u);
  EXPECT_EQ(find_tool("Exec"), nullptr);
  EXPECT_EQ(find_tool(""), nullptr);
}

TEST(Catalogue, ListMatchesGolden) {
  std::ifstream f(ZARV_SOURCE_DIR "/tests/mcp/golden/tools.json");
  ASSERT_TRUE(f) << "golden file";
  std::stringstream ss;
  ss << f.rdbuf();
  auto golden = json::parse_value(ss.str());
  ASSERT_TRUE(golden) << golden.error().text();
  const json::Value& list = *tool_list().get("tools");
  ASSERT_TRUE(same(list, *golden)) << json::to_indented(list);

  // The order agents see, and the shapes the golden file could hide by being regenerated.
  std::vector<std::string> names;
  for (const json::Value& t : *list.as_array()) {
    names.push_back(*t.get("name")->as_string());
    EXPECT_EQ(t.as_object()->size(), 3u);
    const json::Value& schema = *t.get("inputSchema");
    EXPECT_EQ(schema.get("title"), nullptr);
    EXPECT_EQ(schema.get("description"), nullptr);
    if (names.back() != "ports") {
      EXPECT_EQ(*schema.get("$schema"), json::Value("https://json-schema.org/draft/2020-12/schema"));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"exec", "ports", "propose_skill", "read", "release_floor",
                                             "request_floor", "request_secret", "reset", "search", "send", "skill",
                                             "tail", "timeline", "txn_status", "wait"}));
  EXPECT_EQ(json::to_compact(input_schema(nullptr)), R"({"type":"object","properties":{}})");
  EXPECT_EQ(json::to_compact(input_schema(find_tool("skill")->record)),
            json::to_compact(input_schema(find_tool("release_floor")->record)));
  EXPECT_EQ(input_schema(find_tool("timeline")->record).get("required"), nullptr);
}

}  // namespace
