// A log of the calls a module makes, bounded whatever the module does.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gaugehost {

// Keeps the first MAX_KEPT calls since it was last cleared and counts every call by name, so
// that a module calling in a loop, or a run listing every call of many frames, costs bounded
// memory and still reports how many calls it made.
template <class Call> class CallLog {
  public:
    static constexpr size_t MAX_KEPT = 10000;

    void add(const std::string& name, Call call) {
        ++counts_[name];
        if (kept_.size() < MAX_KEPT) {
            kept_.push_back(std::move(call));
        } else {
            ++not_kept_;
        }
    }
    const std::vector<Call>& kept() const { return kept_; }
    uint64_t not_kept() const { return not_kept_; }
    const std::map<std::string, uint64_t>& counts() const { return counts_; }
    void clear() {
        kept_.clear();
        counts_.clear();
        not_kept_ = 0;
    }

  private:
    std::vector<Call> kept_;
    std::map<std::string, uint64_t> counts_;
    uint64_t not_kept_ = 0;
};

} // namespace gaugehost
