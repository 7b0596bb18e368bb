// Random records checked against an independent JSON implementation, and random mutations
// fed to every record reader.
#include <random>

#include <gtest/gtest.h>

#include "oracle.h"
#include "record_samples.h"

using namespace zarv_proto;
using json::Value;

namespace {

std::string random_text(std::mt19937& rng) {
  static const char* pieces[] = {"a", "Z", "é", "\"", "\\", "\n", "\t", "\x01", "\x1b", "/", "\x7f", "😀", " ", "0", "{"};
  std::string s;
  int n = static_cast<int>(rng() % 7);
  for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

// Keeps every value's kind and range class, so that the record still reads.
void randomize_leaves(Value& v, std::mt19937& rng) {
  switch (v.kind()) {
    case Value::Kind::Bool: v = Value(rng() % 2 == 0); break;
    case Value::Kind::U64: {
      uint64_t n = *v.as_u64();
      if (n <= 0xFFFF)
        v = Value(uint64_t{rng() % 0x10000});
      else if (n <= 0xFFFFFFFFull)
        v = Value(uint64_t{rng()});
      else
        v = Value((uint64_t{rng()} << 32) | rng());
      break;
    }
    case Value::Kind::I64: v = Value(-static_cast<int64_t>(rng() % 100000) - 1); break;
    case Value::Kind::String: {
      std::string& s = *v.as_string();
      // One-character fields stay one character.
      if (s.size() <= 1 || (s.size() <= 4 && static_cast<unsigned char>(s[0]) >= 0xC0)) break;
      // Names of variants, kinds and contexts must stay as they are.
      static const char* keep[] = {"open", "busy", "faulted", "delegated", "observe", "shared", "line", "raw", "ctrl",
                                   "cursor", "head", "tail_lines", "linux", "uboot", "unknown", "timeout", "done"};
      for (const char* k : keep)
        if (s == k) return;
      s = random_text(rng);
      break;
    }
    case Value::Kind::Array: {
      auto& a = *v.as_array();
      for (Value& e : a) randomize_leaves(e, rng);
      break;
    }
    case Value::Kind::Object:
      for (auto& [k, e] : *v.as_object()) {
        if (k == "state" || k == "kind") continue;
        randomize_leaves(e, rng);
      }
      break;
    default: break;
  }
}

Value random_value(std::mt19937& rng, int depth) {
  switch (rng() % (depth > 2 ? 6 : 8)) {
    case 0: return Value();
    case 1: return Value(rng() % 2 == 0);
    case 2: return Value(uint64_t{rng()} * (rng() % 3));
    case 3: return Value(-static_cast<int64_t>(rng() % 10) - 1);
    case 4: return Value(1.5);
    case 5: return Value(random_text(rng));
    case 6: {
      json::Array a;
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) a.push_back(random_value(rng, depth + 1));
      return Value(std::move(a));
    }
    default: {
      json::Object o;
      static const char* keys[] = {"name", "state", "kind", "value", "port", "x", "holders", "error", "up", "fields"};
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
        o.emplace_back(keys[rng() % std::size(keys)], random_value(rng, depth + 1));
      return Value(std::move(o));
    }
  }
}

// One structural change somewhere in the tree.
void mutate(Value& v, std::mt19937& rng, int depth = 0) {
  if (auto* o = v.as_object(); o && !o->empty() && rng() % 3 != 0) {
    size_t i = rng() % o->size();
    switch (rng() % 5) {
      case 0: o->erase(o->begin() + static_cast<long>(i)); return;
      case 1: o->push_back((*o)[i]); return;  // a repeated key
      case 2: (*o)[i].second = random_value(rng, depth); return;
      case 3: std::swap((*o)[i], o->back()); return;
      default: mutate((*o)[i].second, rng, depth + 1); return;
    }
  }
  if (auto* a = v.as_array(); a && !a->empty() && rng() % 3 != 0) {
    size_t i = rng() % a->size();
    switch (rng() % 4) {
      case 0: a->erase(a->begin() + static_cast<long>(i)); return;
      case 1: a->push_back(random_value(rng, depth)); return;
      case 2: (*a)[i] = random_value(rng, depth); return;
      default: mutate((*a)[i], rng, depth + 1); return;
    }
  }
  v = random_value(rng, depth);
}

// Object form to list form, by the order of the keys (records accept both).
Value to_list_form(const Value& v) {
  const json::Object* o = v.as_object();
  if (!o) return v;
  json::Array a;
  for (const auto& [k, e] : *o) a.push_back(e);
  return Value(std::move(a));
}

}  // namespace

