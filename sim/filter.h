// A third-party block filter, as other kernel modules install one: it hooks a disk by pointing
// the disk at a copy of the disk's current operations table whose submit_bio is its own entry,
// and forwards every bio to the entry of the table it found (the multi-queue path when that table
// has none). Hooked after this driver, it stands above the driver's hook and forwards into the
// driver's handler; unhooked, it puts back the table it found.
#pragma once
#include <atomic>
#include <functional>
#include <memory>

#include "platform/platform.h"
#include "sim/disk.h"

namespace sim {

class StackedFilter {
public:
    // Hooks the disk at once.
    explicit StackedFilter(Disk& disk);
    // Unhooks when still hooked.
    ~StackedFilter();
    StackedFilter(const StackedFilter&) = delete;
    StackedFilter& operator=(const StackedFilter&) = delete;

    // Puts back the table found at hook time when the disk still points at the filter's copy
    // (true); false when something else replaced it meanwhile (the disk is left as it is).
    bool unhook();
    bool hooked() const;
    // Bios that entered the filter.
    long long passes() const;
    // The table the filter found and forwards to.
    const struct block_device_operations* below() const;
    // Calls fn with every bio that enters the filter, before it is forwarded (set before any
    // I/O: the call is not synchronised with bios on their way in).
    void watch(std::function<void(struct bio*)> fn);

    struct State;

private:
    Disk& disk_;
    std::shared_ptr<State> st_;
};

}  // namespace sim
