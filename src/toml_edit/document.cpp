// Rendering, and finding items by key path.
#include "toml_edit/document.h"

#include "toml_edit/view.h"

namespace zarv_daemon::toml_edit {

// A line with empty text counts as blank.
bool Line::is_blank() const {
  if (is_pair) return false;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

bool Line::is_comment() const { return !is_pair && !is_blank(); }

Path Section::path() const { return key.names(); }

// Section 0 is the root, holding the pairs before any header. View indexes it without a check and
// reads headers from section 1 on.
Document::Document() {
  sections_.emplace_back();
  sections_.back().root = true;
}

Document::~Document() = default;

// The view is left out because its nodes point into the other document's values; the copy builds
// its own when first asked.
Document::Document(const Document& other) : bom_(other.bom_), nl_(other.nl_), sections_(other.sections_) {}

Document::Document(Document&& other) noexcept
    : bom_(std::move(other.bom_)), nl_(std::move(other.nl_)), sections_(std::move(other.sections_)) {
  // The other document's view would still describe sections it no longer holds.
  other.changed();
}

Document& Document::operator=(const Document& other) {
  if (this != &other) {
    bom_ = other.bom_;
    nl_ = other.nl_;
    sections_ = other.sections_;
    changed();
  }
  return *this;
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    bom_ = std::move(other.bom_);
    nl_ = std::move(other.nl_);
    sections_ = std::move(other.sections_);
    changed();
    other.changed();
  }
  return *this;
}

// Has to follow any edit that adds, removes or moves sections, lines or entries, because the view
// keeps indexes and raw pointers to them.
void Document::changed() { view_.reset(); }

// Built on the first query and kept until changed(). A const query may thus write view_, so
// threads sharing a document need a lock.
View& Document::view() const {
  if (!view_) view_ = std::make_unique<View>(const_cast<Document&>(*this));
  return *view_;
}

// Joins the stored pieces in order, adding only brackets and equals signs; spacing and line ends
// must already be in the pieces.
std::string Document::render() const {
  std::string out = bom_;
  for (const auto& sec : sections_) {
    if (!sec.root) {
      out += sec.indent;
      out += sec.array ? "[[" : "[";
      out += sec.key.render();
      out += sec.array ? "]]" : "]";
      out += sec.comment;
      out += sec.newline;
    }
    for (const auto& line : sec.body) {
      if (!line.is_pair) {
        // Such a line carries its own line end, as none is added here.
        out += line.text;
        continue;
      }
      out += line.indent;
      out += line.key.render();
      out += '=';
      out += line.eq_post;
      line.value.render_to(out);
      out += line.comment;
      out += line.newline;
    }
  }
  return out;
}

// Compares whole names: a.b is a prefix of a.b.c and of itself, but a.b is not one of a.bc. An
// empty prefix fits every path.
bool has_prefix(const Path& path, const Path& prefix) {
  if (prefix.size() > path.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

Node* Node::child(std::string_view name) const {
  for (const auto& [k, n] : kids) {
    if (k == name) return n.get();
  }
  return nullptr;
}

// Does not look for an existing child, so callers try child() first. The returned pointer stays
// good as kids grows, since each node is allocated separately.
Node* Node::add(const std::string& name, Kind k) {
  auto n = std::make_unique<Node>();
  n->kind = k;
  n->path = path;
  n->path.push_back(name);
  kids.emplace_back(name, std::move(n));
  return kids.back().second.get();
}

ItemKind Node::item_kind() const {
  switch (kind) {
    case Kind::ArrayOfTables: return ItemKind::ArrayOfTables;
    case Kind::Value: return ItemKind::Value;
    // A table node with a value was written inline.
    case Kind::Table: return value ? ItemKind::InlineTable : ItemKind::Table;
  }
  return ItemKind::None;
}

// Adds the root pairs, then each header in text order. For [a.b] alone, a is created without a
// header and b gets the section's index; a later [a] fills in the header of the existing node.
View::View(Document& d) : doc(d) {
  root.kind = Node::Kind::Table;
  root.header = 0;
  auto& secs = doc.sections_;
  add_pairs(root, 0);
  for (int i = 1; i < static_cast<int>(secs.size()); ++i) {
    Path p = secs[i].path();
    Node* n = &root;
    bool blocked = false;
    for (size_t j = 0; j + 1 < p.size(); ++j) {
      Node* c = n->child(p[j]);
      if (!c) c = n->add(p[j], Node::Kind::Table);
      if (c->kind != Node::Kind::Table || c->value) {
        blocked = true;  // below an array of tables (or a text the reader refused)
        break;
      }
      n = c;
    }
    if (blocked || p.empty()) continue;
    Node* c = n->child(p.back());
    if (secs[i].array) {
      if (!c) c = n->add(p.back(), Node::Kind::ArrayOfTables);
      // Each [[x]] adds its section index, so sections 2 and 4 give {2, 4}. Their pairs are not
      // entered and cannot be found by path.
      if (c->kind == Node::Kind::ArrayOfTables) c->arrays.push_back(i);
      continue;
    }
    if (!c) c = n->add(p.back(), Node::Kind::Table);
    if (c->kind != Node::Kind::Table || c->value) continue;
    c->header = i;
    add_pairs(*c, i);
  }
}

void View::add_pairs(Node& base, int sec) {
  auto& body = doc.sections_[sec].body;
  // Blank and comment lines are counted too, so the index recorded for a pair fits body directly.
  for (int li = 0; li < static_cast<int>(body.size()); ++li) {
    if (!body[li].is_pair) continue;
    add_key(base, body[li].key.names(), &body[li].value, sec, nullptr, li);
  }
}

// Enters one possibly dotted key below base. A null host means a line of section sec; otherwise
// the key is an entry of the inline table host. In section 3, a.b = 1 creates table a with
// dotted_sec 3 and leaf b with its line index.
void View::add_key(Node& base, const std::vector<std::string>& names, Value* value, int sec, Value* host,
                   int line_or_entry) {
  Node* n = &base;
  for (size_t j = 0; j + 1 < names.size(); ++j) {
    Node* c = n->child(names[j]);
    if (!c) {
      c = n->add(names[j], Node::Kind::Table);
      if (host) {
        c->dotted_inline = host;
      } else {
        c->dotted_sec = sec;
      }
      // Tells how many leading names of the path come from base rather than from the dotted key.
      c->host_depth = base.path.size();
    }
    if (c->kind != Node::Kind::Table) return;
    n = c;
  }
  // The first definition of a name wins; a repeated one is ignored.
  if (names.empty() || n->child(names.back())) return;
  Node* leaf = n->add(names.back(), value->is_table() ? Node::Kind::Table : Node::Kind::Value);
  leaf->value = value;
  if (host) {
    leaf->owner = host;
    leaf->entry = line_or_entry;
  } else {
    leaf->sec = sec;
    leaf->line = line_or_entry;
  }
  if (value->is_table()) {
    for (int k = 0; k < static_cast<int>(value->entries.size()); ++k) {
      // Entries are named relative to the leaf: p = { x = 1 } yields p, then p.x with p's value as
      // owner and entry 0.
      add_key(*leaf, value->entries[k].key.names(), &value->entries[k].value, -1, value, k);
    }
  }
}

Node* View::find(const Path& path, bool* blocked) {
  if (blocked) *blocked = false;
  Node* n = &root;
  for (const auto& name : path) {
    if (n->kind != Node::Kind::Table) {
      if (blocked) *blocked = true;
      return nullptr;
    }
    n = n->child(name);
    if (!n) return nullptr;
  }
  return n;
}

ItemKind Document::kind(const Path& path) const {
  bool blocked = false;
  Node* n = view().find(path, &blocked);
  if (blocked) return ItemKind::Unreachable;
  return n ? n->item_kind() : ItemKind::None;
}

// True for a table that exists merely because a longer header names it, like a under [a.b]; own
// headers, dotted keys and inline values rule it out.
bool Document::is_implicit(const Path& path) const {
  if (path.empty()) return false;
  Node* n = view().find(path);
  return n && n->kind == Node::Kind::Table && !n->value && n->header < 0 && n->dotted_sec < 0 &&
         !n->dotted_inline;
}

std::vector<std::string> Document::keys(const Path& table) const {
  Node* n = view().find(table);
  std::vector<std::string> out;
  if (!n || n->kind != Node::Kind::Table) return out;
  for (const auto& [k, _] : n->kids) out.push_back(k);
  return out;
}

// Null for a missing path and for tables or arrays made by headers. The pointer leads into the
// document's own sections, so edits can invalidate it.
const Value* Document::value(const Path& path) const {
  Node* n = view().find(path);
  return n ? n->value : nullptr;
}

}  // namespace zarv_daemon::toml_edit
