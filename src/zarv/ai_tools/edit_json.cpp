/*
 * Applies one change to an agent's configuration in the order read, parse, compare, edit, write.
 * The raw text goes through strip_jsonc and parse_json, and the resulting tree is searched for the
 * section and the entry in it. Both branches return success before they look at comments, so a
 * commented file fails only when it would have to change. The write is the last step, and a
 * failure before it leaves the file as it was.
 */
#include "zarv/ai_tools/edit_json.h"

#include "base/fmt.h"
#include "zarv/ai_tools/backup_write.h"
#include "zarv/ai_tools/jsonc.h"
#include "zarv/ai_tools/places.h"
#include "zarv/ai_tools/table.h"
#include "base/utf8.h"

namespace zarv::ai_tools {

using zarv_base::ErrorKind;

std::string Failure::display() const {
  if (const Manual* m = manual()) return m->message;
  return std::get<zarv_base::Error>(v_).display();
}

Changed<void> edit_json(const fs::path& path, std::string_view key, const std::optional<Json>& entry) {
  const std::string shown = display(path);
  std::string old;
  if (auto text = read_text_file(path)) {
    // A missing file is no error: `old` stays empty and the edit starts from an empty object.
    old = std::move(*text);
  } else if (text.error().kind() != ErrorKind::NotFound) {
    return std::unexpected(Failure(std::move(text.error()).add_context(fmt::format("reading {}", shown))));
  }

  Stripped stripped = strip_jsonc(old);
  Json doc(JsonObject{});
  // The parser needs a value, so a file that is blank once its comments are gone keeps the empty
  // object.
  if (!zarv_base::trim(stripped.text).empty()) {
    auto parsed = parse_json(stripped.text);
    if (!parsed)
      return std::unexpected(Failure(std::move(parsed.error()).add_context(fmt::format("{} isn't valid JSON", shown))));
    if (!parsed->as_object())
      return std::unexpected(Failure(zarv_base::Error(ErrorKind::InvalidData, fmt::format("{} isn't a JSON object", shown))));
    doc = std::move(*parsed);
  }

  Json* section = doc.get(key);
  Json* current = section ? section->get(ENTRY) : nullptr;
  auto manual = [&](std::string_view what, std::string snippet) {
    return std::unexpected(Failure(Manual{
        fmt::format("{} has comments, and rewriting it would lose them. {}", shown, what), std::move(snippet)}));
  };

  if (!entry) {
    if (!current) return {};
    if (stripped.had_comments)
      return manual("Remove the zarv entry from it yourself:", fmt::format("\"{}\": {{ … remove \"{}\" … }}", key, ENTRY));
    // The last member takes the removed one's place.
    JsonObject& members = *section->as_object();
    // With members a, zarv, b, c the entry is at 1, c moves there and the result is a, c, b. An
    // entry already in last place is just popped, which avoids moving it onto itself.
    size_t at = 0;
    for (size_t i = 0; i < members.size(); ++i)
      if (&members[i].second == current) at = i;
    if (at + 1 != members.size()) members[at] = std::move(members.back());
    members.pop_back();
  } else {
    // Members are compared in order and numbers by their text, so the same entry with its members
    // reordered counts as a change.
    if (current && *current == *entry) return {};
    if (stripped.had_comments) {
      Json wanted(JsonObject{{std::string(key), Json(JsonObject{{std::string(ENTRY), *entry}})}});
      return manual("Add this to it yourself:", pretty(wanted));
    }
    if (!section) {
      doc.as_object()->emplace_back(std::string(key), Json(JsonObject{}));
      // The pointer is taken after the insertion, because growing the vector may move its members.
      section = &doc.as_object()->back().second;
    }
    JsonObject* members = section->as_object();
    if (!members)
      return std::unexpected(
          Failure(zarv_base::Error(ErrorKind::InvalidData, fmt::format("`{}` in {} isn't an object", key, shown))));
    if (Json* place = section->get(ENTRY))
      *place = *entry;
    else
      members->emplace_back(std::string(ENTRY), *entry);
  }

  std::string text = pretty(doc) + "\n";
  if (auto w = write_with_backup(path, old, text); !w) return std::unexpected(Failure(std::move(w.error())));
  return {};
}

}  // namespace zarv::ai_tools
