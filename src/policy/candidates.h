#pragma once
// An ordered list of candidate texts that keeps the first occurrence of each text only. A
// rule's answer depends on the text alone, so a repeated text can neither hit first nor change
// whether every candidate is hit. Lookups stay linear-time overall for lines of many segments.
#include <string>
#include <unordered_set>
#include <vector>

namespace zarv_policy::detail {

class Candidates {
 public:
  void add(std::string text) {
    if (list_.size() < kLinearLimit) {
      for (const auto& t : list_)
        if (t == text) return;
      list_.push_back(std::move(text));
      if (list_.size() == kLinearLimit) seen_.insert(list_.begin(), list_.end());
      return;
    }
    if (!seen_.insert(text).second) return;
    list_.push_back(std::move(text));
  }
  const std::vector<std::string>& list() const { return list_; }
  bool empty() const { return list_.empty(); }

 private:
  static constexpr size_t kLinearLimit = 16;
  std::vector<std::string> list_;
  std::unordered_set<std::string> seen_;
};

}  // namespace zarv_policy::detail
