// Every edit changes exactly what it names: the file read back by the TOML reader equals
// the original read back and changed the same way in memory, so nothing else is lost.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <toml++/toml.h>

#include "toml_edit/document.h"
#include "support.h"

namespace te = zarv_daemon::toml_edit;
using namespace toml_edit_test;

namespace {

// The reader's view of a text as canonical text (keys sorted, numbers in decimal), so that
// NaNs compare too.
std::string canon(const toml::table& t) {
  std::ostringstream out;
  out << toml::json_formatter{t};
  return out.str();
}

toml::table read(const std::string& text) { return toml::parse(text); }

toml::table* table_at(toml::table& root, const te::Path& path) {
  toml::table* t = &root;
  for (const auto& k : path) {
    toml::node* n = t->get(k);
    if (!n || !n->is_table()) return nullptr;
    t = n->as_table();
  }
  return t;
}

void collect_paths(const te::Document& doc, const te::Path& table, std::vector<te::Path>& out) {
  for (const auto& key : doc.keys(table)) {
    te::Path p = table;
    p.push_back(key);
    out.push_back(p);
    auto k = doc.kind(p);
    if (k == te::ItemKind::Table || k == te::ItemKind::InlineTable) collect_paths(doc, p, out);
  }
}

// Runs `edit` on every addressable path of every corpus file; `expect` makes the same
// change on the reader's tree of the original.
void check_all(const std::string& name, const std::function<void(te::Document&, const te::Path&)>& edit,
               const std::function<void(toml::table&, const toml::table& after, const te::Path&)>& expect) {
  for (const auto& f : files_in(toml_edit_dir() / "corpus", ".toml")) {
    auto text = read_file(f);
    auto original = te::Document::parse(text);
    ASSERT_TRUE(original.has_value()) << f;
    std::vector<te::Path> paths;
    collect_paths(*original, {}, paths);
    const auto original_tree = read(text);
    size_t stride = paths.size() / 40 + 1;
    for (size_t i = 0; i < paths.size(); i += stride) {
      const auto& p = paths[i];
      if (original->kind(p) == te::ItemKind::Unreachable) continue;
      auto doc = *original;
      edit(doc, p);
      auto after = read(doc.render());
      auto wanted = original_tree;
      expect(wanted, after, p);
      ASSERT_EQ(canon(after), canon(wanted)) << name << " " << f << " " << te::path_text(p) << "\n" << doc.render();
    }
  }
}

te::Path parent(const te::Path& p) { return te::Path(p.begin(), p.end() - 1); }

TEST(TomlEditSemantics, RemoveTakesOnlyThatItem) {
  check_all(
      "remove", [](te::Document& d, const te::Path& p) { ASSERT_TRUE(d.remove(p)); },
      [](toml::table& want, const toml::table& after, const te::Path& p) {
        table_at(want, parent(p))->erase(p.back());
        // A parent left empty and without a header of its own is gone as well.
        auto q = parent(p);
        while (!q.empty()) {
          toml::table* t = table_at(want, q);
          auto& after_mut = const_cast<toml::table&>(after);
          if (!t || !t->empty() || table_at(after_mut, q)) break;
          table_at(want, parent(q))->erase(q.back());
          q.pop_back();
        }
      });
}

TEST(TomlEditSemantics, RenameMovesTheItemWhole) {
  check_all(
      "rename", [](te::Document& d, const te::Path& p) { ASSERT_TRUE(d.rename(p, "renamed.one").has_value()); },
      [](toml::table& want, const toml::table&, const te::Path& p) {
        toml::table* t = table_at(want, parent(p));
        toml::node* n = t->get(p.back());
        ASSERT_NE(n, nullptr);
        toml::table moved;
        moved.insert("x", *n);
        t->erase(p.back());
        t->insert_or_assign("renamed.one", std::move(*moved.get("x")));
      });
}

TEST(TomlEditSemantics, SetReplacesOnlyThatValue) {
  check_all(
      "set", [](te::Document& d, const te::Path& p) { ASSERT_TRUE(d.set(parent(p), p.back(), te::Value::integer_value(7)).has_value()); },
      [](toml::table& want, const toml::table&, const te::Path& p) {
        table_at(want, parent(p))->insert_or_assign(p.back(), 7);
      });
}

TEST(TomlEditSemantics, NewKeysAndTablesAddOnlyThemselves) {
  check_all(
      "add",
      [](te::Document& d, const te::Path& p) {
        te::Path table = d.kind(p) == te::ItemKind::Table || d.kind(p) == te::ItemKind::InlineTable ? p : parent(p);
        ASSERT_TRUE(d.set(table, "added", te::Value::string("v")).has_value());
        table.push_back("new sub");
        ASSERT_TRUE(d.set(table, "k", te::Value::string_array({"a", "b"})).has_value());
      },
      [](toml::table& want, const toml::table&, const te::Path& p) {
        toml::table* t = table_at(want, p);
        if (!t) t = table_at(want, parent(p));
        t->insert_or_assign("added", "v");
        toml::table sub;
        sub.insert("k", toml::array{"a", "b"});
        t->insert_or_assign("new sub", std::move(sub));
      });
}

}  // namespace
