// Random records checked against an independent JSON implementation, and random mutations
// fed to every record reader.
#include <random>

#include <gtest/gtest.h>

#include "oracle.h"
#include "random_values.h"
#include "record_samples.h"

using namespace zarv_proto;
using json::Value;

using namespace proto_test;


// Each sample is randomized, read as its record and written in both forms, and each form must read
// back to a record that writes the same compact text. The collected texts are then compared with
// what python_dumps returns for them. The seed is fixed, so a failure can be repeated.
TEST(RecordsOracle, RandomRecordsMatchPythonJson) {
  std::mt19937 rng(1234);
  std::vector<std::string> texts, indented;
  for (const auto& kind : proto_test::record_kinds()) {
    int made = 0;
    for (int round = 0; round < 60; ++round) {
      // Takes the samples in turn: with two samples, 60 rounds use each 30 times. The text is
      // parsed anew each round, so random changes do not pile up.
      const std::string& sample = kind.samples[round % kind.samples.size()];
      Value v = *json::parse_value(sample);
      randomize_leaves(v, rng);
      auto written = kind.read_write(std::move(v));
      // A randomized record may be refused, and that is not a failure here. The check on made
      // after the loop keeps a kind from passing without a single record written.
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
  // Must stop the test on a mismatch, because the loop below uses one index for dumps, texts and
  // indented.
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
      // An equal text shows that the list positions follow the order in which the keys are
      // written.
      EXPECT_EQ(a->first, sample) << kind.name;
    }
  }
}

// Even rounds change the parsed tree and odd rounds change the text itself, so the parser meets
// broken input as well as the record readers.
TEST(RecordsOracle, MutatedInputNeverCrashes) {
  std::mt19937 rng(99);
  const auto kinds = proto_test::record_kinds();
  size_t read_ok = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    const auto& kind = kinds[rng() % kinds.size()];
    const std::string& sample = kind.samples[rng() % kind.samples.size()];
    if (round % 2 == 0) {
      Value v = *json::parse_value(sample);
      // About a quarter of the tree rounds start from the list form, so the readers meet damaged
      // lists as well as damaged objects.
      if (rng() % 4 == 0) v = to_list_form(v);
      for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; ++m) mutate(v, rng);
      (kind.read_write(std::move(v)) ? read_ok : refused)++;
    } else {
      std::string s = sample;
      for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n && !s.empty(); ++m) {
        size_t at = rng() % s.size();
        // The alphabet is mostly characters with a meaning in JSON, which gives the changed text a
        // fair chance to parse. The minus one below leaves out the terminating zero.
        static const char alphabet[] = "{}[]\",:0123456789-.etrunlfasx\\ ";
        if (rng() % 2)
          s[at] = alphabet[rng() % (sizeof alphabet - 1)];
        else
          s.erase(at, 1);
      }
      auto v = json::parse_value(s);
      // Text that does not parse never reaches a record reader and adds to neither count.
      if (!v) continue;
      (kind.read_write(std::move(*v)) ? read_ok : refused)++;
    }
  }
  // Both outcomes must occur; otherwise the mutations would be too weak or too strong to exercise
  // both paths.
  EXPECT_GT(read_ok, 0u);
  EXPECT_GT(refused, 0u);
}
