// Edits of a document: each touches only the lines it changes.
#include <algorithm>

#include "toml_edit/document.h"
#include "toml_edit/view.h"

namespace zarv_daemon::toml_edit {

using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;

struct Editor {
  Document& doc;
  std::vector<Section>& secs;

  // The document's lookup tree goes stale with the first change: it is dropped on both
  // sides of every edit.
  explicit Editor(Document& d) : doc(d), secs(d.sections_) { doc.changed(); }
  ~Editor() { doc.changed(); }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  static Line blank(const std::string& nl) {
    Line l;
    l.text = nl;
    return l;
  }

  // Comment lines at the end of a body, directly above what follows it.
  static size_t comment_run(const std::vector<Line>& body) {
    size_t n = 0;
    while (n < body.size() && body[body.size() - 1 - n].is_comment()) ++n;
    return n;
  }

  // Blank and comment lines at the end of a body.
  static size_t trivia_run(const std::vector<Line>& body) {
    size_t n = 0;
    while (n < body.size() && !body[body.size() - 1 - n].is_pair) ++n;
    return n;
  }

  // The comment lines directly above section i's header; a comment block that starts the
  // file belongs to the file, not to the first table.
  size_t lead_in(size_t i) const {
    const auto& prev = secs[i - 1].body;
    size_t run = comment_run(prev);
    if (i - 1 == 0 && run == prev.size()) return 0;
    return run;
  }

  // Makes the last line before the end of section i's text end with a line break.
  void terminate(size_t i) {
    auto& s = secs[i];
    if (!s.body.empty()) {
      auto& l = s.body.back();
      if (l.is_pair) {
        if (l.newline.empty()) l.newline = doc.nl_;
      } else if (l.text.empty() || l.text.back() != '\n') {
        l.text += doc.nl_;
      }
    } else if (!s.root && s.newline.empty()) {
      s.newline = doc.nl_;
    }
  }

  bool ends_blank(size_t i) const {
    const auto& s = secs[i];
    if (!s.body.empty()) return s.body.back().is_blank();
    return s.root;  // the very start of the file needs no blank line
  }

  static Section new_section(const Path& path, const std::string& nl) {
    Section s;
    for (const auto& name : path) s.key.parts.push_back(KeyPart{"", key_text(name), name, ""});
    s.newline = nl;
    return s;
  }

  // A new header for a table that has none, after section `anchor`; the blank and comment
  // lines that lead into the next header move below the new table.
  size_t insert_after(size_t anchor, const Path& path) {
    bool last = anchor + 1 == secs.size();
    std::vector<Line> tail;
    if (!last) {
      auto& body = secs[anchor].body;
      size_t n = trivia_run(body);
      tail.assign(std::make_move_iterator(body.end() - n), std::make_move_iterator(body.end()));
      body.erase(body.end() - n, body.end());
    }
    terminate(anchor);
    if (!ends_blank(anchor)) secs[anchor].body.push_back(blank(doc.nl_));
    Section s = new_section(path, doc.nl_);
    // A blank line keeps the next header (and the comments above it) apart from the keys
    // that will go into the new table.
    if (!last && (tail.empty() || !tail.front().is_blank())) s.body.push_back(blank(doc.nl_));
    for (auto& l : tail) s.body.push_back(std::move(l));
    secs.insert(secs.begin() + anchor + 1, std::move(s));
    return anchor + 1;
  }

  // A header for a table shown so far only by its sub-tables: just above the first of
  // them and above the comments that introduce it.
  size_t insert_before(size_t first, const Path& path) {
    auto& prev = secs[first - 1].body;
    size_t n = lead_in(first);
    std::vector<Line> lead(std::make_move_iterator(prev.end() - n), std::make_move_iterator(prev.end()));
    prev.erase(prev.end() - n, prev.end());
    terminate(first - 1);
    if (!ends_blank(first - 1)) prev.push_back(blank(doc.nl_));
    Section s = new_section(path, doc.nl_);
    s.body.push_back(blank(doc.nl_));
    for (auto& l : lead) s.body.push_back(std::move(l));
    secs.insert(secs.begin() + first, std::move(s));
    return first;
  }

