/*
 * Supplies random input for the record tests in two strengths. randomize_leaves changes the values
 * of a parsed record but keeps its shape, so that it should still read, while mutate breaks the
 * structure and may leave something no record accepts. Both draw new content from random_text,
 * mutate by way of random_value. The caller owns the generator and passes it by reference, so with
 * a fixed seed the order of calls decides the data, and an added draw changes what follows.
 */
#pragma once
// Random JSON values and structural mutations for the oracle and mutation tests.
#include <random>
#include <string>
#include <utility>

#include "proto/json.h"

namespace proto_test {

using zarv_proto::json::Value;
namespace json = zarv_proto::json;


// Joins 0 to 6 pieces, so the empty string occurs too. The pieces include characters that JSON
// must escape, such as the quote, the backslash and control characters, and multi-byte ones, which
// are added whole.
inline std::string random_text(std::mt19937& rng) {
  static const char* pieces[] = {"a", "Z", "é", "\"", "\\", "\n", "\t", "\x01", "\x1b", "/", "\x7f", "😀", " ", "0", "{"};
  std::string s;
  int n = static_cast<int>(rng() % 7);
  for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

// Keeps every value's kind and range class, so that the record still reads.
inline void randomize_leaves(Value& v, std::mt19937& rng) {
  switch (v.kind()) {
    case Value::Kind::Bool: v = Value(rng() % 2 == 0); break;
    case Value::Kind::U64: {
      uint64_t n = *v.as_u64();
      // The new number is drawn from the same width as the old one, so that a field with a narrow
      // type can still take it. For example, 8080 becomes something from 0 to 65535, and 115200
      // may become any 32-bit number.
      if (n <= 0xFFFF)
        v = Value(uint64_t{rng() % 0x10000});
      else if (n <= 0xFFFFFFFFull)
        v = Value(uint64_t{rng()});
      else
        v = Value((uint64_t{rng()} << 32) | rng());
      break;
    }
    // Gives -1 down to -100000 and never 0, so the value stays negative. The cast comes before the
    // minus because negating the unsigned result would wrap around.
    case Value::Kind::I64: v = Value(-static_cast<int64_t>(rng() % 100000) - 1); break;
    case Value::Kind::String: {
      std::string& s = *v.as_string();
      // One-character fields stay one character.
      if (s.size() == 1 || (s.size() >= 2 && s.size() <= 4 && static_cast<unsigned char>(s[0]) >= 0xC0)) break;
      // Names of variants, kinds and contexts must stay as they are.
      static const char* keep[] = {"open", "busy", "faulted", "delegated", "observe", "shared", "line", "raw", "ctrl",
                                   "cursor", "head", "tail_lines", "linux", "uboot", "unknown", "timeout", "done",
                                   "once", "deny", "always", "absent", "idle"};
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
        // The whole value under such a key is skipped, not just a tag string. The state object
        // inside a PortInfo therefore keeps its holders or error text unchanged.
        if (k == "state" || k == "kind" || k == "type") continue;
        randomize_leaves(e, rng);
      }
      break;
    // Nulls and floating point numbers stay as they are.
    default: break;
  }
}

inline Value random_value(std::mt19937& rng, int depth) {
  // Cases 6 and 7 build containers and are out of reach once depth is above 2, which bounds the
  // recursion: values at depth 3 are leaves.
  switch (rng() % (depth > 2 ? 6 : 8)) {
    case 0: return Value();
    case 1: return Value(rng() % 2 == 0);
    // The factor is 0, 1 or 2, which gives zero, a 32-bit number, or one that can exceed the u32
    // range.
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
      // Keys are appended without looking for an earlier one, so an object may hold the same key
      // twice.
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
        o.emplace_back(keys[rng() % std::size(keys)], random_value(rng, depth + 1));
      return Value(std::move(o));
    }
  }
}

// One structural change somewhere in the tree.
inline void mutate(Value& v, std::mt19937& rng, int depth = 0) {
  // About one time in three a container that is not empty is passed over here and replaced as a
  // whole at the end. Leaves and empty containers also end there, which stops the descent. depth
  // is handed on to random_value, so replacements deep in the tree stay small.
  if (auto* o = v.as_object(); o && !o->empty() && rng() % 3 != 0) {
    size_t i = rng() % o->size();
    switch (rng() % 5) {
      case 0: o->erase(o->begin() + static_cast<long>(i)); return;
      case 1: o->push_back((*o)[i]); return;  // a repeated key
      case 2: (*o)[i].second = random_value(rng, depth); return;
      // Changes the key order only. When i is already the last entry, the object stays as it was.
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
inline Value to_list_form(const Value& v) {
  const json::Object* o = v.as_object();
  if (!o) return v;
  json::Array a;
  // Converts the outer level only; nested records keep their object form.
  for (const auto& [k, e] : *o) a.push_back(e);
  return Value(std::move(a));
}


}  // namespace proto_test
