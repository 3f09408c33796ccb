// Budget: the bytes of memory kept on behalf of someone else (another process), counted against
// a limit of their own and, through a parent shared with others, against a total.
//
// Whoever keeps something for the owner takes its estimated cost first and gives it back when the
// thing is dropped; a take that would go over this budget's limit or any parent's fails, and then
// nothing is kept. Costs are estimates: the bytes that arrived plus a fixed overhead per item.
//
// Thread safe, without locks: it may be taken and given under any of the kernel's locks.
#ifndef NIMBO_SRC_BUDGET_H_
#define NIMBO_SRC_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace Nimbo {

class Budget {
public:
    explicit Budget(std::size_t limit, std::shared_ptr<Budget> parent = nullptr)
        : limit_(limit), parent_(std::move(parent)) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Counts `bytes` more; false, counting nothing, when that goes over a limit.
    bool Take(std::size_t bytes) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ || used > limit_ - bytes) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        if (parent_ != nullptr && !parent_->Take(bytes)) {
            used_.fetch_sub(bytes, std::memory_order_relaxed);
            return false;
        }
        return true;
    }
    // Counts `bytes` less: what a Take counted, once.
    void Give(std::size_t bytes) {
        used_.fetch_sub(bytes, std::memory_order_relaxed);
        if (parent_ != nullptr) parent_->Give(bytes);
    }

    std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t Limit() const { return limit_; }
    // True when `bytes` more would go over this budget's own limit (not its parent's).
    bool Exceeds(std::size_t bytes) const { return bytes > limit_ || Used() > limit_ - bytes; }

private:
    const std::size_t limit_;
    const std::shared_ptr<Budget> parent_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace Nimbo

#endif  // NIMBO_SRC_BUDGET_H_
