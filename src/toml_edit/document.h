#pragma once
// A layout-preserving TOML document: render(parse(text)) gives back `text` byte for byte,
// and edits touch only the lines they change. The document is kept as the file's own
// sequence of tables (the root first, then one per header line, in file order), each a
// list of lines; tables, keys and values are addressed by their key paths.
//
//   auto doc = Document::parse(text);                      // the reader's message on failure
//   if (doc->kind({"ports"}) is neither None nor Table) ... // refuse
//   doc->ensure_table({"ports", "lab"});                     // [ports.lab] after the last port
//   doc->set({"ports", "lab"}, "match", *Value::parse("{ vid = 0x0403 }"));
//   doc->set({"ports", "lab"}, "eol", std::nullopt);         // a default is written by removal
//   doc->rename({"ports", "lab"}, "bench");                 // every header below it too
//   std::string out = doc->render();
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toml_edit/value.h"

namespace zarv_daemon::toml_edit {

struct View;

using Path = std::vector<std::string>;

// One line of a table's body: a blank or comment line, or a key with its value (which
// may span several lines).
struct Line {
  bool is_pair = false;
  std::string text;  // blank or comment line, line break included
  std::string indent;
  Key key;               // its last part's trail is the space before "="
  std::string eq_post;   // space after "="
  Value value;
  std::string comment;   // space and comment after the value
  std::string newline;   // "\n", "\r\n", or empty at the end of the file

  bool is_blank() const;
  bool is_comment() const;
};

// A header line ("[a.b]" or "[[a.b]]") and the lines under it. The root table has no
// header line.
struct Section {
  bool root = false;
  bool array = false;
  std::string indent;
  Key key;
  std::string comment;
  std::string newline;
  std::vector<Line> body;

  Path path() const;
};

enum class ItemKind {
  None,           // nothing at this path
  Value,          // a plain value (string, number, boolean, date-time, array)
  InlineTable,    // a value written as { ... }
  Table,          // a table with a header, defined by dotted keys, or implicit
  ArrayOfTables,  // [[...]]
  Unreachable,    // below an array of tables or below a plain value: not addressable
};

class Document {
 public:
  // An empty document.
  Document();
  ~Document();
  Document(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(const Document& other);
  Document& operator=(Document&& other) noexcept;

  // Reads a document. The whole text is checked by the TOML reader first; its message is
  // the error's text.
  static zarv_base::Result<Document> parse(std::string_view text);

  std::string render() const;

  ItemKind kind(const Path& path) const;
  bool is_table_like(const Path& path) const {
    auto k = kind(path);
    return k == ItemKind::Table || k == ItemKind::InlineTable;
  }
  // A table without a header line of its own (shown only by its sub-tables).
  bool is_implicit(const Path& path) const;
  // The keys of a table-like item, in the order they first appear.
  std::vector<std::string> keys(const Path& table) const;
  // The value at a path (plain values and inline tables), or null.
  const Value* value(const Path& path) const;

  // Makes sure a table exists at `path`: nothing changes when one is there (a header-less
  // table stays so); a missing one gets its header (or, inside an inline table, an empty
  // inline table). A header-less parent is never given a header of its own.
  zarv_base::Status ensure_table(const Path& path);
  // Puts one key of a table-like item. Without a value the key is removed. A plain value
  // equal to the new one (`same`) is left as it is, byte for byte; another value is
  // replaced keeping the space before it and the comment after it; a sub-table or array of
  // tables under that key is replaced by the value; a new key goes after the table's last
  // key line. A missing table is created as by `ensure_table`.
  zarv_base::Status set(const Path& table, std::string_view key, std::optional<Value> value);
  // Removes whatever is at the path: a key line with its comment, an inline-table entry
  // (mending commas), or a table with every table below it, wherever they stand in the
  // file, and the comment lines directly above their headers. False when nothing was there.
  bool remove(const Path& path);
  // Gives the last part of `path` a new name, everywhere it is written (the table's header
  // and those of every table below it, dotted keys, inline entries), keeping every line
  // where it is. The new name is written in the standard key form. An item already under
  // the new name is removed first.
  zarv_base::Status rename(const Path& path, std::string_view new_name);
  // In the array at `path`, replaces every string element equal to `from` by `to`, keeping
  // each element's spacing and comments, or, without `keep_spacing`, giving the new element
  // the standard spacing of a new array (none before the first element, one space before
  // the others). Returns how many were replaced.
  zarv_base::Result<size_t> replace_strings(const Path& path, std::string_view from, std::string_view to,
                                            bool keep_spacing = true);

  // The line break new lines get: the file's first one, else "\n".
  const std::string& newline() const { return nl_; }
  const std::vector<Section>& sections() const { return sections_; }

 private:
  friend struct View;
  friend struct Editor;
  // The tree of tables and keys that the lookups read, built on first use and dropped by
  // every change (and never copied: it points into its own document). Lookups on one
  // document must therefore not run on two threads at once.
  View& view() const;
  void changed();

  std::string bom_;
  std::string nl_ = "\n";
  std::vector<Section> sections_;
  mutable std::unique_ptr<View> view_;
};

// Checks a whole text with the TOML reader; the error's text is the reader's message
// with the place of the fault.
zarv_base::Status check_toml(std::string_view text);

}  // namespace zarv_daemon::toml_edit