  // Where a new table's header goes: after the last section of the nearest existing
  // ancestor's family (so a new [ports.x] follows the last port table).
  size_t anchor_for(const Path& path) {
    Path q(path.begin(), path.end() - 1);
    for (;;) {
      if (q.empty()) return secs.size() - 1;
      size_t found = 0;
      for (size_t i = 1; i < secs.size(); ++i) {
        if (has_prefix(secs[i].path(), q)) found = i;
      }
      if (found) return found;
      View v(doc);
      if (Node* n = v.find(q); n && n->dotted_sec >= 0) return static_cast<size_t>(n->dotted_sec);
      q.pop_back();
    }
  }

  // Gives a table a place for key lines of its own: a header for an implicit table.
  Status give_home(const Path& path) {
    View v(doc);
    bool blocked = false;
    Node* n = v.find(path, &blocked);
    if (blocked || (n && n->kind != Node::Kind::Table)) {
      return fail(ErrorKind::InvalidInput, "`" + path_text(path) + "` isn't a table");
    }
    if (n && (path.empty() || n->value || n->header >= 0 || n->dotted_sec >= 0 || n->dotted_inline)) return {};
    if (n) {  // implicit: shown only by sub-tables
      size_t first = 0;
      for (size_t i = 1; i < secs.size() && !first; ++i) {
        if (has_prefix(secs[i].path(), path)) first = i;
      }
      if (first) insert_before(first, path);
      return {};
    }
    return ensure(path);
  }

  Status ensure(const Path& path) {
    View v(doc);
    bool blocked = false;
    Node* n = v.find(path, &blocked);
    if (n && n->kind == Node::Kind::Table) return {};
    if (blocked || n) return fail(ErrorKind::InvalidInput, "`" + path_text(path) + "` isn't a table");
    // The deepest existing ancestor decides: inside an inline table the new table is an
    // inline entry; under a table it gets its own header.
    Path q(path.begin(), path.end() - 1);
    Node* a = v.find(q);
    while (!a) {
      q.pop_back();
      a = v.find(q);
    }
    if (a->kind != Node::Kind::Table) return fail(ErrorKind::InvalidInput, "`" + path_text(q) + "` isn't a table");
    if (a->value || a->dotted_inline) {
      if (auto ok = insert_key(q, path[q.size()], Value::inline_table({})); !ok) return ok;
      return ensure(path);
    }
    insert_after(anchor_for(path), path);
    return {};
  }

