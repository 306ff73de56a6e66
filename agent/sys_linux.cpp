// The agent's system calls on a running Linux kernel: the control device and the snapshot
// devices are /dev nodes (made here when missing), records live in the process's own memory,
// kernel addresses come from /proc/kallsyms and the driver's messages from /dev/kmsg.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/sys.h"
#include "include/qeldriver.h"

namespace agent {

bool kallsyms_line_address(const std::string& line, const std::string& name, uint64_t* addr) {
    std::istringstream in(line);
    std::string hex, type, sym;
    if (!(in >> hex >> type >> sym)) return false;
    if (sym != name || type.size() != 1 || (type[0] != 'T' && type[0] != 't')) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(hex.c_str(), &end, 16);
    if (errno || !end || *end || hex.empty()) return false;
    *addr = v;
    return true;
}

bool set_agent_name(const char* comm) { return prctl(PR_SET_NAME, comm, 0, 0, 0) == 0; }

namespace {

thread_local int t_kmsg = -1;  // /dev/kmsg positioned at the calling thread's latest mark

// The node of (type, major, minor) under /dev, made when missing or of another number.
std::string node(mode_t type, unsigned int major, unsigned int minor, const std::string& name) {
    std::string path = "/dev/" + name;
    struct stat st;
    dev_t want = makedev(major, minor);
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_rdev == want) return path;
    unlink(path.c_str());
    if (mknod(path.c_str(), type | 0600, want) != 0) return {};
    return path;
}

int neg_errno(int r) { return r < 0 ? -errno : r; }

class LinuxSys final : public Sys {
public:
    int open_control() override {
        std::string p = node(S_IFCHR, QEL_CTL_MAJOR, 0, "qeldriver");
        if (p.empty()) return -errno;
        return neg_errno(::open(p.c_str(), O_RDWR | O_CLOEXEC));
    }
    int open_snapshot(int id) override {
        if (id <= 0 || id > 255) return -EINVAL;
        std::string p = node(S_IFBLK, QEL_CLONE_MAJOR, (unsigned)id, "qel" + std::to_string(id));
        if (p.empty()) return -errno;
        return neg_errno(::open(p.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC));
    }
    int close(int fd) override { return neg_errno(::close(fd)); }
    long ioctl(int fd, unsigned int cmd, void* arg) override {
        long r = ::ioctl(fd, cmd, arg);
        return r < 0 ? -errno : r;
    }
    ssize_t pread(int fd, void* buf, size_t len, uint64_t off) override {
        ssize_t r = ::pread(fd, buf, len, (off_t)off);
        return r < 0 ? -errno : r;
    }
    ssize_t pwrite(int fd, const void* buf, size_t len, uint64_t off) override {
        ssize_t r = ::pwrite(fd, buf, len, (off_t)off);
        return r < 0 ? -errno : r;
    }
    void* map(size_t bytes) override {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    void unmap(void* addr, size_t bytes) override { munmap(addr, bytes); }
    uint64_t user_address(const void* p) override { return (uint64_t)(uintptr_t)p; }
    BackingFile open_backing(const std::string& path) override {
        BackingFile bf;
        bf.fd = neg_errno(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        std::string p = path;
        // The space the file holds: what the I/O thread stored in it.
        bf.bytes_written = [p] {
            struct stat st;
            return stat(p.c_str(), &st) == 0 ? (long long)st.st_blocks * 512 : 0LL;
        };
        return bf;
    }
    std::function<void()> run(std::function<void()> fn, const char* name) override {
        std::string n = name ? name : "";
        auto th = std::make_shared<std::thread>([fn = std::move(fn), n] {
            if (!n.empty()) prctl(PR_SET_NAME, n.c_str(), 0, 0, 0);
            fn();
        });
        return [th] {
            if (th->joinable()) th->join();
        };
    }
    uint64_t kernel_symbol(const std::string& name) override {
        std::ifstream in("/proc/kallsyms");
        std::string line;
        uint64_t addr = 0;
        while (std::getline(in, line))
            if (kallsyms_line_address(line, name, &addr) && addr) return addr;
        return 0;
    }
    void mark_log() override {
        if (t_kmsg < 0) t_kmsg = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (t_kmsg >= 0) lseek(t_kmsg, 0, SEEK_END);
    }
    std::string driver_error_since_mark() override {
        if (t_kmsg < 0) return {};
        char rec[8192];
        std::string found;
        for (;;) {
            ssize_t n = ::read(t_kmsg, rec, sizeof(rec) - 1);
            if (n < 0 && errno == EPIPE) continue;  // records overwritten since the mark
            if (n <= 0) break;
            rec[n] = 0;
            // "prio,seq,usec,flags;text\n..."
            const char* text = std::strchr(rec, ';');
            if (!text) continue;
            std::string t(text + 1);
            t = t.substr(0, t.find('\n'));
            if (found.empty() && t.rfind("qel: ERROR: ", 0) == 0) found = t.substr(12);
        }
        return found;
    }
};

}  // namespace

std::unique_ptr<Sys> make_linux_sys() { return std::make_unique<LinuxSys>(); }

}  // namespace agent
