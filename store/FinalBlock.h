#pragma once
// The final block of a cycle: every action runs even when an earlier one raised, and the
// first error is raised again once all of them have run.

#include <exception>
#include <utility>

namespace store {

class FinalBlock {
public:
    template <class Action>
    void Run(Action&& action) noexcept {
        try {
            std::forward<Action>(action)();
        } catch (...) {
            if (!first_) first_ = std::current_exception();
        }
    }

    // The first error of the actions, if any.
    void Rethrow() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::exception_ptr first_;
};

}  // namespace store