  Status insert_key(const Path& table, std::string_view name, Value value) {
    if (auto ok = give_home(table); !ok) return ok;
    value.set_newlines(doc.nl_);
    View v(doc);
    Node* t = v.find(table);
    if (!t) return fail(ErrorKind::Other, "`" + path_text(table) + "` could not be created");
    Key key = Key::standard(name);
    key.parts.back().trail = " ";
    if (t->value) {
      auto& es = t->value->entries;
      es.push_back(InlineEntry{" ", std::move(key), " ", std::move(value), ""});
      if (t->value->trailing.empty()) t->value->trailing = " ";
      return {};
    }
    if (table.empty() || t->header >= 0) {
      size_t si = table.empty() ? 0 : static_cast<size_t>(t->header);
      auto& body = secs[si].body;
      // After the last key line; in a table without keys, after the comment lines that
      // open it.
      size_t at = 0;
      while (at < body.size() && body[at].is_comment()) ++at;
      std::string indent;
      for (size_t i = 0; i < body.size(); ++i) {
        if (body[i].is_pair) {
          at = i + 1;
          indent = body[i].indent;
        }
      }
      Line line;
      line.is_pair = true;
      line.indent = indent;
      line.key = std::move(key);
      line.eq_post = " ";
      line.value = std::move(value);
      line.newline = doc.nl_;
      if (at > 0) {
        if (body[at - 1].newline.empty()) body[at - 1].newline = doc.nl_;
      } else if (!secs[si].root && secs[si].newline.empty()) {
        secs[si].newline = doc.nl_;
      }
      body.insert(body.begin() + at, std::move(line));
      return {};
    }
    // Defined by dotted keys: a new dotted key after the last one of this table.
    Path rel(t->path.begin() + t->host_depth, t->path.end());
    auto prefix_of = [&](const Key& k) {
      auto names = k.names();
      return names.size() > rel.size() && has_prefix(names, rel);
    };
    auto dotted_key = [&](const Key& model) {
      Key k;
      k.parts.assign(model.parts.begin(), model.parts.begin() + rel.size());
      k.parts.push_back(KeyPart{"", key_text(name), std::string(name), " "});
      return k;
    };
    if (t->dotted_inline) {
      auto& es = t->dotted_inline->entries;
      size_t at = 0;
      for (size_t i = 0; i < es.size(); ++i) {
        if (prefix_of(es[i].key)) at = i + 1;
      }
      if (at == 0) return fail(ErrorKind::Other, "`" + path_text(table) + "` has no place for keys");
      Key k = dotted_key(es[at - 1].key);
      es.insert(es.begin() + at, InlineEntry{" ", std::move(k), " ", std::move(value), ""});
      return {};
    }
    auto& body = secs[t->dotted_sec].body;
    size_t at = 0;
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i].is_pair && prefix_of(body[i].key)) at = i + 1;
    }
    if (at == 0) return fail(ErrorKind::Other, "`" + path_text(table) + "` has no place for keys");
    Line line;
    line.is_pair = true;
    line.indent = body[at - 1].indent;
    line.key = dotted_key(body[at - 1].key);
    line.eq_post = " ";
    line.value = std::move(value);
    line.newline = doc.nl_;
    if (body[at - 1].newline.empty()) body[at - 1].newline = doc.nl_;
    body.insert(body.begin() + at, std::move(line));
    return {};
  }

  static void remove_entry(Value& owner, size_t k) {
    auto& es = owner.entries;
    if (es.size() == 1) {
      es.clear();
      owner.trailing.clear();
      owner.trailing_comma = false;
      return;
    }
    if (k == 0) {
      es[1].pre = std::move(es[0].pre);
      es.erase(es.begin());
      return;
    }
    es.erase(es.begin() + k);
    if (k == es.size() && !owner.trailing_comma) es.back().post.clear();
  }

  void remove_section(size_t i) {
    auto& prev = secs[i - 1].body;
    size_t n = lead_in(i);
    prev.erase(prev.end() - n, prev.end());
    bool followed = i + 1 < secs.size();
    auto& body = secs[i].body;
    size_t keep = followed ? comment_run(body) : 0;
    for (size_t j = body.size() - keep; j < body.size(); ++j) prev.push_back(std::move(body[j]));
    secs.erase(secs.begin() + i);
    if (!followed) {
      auto& last = secs.back().body;
      while (!last.empty() && last.back().is_blank()) last.pop_back();
    }
  }

  // Removes one value: its line with the comment lines directly above it, or its entry
  // in an inline table. Comments that open a table's body (or the file) describe the
  // table and stay.
  void remove_value(Node& n) {
    if (n.owner) {
      remove_entry(*n.owner, static_cast<size_t>(n.entry));
      return;
    }
    if (n.sec < 0) return;
    auto& body = secs[n.sec].body;
    size_t li = static_cast<size_t>(n.line);
    size_t from = li;
    while (from > 0 && body[from - 1].is_comment()) --from;
    if (from == 0) from = li;
    body.erase(body.begin() + from, body.begin() + li + 1);
    // Blank lines that met where the key was become one.
    if (from > 0 && from < body.size() && body[from - 1].is_blank() && body[from].is_blank()) {
      body.erase(body.begin() + from);
    }
  }

  static Node* first_value(Node& n) {
    if (n.value) return &n;
    for (auto& [_, c] : n.kids) {
      if (Node* f = first_value(*c)) return f;
    }
    return nullptr;
  }

  bool remove(const Path& path) {
    if (path.empty()) return false;
    bool removed = false;
    {
      View v(doc);
      Node* n = v.find(path);
      if (!n) return false;
      if (n->value) {
        remove_value(*n);
        return true;
      }
    }
    for (size_t i = secs.size(); i-- > 1;) {
      if (has_prefix(secs[i].path(), path)) {
        remove_section(i);
        removed = true;
      }
    }
    // What is left is defined by dotted keys in other tables' lines.
    for (;;) {
      View v(doc);
      Node* n = v.find(path);
      Node* f = n ? first_value(*n) : nullptr;
      if (!f) break;
      remove_value(*f);
      removed = true;
    }
    return removed;
  }

  void rename_in(Value& inl, const Path& base, const Path& path, const std::string& name) {
    size_t d = path.size() - 1;
    for (auto& e : inl.entries) {
      Path full = base;
      for (const auto& p : e.key.parts) full.push_back(p.name);
      if (full.size() > d && has_prefix(full, path)) {
        auto& part = e.key.parts[d - base.size()];
        part.raw = key_text(name);
        part.name = name;
      } else if (has_prefix(path, full) && e.value.is_table()) {
        rename_in(e.value, full, path, name);
      }
    }
  }

  Status rename(const Path& path, std::string_view new_name) {
    if (path.empty()) return fail(ErrorKind::InvalidInput, "the root table has no name");
    {
      View v(doc);
      bool blocked = false;
      if (!v.find(path, &blocked) || blocked) {
        return fail(ErrorKind::NotFound, "nothing at `" + path_text(path) + "`");
      }
    }
    std::string name(new_name);
    Path target(path.begin(), path.end() - 1);
    target.push_back(name);
    if (target != path) remove(target);
    size_t d = path.size() - 1;
    for (size_t i = 0; i < secs.size(); ++i) {
      Path h = secs[i].path();
      if (!secs[i].root && has_prefix(h, path)) {
        secs[i].key.parts[d].raw = key_text(name);
        secs[i].key.parts[d].name = name;
        continue;
      }
      if (!has_prefix(path, h) || h.size() > d) continue;
      for (auto& line : secs[i].body) {
        if (!line.is_pair) continue;
        Path full = h;
        for (const auto& p : line.key.parts) full.push_back(p.name);
        if (full.size() > d && has_prefix(full, path)) {
          auto& part = line.key.parts[d - h.size()];
          part.raw = key_text(name);
          part.name = name;
        } else if (has_prefix(path, full) && line.value.is_table()) {
          rename_in(line.value, full, path, name);
        }
      }
    }
    return {};
  }

  Status set(const Path& table, std::string_view key, std::optional<Value> value) {
    Path path = table;
    path.emplace_back(key);
    if (!value) {
      remove(path);
      return {};
    }
    {
      View v(doc);
      bool blocked = false;
      Node* t = v.find(table, &blocked);
      if (blocked || (t && t->kind != Node::Kind::Table)) {
        return fail(ErrorKind::InvalidInput, "`" + path_text(table) + "` isn't a table");
      }
      Node* n = t ? t->child(key) : nullptr;
      if (n && n->value) {
        if (same(*n->value, *value)) return {};
        value->set_newlines(doc.nl_);
        *n->value = std::move(*value);
        return {};
      }
    }
    if (auto ok = ensure(table); !ok) return ok;
    if (auto ok = give_home(table); !ok) return ok;
    remove(path);  // a table or array of tables under this key gives way to the value
    return insert_key(table, key, std::move(*value));
  }
};

