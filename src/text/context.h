#pragma once
// What a console is showing, judged one line at a time.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "proto/control.h"
#include "store/log_reader.h"

namespace zarv_text::context {

using zarv_proto::control::Context;

// A complete line speaks only of boot messages (U-Boot, a booting kernel); an unfinished
// line is a prompt candidate. nullopt: the line says nothing, keep the previous context.
std::optional<Context> classify(std::string_view text, bool complete, Context previous);

// Whether any of `lines` (complete lines, each followed by a newline) might be a boot
// message; false means classify gives nullopt for every one of them.
bool may_hold_boot_message(std::string_view lines);

// The context at the end of [from, to) of a recording, starting from unknown.
zarv_base::Result<Context> context_of(const zarv_store::LogReader& reader, uint64_t from, uint64_t to);

}  // namespace zarv_text::context

namespace zarv_text {
using context::context_of;
}
