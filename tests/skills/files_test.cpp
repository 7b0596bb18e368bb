// A port's skill files: their byte forms, the strict readers, the history file and the refusal
// of a skill directory that is a link.
#include "skills/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "proto/json.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace zarv_daemon::skills;
using zarv_store_test::slurp;
using zarv_store_test::spit;
using zarv_store_test::TempDir;

TEST(SkillFiles, SavedIsPrettyWithEveryKeyAndNoFinalNewline) {
  Saved s;
  s.published = true;
  s.notes = "n";
  s.version = 2;
  s.published_ms = 5;
  EXPECT_EQ(s.to_json_pretty(),
            "{\n  \"published\": true,\n  \"description\": null,\n  \"notes\": \"n\",\n  \"version\": 2,\n"
            "  \"published_ms\": 5,\n  \"digest\": null\n}");
}

TEST(SkillFiles, LearnedIsCompactInMemberOrder) {
  Learned l{3, 42, {}};
  l.facts.boots = 1;
  std::string json = l.to_json();
  EXPECT_TRUE(json.starts_with("{\"version\":3,\"next\":42,\"facts\":{\"bootloader\":null,\"autoboot\":null,"));
  EXPECT_NE(json.find("\"boots\":1,"), std::string::npos);
  // No string in this record contains a space, so any space found would come from the formatting.
  EXPECT_EQ(json.find(' '), std::string::npos);
}

// What skill.json and learned.json read as, for texts a person or a crash may leave behind.
TEST(SkillFiles, StrictReaders) {
  TempDir t;
  struct Case {
    std::string text;
    std::optional<Saved> saved;
  };
  Saved published;
  published.published = true;
  published.version = 3;
  // Unknown keys and surrounding white space are tolerated, and missing members keep their
  // defaults. A wrong type, a fraction, a negative number, a repeated member or trailing text
  // refuses the whole file. 4294967296 is 2^32, one more than 32 bits hold. The list form gives
  // members by position: published, description, notes, version.
  std::vector<Case> cases = {
      {"{}", Saved{}},
      {"{\"published\":true,\"version\":3,\"extra\":[1,{}]}", published},
      {"  {\"version\":3,\"published\":true}\n\n", published},
      {"[true,null,\"\",3]", published},  // the list form may end early
      {"{\"version\":\"3\"}", std::nullopt},
      {"{\"version\":3.0}", std::nullopt},
      {"{\"version\":-1}", std::nullopt},
      {"{\"version\":4294967296}", std::nullopt},
      {"{\"notes\":null}", std::nullopt},
      {"{\"version\":1,\"version\":2}", std::nullopt},
      {"{} x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    spit(t / "skill.json", c.text);
    EXPECT_EQ(read_json<Saved>(t / "skill.json"), c.saved) << c.text;
  }
  // A missing file looks the same to the caller as an unreadable one.
  EXPECT_EQ(read_json<Saved>(t / "missing.json"), std::nullopt);
}

TEST(SkillFiles, LearnedReadingRules) {
  TempDir t;
  struct Case {
    std::string text;
    bool readable;
    uint32_t version = 0;
  };
  // A missing version reads as 0, but next is required. Strictness reaches into the facts: a
  // repeated "boots" or an autoboot list without its second element refuses the whole record.
  std::vector<Case> cases = {
      {"{\"version\":3,\"next\":7,\"facts\":{}}", true, 3},
      {"{\"next\":7,\"facts\":{}}", true, 0},
      {"{\"version\":3,\"facts\":{}}", false},
      {"{\"version\":3,\"next\":7,\"facts\":{\"boots\":1,\"boots\":2}}", false},
      {"{\"version\":3,\"next\":7,\"facts\":{\"autoboot\":[\"Hit any key\"]}}", false},
      {"[3,7]", false},  // only skill.json and the facts may end early
  };
  for (const auto& c : cases) {
    spit(t / "learned.json", c.text);
    auto l = read_json<Learned>(t / "learned.json");
    EXPECT_EQ(l.has_value(), c.readable) << c.text;
    if (l) {
      EXPECT_EQ(l->version, c.version);
    }
  }
  // Storage keys are data and not member names, so a repeated one is accepted and the last value
  // wins. The autoboot delay may be null, as long as it is there.
  spit(t / "learned.json",
       "{\"version\":3,\"next\":9,\"facts\":{\"storage\":{\"NAND\":\"a\",\"NAND\":\"b\"},"
       "\"autoboot\":[\"Hit any key\",null]}}");
  auto l = read_json<Learned>(t / "learned.json");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->facts.storage.at("NAND"), "b");
  ASSERT_TRUE(l->facts.autoboot);
  EXPECT_EQ(l->facts.autoboot->second, std::nullopt);
  // What is written reads back the same.
  spit(t / "learned.json", l->to_json());
  EXPECT_EQ(read_json<Learned>(t / "learned.json"), l);
}

