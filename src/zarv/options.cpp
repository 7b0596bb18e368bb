// Binding a command's options to its record: CLI11 declares and checks them, and once the
// command line has parsed, each given value is written into its field. The parse itself
// never converts a value (CLI11's conversions read "010" as octal and drop empty list items).
#include <CLI/CLI.hpp>

#include "base/utf8.h"
#include "zarv/cli/validators.h"
#include "zarv/command.h"

namespace zarv {
namespace {

std::string with_default(std::string help, std::string_view dflt) {
  if (!help.empty()) help += ' ';
  help += "[default: ";
  help += dflt;
  help += ']';
  return help;
}

// The record field's name: the long option name, or the positional's name, in snake case.
std::string key_of(const std::string& names) {
  std::string name = names;
  size_t start = 0;
  while (start <= names.size()) {
    size_t comma = names.find(',', start);
    std::string n = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (n.rfind("--", 0) == 0) name = n.substr(2);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (char& c : name) {
    if (c == '-') c = '_';
    else if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return name;
}

std::string show(bool v) { return v ? "true" : "false"; }
std::string show(uint32_t v) { return std::to_string(v); }
std::string show(const std::string& v) { return zarv_base::debug_quote(v); }
std::string show(char32_t c) {
  std::string s;
  zarv_base::append_utf8(s, c);
  return zarv_base::debug_quote(s);
}
std::string show(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += zarv_base::debug_quote(v[i]);
  }
  return s + ']';
}
template <class T>
std::string show(const std::optional<T>& v) {
  return v ? show(*v) : "none";
}

template <class T>
std::function<std::string()> shower(const T& field) {
  return [&field] { return show(field); };
}

CLI::Option* value_option(CLI::App* app, const std::string& names, const std::string& value_name,
                          const std::string& help) {
  return app->add_option(names, help)
      ->type_name(value_name)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

std::optional<std::string> given(const CLI::Option* o) {
  if (o->count() == 0 || o->results().empty()) return std::nullopt;
  return o->results().front();
}

}  // namespace

Field& Field::required() {
  option_->required();
  option_->description(help_);
  return *this;
}

Field& Field::key(std::string name) {
  level_->fields[index_].first = std::move(name);
  return *this;
}

Field Options::bind(CLI::Option* o, const std::string& help, const std::string& names,
                    std::function<std::string()> shown, std::function<void()> apply) {
  level_.fields.emplace_back(key_of(names), std::move(shown));
  apply_.push_back(std::move(apply));
  return Field(o, help, level_, level_.fields.size() - 1);
}

Field Options::arg(const std::string& name, std::string& field, const std::string& help) {
  CLI::Option* o = app_->add_option(name, help)->type_name("")->expected(1)->check(cli::utf8_text());
  o->required();
  return bind(o, help, name, shower(field), [o, &field] {
    if (auto v = given(o)) field = *v;
  });
}

Field Options::arg(const std::string& name, std::optional<std::string>& field, const std::string& help) {
  CLI::Option* o = app_->add_option(name, help)->type_name("")->expected(1)->check(cli::utf8_text());
  return bind(o, help, name, shower(field), [o, &field] {
    if (auto v = given(o)) field = *v;
  });
}

Field Options::args(const std::string& name, std::vector<std::string>& field, const std::string& help) {
  CLI::Option* o = app_->add_option(name, help)
                       ->type_name("")
                       ->expected(1, CLI::detail::expected_max_vector_size)
                       ->allow_extra_args(true)
                       ->check(cli::utf8_text())
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return bind(o, help, name, shower(field), [o, &field] {
    if (o->count() > 0) field = o->results();
  });
}

Field Options::flag(const std::string& names, bool& field, const std::string& help) {
  // Every command's --json means the same; a command may say more in its own words.
  const std::string text = help.empty() && names == "--json" ? "Print the result as JSON (a failure as one JSON line)" : help;
  CLI::Option* o = app_->add_flag(names, text)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  if (names == "--json") level_.json = &field;
  return bind(o, text, names, shower(field), [o, &field] {
    if (o->count() > 0) field = true;
  });
}

Field Options::text(const std::string& names, std::string& field, const std::string& value_name,
                    const std::string& help) {
  CLI::Option* o = value_option(app_, names, value_name, with_default(help, field))->check(cli::utf8_text());
  return bind(o, help, names, shower(field), [o, &field] {
    if (auto v = given(o)) field = *v;
  });
}

Field Options::text(const std::string& names, std::optional<std::string>& field,
                    const std::string& value_name, const std::string& help) {
  CLI::Option* o = value_option(app_, names, value_name, help)->check(cli::utf8_text());
  return bind(o, help, names, shower(field), [o, &field] {
    if (auto v = given(o)) field = *v;
  });
}

Field Options::number(const std::string& names, uint32_t& field, const std::string& value_name,
                      const std::string& help) {
  CLI::Option* o =
      value_option(app_, names, value_name, with_default(help, std::to_string(field)))->check(cli::u32_number());
  return bind(o, help, names, shower(field), [o, &field] {
    if (auto v = given(o)) field = *cli::parse_u32(*v);
  });
}

Field Options::number(const std::string& names, std::optional<uint32_t>& field,
                      const std::string& value_name, const std::string& help) {
  CLI::Option* o = value_option(app_, names, value_name, help)->check(cli::u32_number());
  return bind(o, help, names, shower(field), [o, &field] {
    if (auto v = given(o)) field = cli::parse_u32(*v);
  });
}

Field Options::character(const std::string& names, std::optional<char32_t>& field,
                         const std::string& value_name, const std::string& help) {
  CLI::Option* o =
      value_option(app_, names, value_name, help)->check(cli::utf8_text())->check(cli::one_char());
  return bind(o, help, names, shower(field), [o, &field] {
    if (auto v = given(o)) field = zarv_base::to_scalars(*v).front();
  });
}

Field Options::path(const std::string& names, std::string& field, const std::string& value_name,
                    const std::string& help) {
  CLI::Option* o = value_option(app_, names, value_name, help);
  return bind(o, help, names, shower(field), [o, &field] {
    if (auto v = given(o)) field = *v;
  });
}

Field Options::list(const std::string& names, std::optional<std::vector<std::string>>& field,
                    const std::string& value_name, const std::string& help) {
  // Each occurrence takes one word; the words are split at commas when the field is set.
  CLI::Option* o = app_->add_option(names, help)
                       ->type_name(value_name)
                       ->expected(1)
                       ->allow_extra_args(false)
                       ->check(cli::comma_list())
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return bind(o, help, names, shower(field), [o, &field] {
    if (o->count() == 0) return;
    std::vector<std::string> items;
    for (const std::string& r : o->results())
      for (std::string& item : cli::split_list(r)) items.push_back(std::move(item));
    field = std::move(items);
  });
}

void Options::one_of(std::initializer_list<Field> fields) {
  // CLI11 keeps an option's exclusions in a set ordered by address, so both its help line and
  // its choice of which pair to report would follow the heap. The help names the others in the
  // order they were declared, and each option keeps only the exclusions of those declared before
  // it: of the options given together, the second in that order is reported with the first.
  std::vector<CLI::Option*> declared;
  for (const Field& f : fields) declared.push_back(f.option_);
  for (size_t i = 0; i < declared.size(); ++i) {
    CLI::Option* a = declared[i];
    std::string text = CLI::Formatter().make_option_opts(a);
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    text += text.empty() ? "Excludes:" : " Excludes:";
    for (CLI::Option* b : declared)
      if (b != a) text += " " + b->get_name();
    a->option_text(text);
    for (size_t j = 0; j < i; ++j) {
      a->excludes(declared[j]);
      declared[j]->remove_excludes(a);
    }
  }
}

}  // namespace zarv
