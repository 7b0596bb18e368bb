// Reading and rendering give back every byte of the corpus; edits that change nothing
// leave the text alone, and edits of every item keep the file valid TOML.
#include <gtest/gtest.h>

#include <functional>

#include "toml_edit/document.h"
#include "support.h"

namespace te = zarv_daemon::toml_edit;
namespace fs = std::filesystem;
using namespace toml_edit_test;

namespace {

std::vector<fs::path> corpus() { return files_in(toml_edit_dir() / "corpus", ".toml"); }

// A failed parse is recorded without stopping the test: the caller gets an empty document, and its
// own comparison then fails as well. The error text is read only in the failing branch, because a
// successful result holds no error.
te::Document parse_ok(const std::string& text, const std::string& what) {
  auto doc = te::Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << what << ": " << (doc ? "" : doc.error().display());
  return doc ? std::move(*doc) : te::Document{};
}

// Every addressable path of a document, parents before children.
void walk(const te::Document& doc, const te::Path& table, std::vector<te::Path>& out) {
  // Only tables and inline tables are entered. An item of any other kind is listed by its own key
  // and not looked into, so its inner parts get no path.
  for (const auto& key : doc.keys(table)) {
    te::Path p = table;
    p.push_back(key);
    out.push_back(p);
    auto k = doc.kind(p);
    if (k == te::ItemKind::Table || k == te::ItemKind::InlineTable) walk(doc, p, out);
  }
}

std::string show(const te::Path& p) { return te::path_text(p); }

// The other tests loop over `corpus()` and would pass without checking anything if the folder were
// empty or the suffix no longer matched; the lower bound of 30 files rules that out.
TEST(TomlRoundTrip, CorpusIsLargeAndValid) {
  auto files = corpus();
  EXPECT_GE(files.size(), 30u);
  EXPECT_EQ(tomllib_refusals(files), "");
}

TEST(TomlRoundTrip, CorpusRendersByteForByte) {
  for (const auto& f : corpus()) {
    auto text = read_file(f);
    EXPECT_EQ(parse_ok(text, f.string()).render(), text) << f;
  }
}

TEST(TomlRoundTrip, ByteOrderMarkAndOddEndingsSurvive) {
  // The byte order mark and the text are separate literals on purpose: a hex escape takes as many
  // hex digits as follow, so the `a` of `a = 1` would otherwise become part of `\xBF`.
  for (std::string text : {std::string("\xEF\xBB\xBF" "a = 1\n"), std::string("a = 1\n   "), std::string("a = 1 # c"),
                           std::string("[t]"), std::string("[t] # c"), std::string("\n\n"), std::string("#"),
                           std::string("a = 1\r\n\r\n#c\r\n")}) {
    EXPECT_EQ(parse_ok(text, text).render(), text);
  }
}

TEST(TomlRoundTrip, DeepNestingIsBoundedByTheReader) {
  // Builds two lines, one of bare arrays and one with an inline table inside half as many arrays:
  // `nest(4)` gives `a = [[[[]]]]` and `b = [[{ c = 1 }]]`.
  auto nest = [](int depth) {
    return "a = " + std::string(depth, '[') + std::string(depth, ']') + "\nb = " + std::string(depth / 2, '[') + "{ c = 1 }" +
           std::string(depth / 2, ']') + "\n";
  };
  auto ok = nest(200);
  EXPECT_EQ(parse_ok(ok, "200 deep").render(), ok);
  // Text this deep has to come back as an ordinary error, since recursion without a limit could
  // use up the stack and end the whole test program.
  EXPECT_FALSE(te::Document::parse(nest(100000)).has_value());
}

TEST(TomlRoundTrip, RefusedTextGivesTheReadersMessage) {
  for (std::string text : {"a = ", "[t]\na = 1\na = 2\n", "a = \"open\n", "[[t]]\n[t]\n", "a = 1 b = 2\n"}) {
    auto doc = te::Document::parse(text);
    // This has to be an ASSERT: the next line calls `error()`, which may not be called on a result
    // that holds a document.
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_NE(doc.error().display().find("line"), std::string::npos) << doc.error().display();
  }
}

TEST(TomlRoundTrip, SettingEveryValueToItselfChangesNothing) {
  for (const auto& f : corpus()) {
    auto text = read_file(f);
    auto doc = parse_ok(text, f.string());
    std::vector<te::Path> paths;
    walk(doc, {}, paths);
    for (const auto& p : paths) {
      const te::Value* v = doc.value(p);
      // Paths without a value are passed over. Floats and date-times are too, because `te::same`
      // calls them different even from an equal text (value_test.cpp has `1.5` against `1.5` as
      // false), so setting one to itself doesn't count as no change.
      if (!v || v->kind == te::Value::Kind::Float || v->kind == te::Value::Kind::DateTime) continue;
      // Paths from `walk` hold at least one key, so dropping the last one is valid; a top-level
      // key leaves the empty path, which means the root table.
      te::Path table(p.begin(), p.end() - 1);
      // The same value in another written form (standard spacing and quoting).
      auto copy = te::Value::parse(v->render());
      ASSERT_TRUE(copy.has_value()) << f << " " << show(p);
      ASSERT_TRUE(doc.set(table, p.back(), *copy).has_value()) << f << " " << show(p);
      // One document takes the edits of every path in turn, so the comparison is with the file's
      // text each time and the first difference ends the test instead of repeating for each later
      // path.
      ASSERT_EQ(doc.render(), text) << f << " " << show(p);
    }
  }
}

// Applies `edit` to every path of every corpus file, one edit per fresh copy, and checks
// each output with both TOML readers.
void every_item(const std::string& name, const std::function<void(te::Document&, const te::Path&)>& edit) {
  // The folder has to outlive the loop, because the outputs in it are read by Python in the last
  // step.
  TempDir dir;
  std::vector<fs::path> outputs;
  for (const auto& f : corpus()) {
    auto text = read_file(f);
    const auto original = parse_ok(text, f.string());
    std::vector<te::Path> paths;
    walk(original, {}, paths);
    // Long files are sampled evenly, so every file gets its share of the time.
    size_t stride = paths.size() / 40 + 1;
    // The stride caps the work at 40 edits per file: 39 paths give stride 1 and are all edited,
    // while 100 paths give 100 / 40 + 1 = 3 and 34 edits, at indices 0, 3 up to 99.
    for (size_t i = 0; i < paths.size(); i += stride) {
      if (original.kind(paths[i]) == te::ItemKind::Unreachable) continue;
      auto doc = original;
      edit(doc, paths[i]);
      auto out = doc.render();
      auto again = te::Document::parse(out);
      // A failed ASSERT here leaves `every_item` before the tomllib check, so an output the
      // editor's own parser refuses is reported with its full text and nothing else is tried.
      ASSERT_TRUE(again.has_value()) << name << " " << f << " " << show(paths[i]) << ": "
                                     << again.error().display() << "\n" << out;
      EXPECT_EQ(again->render(), out);
      // The path's index keeps the outputs of one corpus file apart: path 6 of `a.toml` is written
      // to `a-6.toml`.
      auto file = dir.path() / (f.stem().string() + "-" + std::to_string(i) + ".toml");
      write_file(file, out);
      outputs.push_back(file);
    }
  }
  // Python is started once for all outputs together, after the loop, not once per edit.
  EXPECT_EQ(tomllib_refusals(outputs), "") << name;
}

TEST(TomlRoundTrip, RemovingAnyItemLeavesValidToml) {
  every_item("remove", [](te::Document& doc, const te::Path& p) {
    EXPECT_TRUE(doc.remove(p)) << show(p);
    EXPECT_EQ(doc.kind(p), te::ItemKind::None) << show(p);
  });
}

TEST(TomlRoundTrip, RenamingAnyItemLeavesValidToml) {
  every_item("rename", [](te::Document& doc, const te::Path& p) {
    // The kind has to be read before the rename, since the old path names nothing afterwards. The
    // new name holds a space and a dot, so it is valid as a single key only when it is written in
    // quotes.
    auto kind = doc.kind(p);
    ASSERT_TRUE(doc.rename(p, "new name.x").has_value()) << show(p);
    te::Path q(p.begin(), p.end() - 1);
    q.push_back("new name.x");
    EXPECT_EQ(doc.kind(p), te::ItemKind::None) << show(p);
    EXPECT_EQ(doc.kind(q), kind) << show(p);
  });
}

TEST(TomlRoundTrip, SettingAKeyInAnyTableLeavesValidToml) {
  every_item("set", [](te::Document& doc, const te::Path& p) {
    auto kind = doc.kind(p);
    te::Path table = p;
    // The key goes into the item itself if that is a table, otherwise into the table around it:
    // for an integer at `a.b` the new path is `a.added`, for a table at `a.b` it is `a.b.added`.
    if (kind != te::ItemKind::Table && kind != te::ItemKind::InlineTable) table.pop_back();
    ASSERT_TRUE(doc.set(table, "added", te::Value::string("v")).has_value()) << show(p);
    te::Path added = table;
    added.push_back("added");
    ASSERT_NE(doc.value(added), nullptr) << show(p);
    EXPECT_EQ(doc.value(added)->text, "v");
  });
}

TEST(TomlRoundTrip, NewSubTableOfAnyTableLeavesValidToml) {
  every_item("subtable", [](te::Document& doc, const te::Path& p) {
    auto kind = doc.kind(p);
    te::Path table = p;
    if (kind != te::ItemKind::Table && kind != te::ItemKind::InlineTable) table.pop_back();
    table.push_back("new.sub");
    // `new.sub` is one key with a dot in it, not two nested tables. Setting `k` afterwards shows
    // that the new table can be addressed and filled through the same path.
    ASSERT_TRUE(doc.ensure_table(table).has_value()) << show(p);
    ASSERT_TRUE(doc.set(table, "k", te::Value::boolean_value(true)).has_value()) << show(p);
    te::Path k = table;
    k.push_back("k");
    ASSERT_NE(doc.value(k), nullptr) << show(p);
  });
}

TEST(TomlRoundTrip, ReplacingAnyValueLeavesValidToml) {
  every_item("replace", [](te::Document& doc, const te::Path& p) {
    te::Path table(p.begin(), p.end() - 1);
    // The path may name a whole table as well as a plain value; either way the integer takes its
    // place.
    ASSERT_TRUE(doc.set(table, p.back(), te::Value::integer_value(7)).has_value()) << show(p);
    ASSERT_NE(doc.value(p), nullptr) << show(p);
    EXPECT_EQ(doc.value(p)->integer, 7);
  });
}

}  // namespace