TEST(RecordsOracle, RandomRecordsMatchPythonJson) {
  std::mt19937 rng(1234);
  std::vector<std::string> texts, indented;
  for (const auto& kind : proto_test::record_kinds()) {
    int made = 0;
    for (int round = 0; round < 60; ++round) {
      const std::string& sample = kind.samples[round % kind.samples.size()];
      Value v = *json::parse_value(sample);
      randomize_leaves(v, rng);
      auto written = kind.read_write(std::move(v));
      if (!written) continue;
      ++made;
      texts.push_back(written->first);
      indented.push_back(written->second);
      // What we wrote reads back to the same record.
      auto again = kind.read_write(*json::parse_value(written->first));
      ASSERT_TRUE(again.has_value()) << kind.name << ": " << written->first;
      EXPECT_EQ(again->first, written->first);
      auto from_indented = kind.read_write(*json::parse_value(written->second));
      ASSERT_TRUE(from_indented.has_value()) << kind.name;
      EXPECT_EQ(from_indented->first, written->first);
    }
    EXPECT_GT(made, 0) << kind.name;
  }
  auto dumps = proto_test::python_dumps(texts);
  ASSERT_EQ(dumps.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(dumps[i].first, texts[i]);
    EXPECT_EQ(dumps[i].second, indented[i]);
  }
}

TEST(RecordsOracle, ListFormReadsLikeObjectForm) {
  for (const auto& kind : proto_test::record_kinds()) {
    if (kind.name == "Since" || kind.name == "PortState" || kind.name == "Mode" || kind.name == "SendInput") continue;
    for (const auto& sample : kind.samples) {
      Value v = *json::parse_value(sample);
      // Records whose optional keys may be left out in writing have no fixed list shape.
      if (kind.name == "PortInfo" || kind.name == "TxnResult" || kind.name == "RuleFields" || kind.name == "SearchMatch")
        continue;
      auto a = kind.read_write(to_list_form(v));
      ASSERT_TRUE(a.has_value()) << kind.name << ": " << sample;
      EXPECT_EQ(a->first, sample) << kind.name;
    }
  }
}

TEST(RecordsOracle, MutatedInputNeverCrashes) {
  std::mt19937 rng(99);
  const auto kinds = proto_test::record_kinds();
  size_t read_ok = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    const auto& kind = kinds[rng() % kinds.size()];
    const std::string& sample = kind.samples[rng() % kind.samples.size()];
    if (round % 2 == 0) {
      Value v = *json::parse_value(sample);
      if (rng() % 4 == 0) v = to_list_form(v);
      for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; ++m) mutate(v, rng);
      (kind.read_write(std::move(v)) ? read_ok : refused)++;
    } else {
      std::string s = sample;
      for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n && !s.empty(); ++m) {
        size_t at = rng() % s.size();
        static const char alphabet[] = "{}[]\",:0123456789-.etrunlfasx\\ ";
        if (rng() % 2)
          s[at] = alphabet[rng() % (sizeof alphabet - 1)];
        else
          s.erase(at, 1);
      }
      auto v = json::parse_value(s);
      if (!v) continue;
      (kind.read_write(std::move(*v)) ? read_ok : refused)++;
    }
  }
  EXPECT_GT(read_ok, 0u);
  EXPECT_GT(refused, 0u);
}