// Every one-byte change of a full learned.json either reads as a record that writes back to
// itself or is refused; nothing crashes (the sanitizers watch).
TEST(SkillFiles, MutatedLearnedJsonNeverBreaksTheReader) {
  // The record mixes text, numbers, nulls, nested lists and an escaped quote, so that the changes
  // below hit many kinds of token.
  Learned l{3, 123456789, {}};
  auto& f = l.facts;
  f.bootloader = "U-Boot 2024.01";
  f.autoboot = {{"Hit any key", 3}};
  f.storage["SPI NOR"] = "w25q128, 16 MiB";
  f.mtd["spi0.0"] = {zarv_daemon::learn::Partition{std::nullopt, "u-boot", 0, 262144}};
  f.proc_mtd = {zarv_daemon::learn::Partition{"mtd0", "u-boot", std::nullopt, 262144}};
  f.last_boot = -5;
  f.trouble["oom"] = {2, "Out of \"memory\"", 7};
  f.chatter = zarv_daemon::learn::Chatter{25, {"kernel"}, {}, std::nullopt};
  const std::string text = l.to_json();
  // Works in memory, without a file for each variant, and folds a syntax error and a refused
  // record into the same nullopt.
  auto decode = [](const std::string& t) -> std::optional<Learned> {
    auto v = zarv_proto::json::parse_value(t);
    if (!v) return std::nullopt;
    auto r = Learned::from_json(std::move(*v));
    if (!r) return std::nullopt;
    return std::move(*r);
  };
  // The unchanged text has to decode first, or the refusals below would prove nothing.
  ASSERT_EQ(decode(text), l);
  // The quote and the brace upset the structure, the x spoils numbers and literals, and 0x80 alone
  // is not valid UTF-8.
  const std::string replacements = "\"}x\x80";
  size_t readable = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Each position gives five variants: the byte removed, and the byte replaced by each of the
    // four above.
    std::vector<std::string> variants{text.substr(0, i) + text.substr(i + 1)};
    for (char c : replacements) {
      std::string m = text;
      m[i] = c;
      variants.push_back(std::move(m));
    }
    for (const std::string& m : variants) {
      auto got = decode(m);
      if (!got) continue;
      ++readable;
      // Compared with what was read, not with l, because a change inside a string or number may
      // give a different but valid record.
      EXPECT_EQ(decode(got->to_json()), got) << m;
    }
  }
  // Shows that the round trip above ran at least once and that not every variant was refused.
  EXPECT_GT(readable, 0u);
}

// The two texts differ only in the notes member, so its absence is what refuses the first; a null
// description is fine.
TEST(SkillFiles, ProposalNeedsNotes) {
  TempDir t;
  spit(t / "proposal.json", "{\"by\":\"claude\",\"time_ms\":1,\"description\":null}");
  EXPECT_EQ(read_json<Proposal>(t / "proposal.json"), std::nullopt);
  spit(t / "proposal.json", "{\"by\":\"claude\",\"time_ms\":1,\"notes\":\"x\",\"description\":null}");
  auto p = read_json<Proposal>(t / "proposal.json");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->notes, "x");
}

