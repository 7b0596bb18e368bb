#pragma once
// How the store names a file in its errors.
#include <filesystem>
#include <string>
#include <string_view>

namespace zarv_store {

// What was being done to which file of a port recording, as the context of its error:
// "opening the journal of port board at /…/ports/board/events.jsonl". A port directory is
// named after its port.
std::string port_file_context(std::string_view doing, const std::filesystem::path& dir,
                              const std::filesystem::path& file);

}  // namespace zarv_store
