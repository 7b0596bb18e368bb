#pragma once
// fmt, for every file that formats (directly or through the logger): include this instead of
// <fmt/format.h>. The formatting engine behind fmt::format_to, fmt::format and every log call
// is a function template in fmt's header, which each file would otherwise compile again in
// full (float and integer writers included); the declaration below makes them call the copy
// that the shared fmt library already holds.
#include <fmt/format.h>

#if !defined(FMT_HEADER_ONLY) && FMT_VERSION >= 90000 && FMT_VERSION < 100000
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
