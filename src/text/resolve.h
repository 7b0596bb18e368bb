#pragma once
// Positions in a recording turned into cursors.
#include <cstdint>

#include "base/error.h"
#include "proto/since.h"
#include "store/log_reader.h"

namespace zarv_text {

// The cursor a position names, clamped to what the recording keeps. `now_ns` is the present
// for ages.
zarv_base::Result<uint64_t> resolve(const zarv_store::LogReader& reader, const zarv_proto::Since& since);
zarv_base::Result<uint64_t> resolve(const zarv_store::LogReader& reader, const zarv_proto::Since& since,
                                    int64_t now_ns);

// Where the line still being written at the head begins: the head itself when the recording
// is empty or ends with a newline.
zarv_base::Result<uint64_t> unfinished_line_start(const zarv_store::LogReader& reader);

}  // namespace zarv_text
