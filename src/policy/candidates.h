#pragma once
// An ordered list of candidate texts that keeps the first occurrence of each text only. A
// rule's answer depends on the text alone, so a repeated text can neither hit first nor change
// whether every candidate is hit. Lookups stay linear-time overall for lines of many segments.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "policy/unwrap.h"

namespace zarv_policy::detail {

class Candidates {
 public:
  // Whether the text was new.
  bool add(std::string text) {
    if (list_.size() < kLinearLimit) {
      for (const auto& t : list_)
        if (t == text) return false;
      list_.push_back(std::move(text));
      if (list_.size() == kLinearLimit) seen_.insert(list_.begin(), list_.end());
      return true;
    }
    if (!seen_.insert(text).second) return false;
    list_.push_back(std::move(text));
    return true;
  }
  // Adds what `segment` runs behind wrappers and the like (see unwrap.h), new texts only, while
  // `room` allows; each new text takes one place of `room`.
  void add_unwrapped(std::string_view segment, size_t& room) {
    if (room == 0) return;
    for (auto& t : unwrap(segment, room))
      if (add(std::move(t)) && --room == 0) return;
  }
  const std::vector<std::string>& list() const { return list_; }
  bool empty() const { return list_.empty(); }

 private:
  static constexpr size_t kLinearLimit = 16;
  std::vector<std::string> list_;
  std::unordered_set<std::string> seen_;
};

}  // namespace zarv_policy::detail
