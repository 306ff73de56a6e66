// Host file access for sim/, kept in its own translation unit: the host's <fcntl.h> declares a
// struct iovec of its own that clashes with the kernel one in platform/file.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace sim {

// Open flags of the simulated system calls (the x86-64 values of the host's O_* flags).
constexpr int OPEN_RDONLY = 0;
constexpr int OPEN_WRONLY = 01;
constexpr int OPEN_RDWR = 02;
constexpr int OPEN_ACCMODE = 03;
constexpr int OPEN_CREAT = 0100;
constexpr int OPEN_EXCL = 0200;
constexpr int OPEN_TRUNC = 01000;
constexpr int OPEN_DIRECT = 040000;

namespace host {
// All return the host result, or a negative errno.
int open(const char* path, int flags, int mode);
int close(int fd);
long pread(int fd, void* buf, size_t len, int64_t off);
long pwrite(int fd, const void* buf, size_t len, int64_t off);
int fallocate(int fd, int mode, int64_t off, int64_t len);
int ftruncate(int fd, int64_t len);
int fsync(int fd);
int64_t size(int fd);
// The device and inode numbers of the open file: 0 or a negative errno.
int identity(int fd, uint64_t* dev, uint64_t* ino);
int unlink(const char* path);
int pid();
}  // namespace host

}  // namespace sim