Status Document::ensure_table(const Path& path) {
  if (path.empty()) return {};
  return Editor(*this).ensure(path);
}

Status Document::set(const Path& table, std::string_view key, std::optional<Value> value) {
  return Editor(*this).set(table, key, std::move(value));
}

bool Document::remove(const Path& path) { return Editor(*this).remove(path); }

Status Document::rename(const Path& path, std::string_view new_name) {
  return Editor(*this).rename(path, new_name);
}

Result<size_t> Document::replace_strings(const Path& path, std::string_view from, std::string_view to,
                                         bool keep_spacing) {
  changed();
  View v(*this);
  Node* n = v.find(path);
  if (!n || !n->value || n->value->kind != Value::Kind::Array) {
    return fail(ErrorKind::InvalidInput, "`" + path_text(path) + "` isn't an array");
  }
  size_t count = 0;
  auto& els = n->value->elements;
  for (size_t i = 0; i < els.size(); ++i) {
    if (els[i].value.kind == Value::Kind::String && els[i].value.text == from) {
      els[i].value = Value::string(to);
      if (!keep_spacing) {
        els[i].pre = i == 0 ? "" : " ";
        els[i].post.clear();
      }
      ++count;
    }
  }
  return count;
}

}  // namespace zarv_daemon::toml_edit
