#pragma once
// A reader that walks a recording forward, as a console catching up on its backlog does. It
// keeps the segment it reads open between calls, so the next read costs one fstat and one
// pread instead of a listing of the directory, a stat of every segment and an open. Its
// results are those of LogReader::read for the same arguments: a segment deleted meanwhile
// (no links left) sends it back to the listing. One caller at a time.
#include <cstdint>
#include <filesystem>

#include "store/files.h"
#include "store/log_reader.h"

namespace zarv_store {

class BacklogReader {
 public:
  explicit BacklogReader(std::filesystem::path dir) : reader_(std::move(dir)) {}

  // As LogReader::read.
  Result<Chunk> read(uint64_t from, uint64_t max);
  // How many times the directory was listed (for tests: the walk must not list per read).
  uint64_t listings() const { return listings_; }

 private:
  LogReader reader_;
  File file_;           // the segment read last
  uint64_t start_ = 0;  // its first cursor
  uint64_t listings_ = 0;
};

}  // namespace zarv_store
