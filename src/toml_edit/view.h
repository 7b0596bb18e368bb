#pragma once
// The logical tree of a document (tables, keys, values) with, for every item, where the
// text defines it. Built afresh from the sections whenever it is needed; its pointers are
// good until the document changes.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "toml_edit/document.h"

namespace zarv_daemon::toml_edit {

struct Node {
  enum class Kind { Table, Value, ArrayOfTables };
  Kind kind = Kind::Table;
  Path path;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> kids;

  int header = -1;  // section of its own [header]
  // Defined by dotted keys: in the body of a section, or inside an inline table; the path
  // length of that host's own table.
  int dotted_sec = -1;
  Value* dotted_inline = nullptr;
  size_t host_depth = 0;

  // A value (inline tables included) and where it is written: a line of a section, or an
  // entry of an inline table.
  Value* value = nullptr;
  int sec = -1;
  int line = -1;
  Value* owner = nullptr;
  int entry = -1;

  std::vector<int> arrays;  // its [[header]] sections

  Node* child(std::string_view name) const;
  Node* add(const std::string& name, Kind k);
  ItemKind item_kind() const;
};

struct View {
  explicit View(Document& doc);

  // The node at a path, or null; `blocked` tells that the path runs below a plain value or
  // an array of tables.
  Node* find(const Path& path, bool* blocked = nullptr);

  Document& doc;
  Node root;

 private:
  void add_pairs(Node& base, int sec);
  void add_key(Node& base, const std::vector<std::string>& names, Value* value, int sec, Value* host,
               int line_or_entry);
};

bool has_prefix(const Path& path, const Path& prefix);

}  // namespace zarv_daemon::toml_edit
