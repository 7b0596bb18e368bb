#pragma once
// The note that lines of output were left out of a reply.
#include <cstdint>

#include "proto/record.h"

namespace zarv_proto {

struct Omitted {
  uint32_t lines = 0;  // how many lines were left out
  uint64_t from = 0;   // log cursor where the left-out span begins
  uint64_t to = 0;     // log cursor where it ends

  ZARV_RECORD_MEMBERS(Omitted)
};

}  // namespace zarv_proto
