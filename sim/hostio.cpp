// Host file access (see hostio.h for why this is its own translation unit).
#include "sim/hostio.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

// Wraps the host's file calls so that failure comes back in the return value as a negated errno
// instead of -1 with errno on the side. The assertion pins the flag constants because open passes
// them to the host untranslated.
static_assert(sim::OPEN_CREAT == O_CREAT && sim::OPEN_TRUNC == O_TRUNC && sim::OPEN_DIRECT == O_DIRECT &&
              sim::OPEN_RDWR == O_RDWR && sim::OPEN_EXCL == O_EXCL && sim::OPEN_WRONLY == O_WRONLY);

namespace sim::host {

int open(const char* path, int flags, int mode) {
    // The direct flag is dropped, so later reads and writes need not meet the host's alignment
    // rules for buffer, offset and length.
    int fd = ::open(path, (flags & ~O_DIRECT) | O_CLOEXEC, mode);
    return fd < 0 ? -errno : fd;
}
int close(int fd) { return ::close(fd) < 0 ? -errno : 0; }
long pread(int fd, void* buf, size_t len, int64_t off) {
    ssize_t r;
    // Only an interrupted call is repeated. A short count is returned as it is, and 0 means end of
    // file.
    do r = ::pread(fd, buf, len, off); while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : (long)r;
}
long pwrite(int fd, const void* buf, size_t len, int64_t off) {
    ssize_t r;
    do r = ::pwrite(fd, buf, len, off); while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : (long)r;
}
int fallocate(int fd, int mode, int64_t off, int64_t len) { return ::fallocate(fd, mode, off, len) < 0 ? -errno : 0; }
int ftruncate(int fd, int64_t len) { return ::ftruncate(fd, len) < 0 ? -errno : 0; }
int fsync(int fd) { return ::fsync(fd) < 0 ? -errno : 0; }
int64_t size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) < 0)
        return -errno;
    return st.st_size;
}
int identity(int fd, uint64_t* dev, uint64_t* ino) {
    struct stat st;
    // On failure neither output is written.
    if (::fstat(fd, &st) < 0)
        return -errno;
    *dev = (uint64_t)st.st_dev;
    *ino = (uint64_t)st.st_ino;
    return 0;
}
int unlink(const char* path) { return ::unlink(path) < 0 ? -errno : 0; }
int pid() { return (int)::getpid(); }

}  // namespace sim::host
