// ScopeGuard: runs a function when the scope ends.

#pragma once

#include <utility>

namespace zova {

/// `ScopeGuard undo([&] { ... });` and, once the step no longer needs undoing, `undo.dismiss();`.
template <class F>
class [[nodiscard]] ScopeGuard {
public:
    explicit ScopeGuard(F on_exit) : on_exit_(std::move(on_exit)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() {
        if (armed_) {
            on_exit_();
        }
    }

    void dismiss() { armed_ = false; }

private:
    F on_exit_;
    bool armed_ = true;
};

}  // namespace zova
