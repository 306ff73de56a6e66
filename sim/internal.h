// Shared internals of sim/: file kinds made by the system calls and the file helpers.
#pragma once
#include "platform/platform.h"

namespace sim::internal {

// The host descriptor behind a host-backed struct file, or -1 when f is no host file.
int host_file_fd(struct file* f);
// The block device behind a block device node opened by sys_open, or null.
struct block_device* blknode_bdev(struct file* f);
// Files whose open failed: drop the reference without running the release of their f_op.
void discard_unopened(struct file* f);

}  // namespace sim::internal