TEST(SkillFiles, ReadLimitIsFourMiB) {
  TempDir t;
  // Two bytes of JSON and READ_LIMIT - 2 spaces make exactly the limit. Trailing spaces are valid,
  // so the one added below changes nothing but the size.
  std::string text = "{}" + std::string(READ_LIMIT - 2, ' ');
  spit(t / "skill.json", text);
  EXPECT_EQ(read_json<Saved>(t / "skill.json"), Saved{});
  spit(t / "skill.json", text + " ");
  EXPECT_EQ(read_json<Saved>(t / "skill.json"), std::nullopt);
  auto r = read_text(t / "skill.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "file exceeds the size limit");
}

TEST(SkillFiles, LinkedDirectoryIsRefusedForReadsAndWrites) {
  TempDir t;
  fs::create_directory(t / "real");
  spit(t / "real" / "skill.json", "{\"published\":true}");
  // The file behind the link is readable and valid, so the refusals below can only come from the
  // link.
  fs::create_directory_symlink(t / "real", t / "port");
  EXPECT_EQ(read_json<Saved>(t / "port" / "skill.json"), std::nullopt);
  auto r = read_text(t / "port" / "skill.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), SYMLINK_DIR);
  auto w = write_atomic(t / "port" / "SKILL.md", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), SYMLINK_DIR);
  auto h = append_history(t / "port", Version{1, 2, "me", {}, "n"});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().display(), SYMLINK_DIR);
  // An error alone would not show that nothing was written through the link, so the real directory
  // is checked too.
  EXPECT_FALSE(fs::exists(t / "real" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(t / "real" / "history.jsonl"));
  // A file that is itself a link is not read through either.
  fs::create_directory(t / "p2");
  fs::create_symlink(t / "real" / "skill.json", t / "p2" / "skill.json");
  EXPECT_EQ(read_json<Saved>(t / "p2" / "skill.json"), std::nullopt);
  EXPECT_FALSE(write_atomic(t / "p2" / "skill.json", "{}"));
  // The refused write must also leave the link's target as it was.
  EXPECT_EQ(slurp(t / "real" / "skill.json"), "{\"published\":true}");
}

TEST(SkillFiles, MissingDirectory) {
  TempDir t;
  auto r = read_text(t / "none" / "SKILL.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), zarv_base::ErrorKind::NotFound);
  // Reading history treats a missing directory as no history, while appending to one reports
  // NotFound.
  EXPECT_TRUE(read_history(t / "none").empty());
  auto h = append_history(t / "none", Version{1, 2, "me", {}, "n"});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), zarv_base::ErrorKind::NotFound);
}

TEST(SkillHistory, KeepsFiftyLinesVerbatim) {
  TempDir t;
  // A blank line in the middle and CR LF endings: kept (and counted), endings made "\n".
  std::string old = "{\"a\":1}\r\n\r\nnot json\r\n";
  // Three lines above and 46 here make 49, so the first append reaches 50 without dropping any.
  for (int i = 0; i < 46; ++i) old += "{\"v\":" + std::to_string(i) + "}\n";
  spit(t / "history.jsonl", old);
  ASSERT_TRUE(append_history(t.path(), Version{7, 8, "me", std::string("d"), "n"}));
  std::string text = slurp(t / "history.jsonl");
  auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines[0], "{\"a\":1}");
  EXPECT_EQ(lines[1], "");
  // An entry must stay on one line, since the history holds one record per line.
  EXPECT_EQ(lines[49], "{\"version\":7,\"time_ms\":8,\"by\":\"me\",\"description\":\"d\",\"notes\":\"n\"}");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));

  ASSERT_TRUE(append_history(t.path(), Version{8, 9, "me", {}, "m"}));
  lines = split_lines(slurp(t / "history.jsonl"));
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines[0], "");  // the oldest line went
}

TEST(SkillHistory, ReadNewestFirstSkippingWhatDoesNotDecode) {
  TempDir t;
  // 600 KiB, chosen to be over the 512 KiB that reading otherwise stops at.
  std::string big(600 << 10, 'x');
  spit(t / "history.jsonl",
       "{\"version\":1,\"time_ms\":1,\"by\":\"a\",\"notes\":\"one\"}\n"
       "garbage\n\n"
       "{\"version\":2,\"time_ms\":2,\"by\":\"a\",\"by\":\"b\",\"notes\":\"dup\"}\n"
       "{\"version\":3,\"time_ms\":3,\"by\":\"a\",\"notes\":\"three\"}\n");
  auto h = read_history(t.path());
  // The garbage, the blank line and the entry with two "by" members are passed over without ending
  // the read.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].version, 3u);
  EXPECT_EQ(h[1].version, 1u);

  // An entry over 512 KiB is still shown when it is the newest; nothing older then fits.
  std::string text = slurp(t / "history.jsonl");
  // Appended last, which makes it the newest entry.
  text += Version{4, 4, "a", {}, big}.to_json() + "\n";
  spit(t / "history.jsonl", text);
  h = read_history(t.path());
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].version, 4u);
}

TEST(SkillHistory, TooLargeFailsTheAppend) {
  TempDir t;
  // One byte over 24 MiB.
  std::string huge((24 << 20) + 1, '\n');
  spit(t / "history.jsonl", huge);
  auto h = append_history(t.path(), Version{1, 1, "a", {}, "n"});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().display(), "file exceeds the size limit");
  // The failed append must not shorten or replace the existing history.
  EXPECT_EQ(fs::file_size(t / "history.jsonl"), huge.size());
}

}  // namespace
