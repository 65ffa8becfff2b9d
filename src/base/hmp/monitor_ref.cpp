// References to monitors that end before them.

#include "base/hmp/monitor_ref.h"

namespace zova {

void monitor_anchor_detach(MonitorAnchor* anchor) {
    anchor->lock.lock();
    anchor->mon = nullptr;
    anchor->lock.unlock();
}

MonitorRef::MonitorRef(Monitor* mon) {
    if (mon) {
        anchor_ = Ref<MonitorAnchor>(monitor_anchor(mon));
    }
}

MonitorRefScope::MonitorRefScope(const MonitorRef& ref) : anchor_(ref.anchor_.get()) {
    if (anchor_) {
        anchor_->lock.lock();
    }
    current_.emplace(anchor_ ? anchor_->mon : nullptr);
}

MonitorRefScope::~MonitorRefScope() {
    current_.reset();
    if (anchor_) {
        anchor_->lock.unlock();
    }
}

}  // namespace zova
