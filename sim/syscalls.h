// System calls of the simulated machine, always made on behalf of the calling task (`current`):
// bind a host thread to a process first (Process::call / Process::run). Results follow the raw
// system-call convention: a value >= 0, or a negative error number.
//
// Paths: "/dev/char/MAJ:MIN" and "/dev/block/MAJ:MIN" name device nodes by number (as the
// host's /dev/char and /dev/block directories do); any other path is a host file.
// Flags are the host's O_* flags (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_DIRECT).
#pragma once
#include <string>
#include "platform/platform.h"

namespace sim {

enum class NodeKind { Char, Block };
std::string dev_path(NodeKind kind, dev_t dev);

int sys_open(const std::string& path, int flags, int mode = 0644);
int sys_open_dev(NodeKind kind, dev_t dev, int flags);
int sys_close(int fd);
long sys_ioctl(int fd, unsigned int cmd, unsigned long arg);
ssize_t sys_read(int fd, void* user_buf, size_t len);
ssize_t sys_write(int fd, const void* user_buf, size_t len);
ssize_t sys_pread(int fd, void* user_buf, size_t len, loff_t off);
ssize_t sys_pwrite(int fd, const void* user_buf, size_t len, loff_t off);
long sys_fallocate(int fd, int mode, loff_t off, loff_t len);
// f_op->poll's mask, or a negative error.
long sys_poll(int fd);
// f_op->mmap's result for a region [addr, addr+len) of the caller.
long sys_mmap(int fd, unsigned long addr, size_t len);
// Block device nodes: writes back the device's page cache (sync_blockdev). Host files: fsync.
int sys_fsync(int fd);

// Installs an already made file as a new descriptor of the calling process (takes the caller's
// reference). Used by the test files of sim/files.h.
int install_fd(struct file* f);

}  // namespace sim
