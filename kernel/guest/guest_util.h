// Helpers of the guest programs (scenario.cpp, faults.cpp): failing with one line, running a
// child, file trees and their hashes, a holder of a device, the nodes under /dev, the blocks an
// ext4 marks free, the blocks of a file on its disk.
#pragma once
#include <dirent.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace guest {

[[noreturn]] inline void fail(const std::string& why) {
    std::printf("qel-scenario: FAIL: %s\n", why.c_str());
    std::fflush(stdout);
    std::exit(1);
}
inline void note(const std::string& s) {
    std::printf("qel-scenario: %s\n", s.c_str());
    std::fflush(stdout);
}

// Runs a program as a child of the agent (only the session's task and its children may open the
// snapshot device); its exit status, or 128 + the signal that ended it.
inline int spawn(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    pid_t r;
    while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid) fail("waitpid: " + std::string(std::strerror(errno)));
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline uint64_t fnv(const void* p, size_t n, uint64_t h = 1469598103934665603ull) {
    auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

// path -> (size, content hash) of every regular file under root, and every directory.
using Tree = std::map<std::string, std::pair<long long, uint64_t>>;
inline void walk(const std::string& root, const std::string& rel, Tree* t) {
    DIR* d = opendir((root + rel).c_str());
    if (!d) fail("cannot list " + root + rel);
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || (rel.empty() && n == "lost+found")) continue;
        std::string r = rel + "/" + n, p = root + r;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) fail("cannot stat " + p);
        if (S_ISDIR(st.st_mode)) {
            (*t)[r + "/"] = {0, 0};
            walk(root, r, t);
        } else if (S_ISREG(st.st_mode)) {
            int fd = open(p.c_str(), O_RDONLY);
            if (fd < 0) fail("cannot open " + p);
            std::vector<char> buf(1 << 16);
            uint64_t h = fnv(nullptr, 0);
            ssize_t k;
            while ((k = read(fd, buf.data(), buf.size())) > 0) h = fnv(buf.data(), (size_t)k, h);
            close(fd);
            if (k < 0) fail("cannot read " + p);
            (*t)[r] = {st.st_size, h};
        }
    }
    closedir(d);
}
inline Tree tree(const std::string& root) {
    Tree t;
    walk(root, "", &t);
    return t;
}
inline std::string first_difference(const Tree& want, const Tree& got) {
    for (auto& [k, v] : want) {
        auto it = got.find(k);
        if (it == got.end()) return k + " missing";
        if (it->second != v) return k + " differs";
    }
    for (auto& [k, v] : got)
        if (!want.count(k)) return k + " is extra";
    return {};
}

// The 4 KiB blocks of a file on the disk (FIEMAP, synced first), as byte offsets on the device,
// in file order.
inline std::vector<uint64_t> file_device_blocks(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) fail("cannot open " + path + ": " + std::strerror(errno));
    const unsigned most = 512;
    std::vector<char> mem(sizeof(struct fiemap) + most * sizeof(struct fiemap_extent));
    std::vector<uint64_t> out;
    uint64_t from = 0;
    for (;;) {
        auto* fm = reinterpret_cast<struct fiemap*>(mem.data());
        std::memset(mem.data(), 0, mem.size());
        fm->fm_start = from;
        fm->fm_length = ~0ull - from;
        fm->fm_flags = FIEMAP_FLAG_SYNC;
        fm->fm_extent_count = most;
        if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0) fail("FIEMAP of " + path + ": " + std::strerror(errno));
        bool last = fm->fm_mapped_extents == 0;
        for (unsigned i = 0; i < fm->fm_mapped_extents; i++) {
            const struct fiemap_extent& e = fm->fm_extents[i];
            for (uint64_t at = 0; at < e.fe_length; at += 4096) out.push_back(e.fe_physical + at);
            from = e.fe_logical + e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
        }
        if (last) break;
    }
    close(fd);
    return out;
}

inline uint64_t g_rng = 0x9e3779b97f4a7c15ull;
inline uint64_t rnd() {
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 7;
    g_rng ^= g_rng << 17;
    return g_rng;
}

// A child of the agent, named like no agent, that holds a device open until released.
class Holder {
public:
    explicit Holder(const std::string& dev) {
        int up[2], down[2];
        if (pipe(up) || pipe(down)) fail("pipe");
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);  // the release is the end of this pipe
            prctl(PR_SET_NAME, "holder", 0, 0, 0);
            int fd = open(dev.c_str(), O_RDONLY);
            char c = fd >= 0 ? 'y' : 'n';
            if (write(up[1], &c, 1) != 1) _exit(2);
            if (read(down[0], &c, 1) < 0) _exit(2);
            _exit(fd >= 0 ? 0 : 1);
        }
        close(up[1]);
        close(down[0]);
        release_fd_ = down[1];
        char c = 0;
        if (read(up[0], &c, 1) != 1 || c != 'y') fail("the holder could not open " + dev);
        close(up[0]);
    }
    void release() {
        if (release_fd_ < 0) return;
        close(release_fd_);
        release_fd_ = -1;
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    ~Holder() { release(); }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
};

// The node under /dev of a block device (devtmpfs names it; there is no udev to link it).
inline std::string block_node(unsigned ma, unsigned mi) {
    DIR* d = opendir("/dev");
    if (!d) fail("cannot list /dev");
    std::string found;
    while (dirent* e = readdir(d)) {
        std::string p = std::string("/dev/") + e->d_name;
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == ma && minor(st.st_rdev) == mi) {
            found = p;
            break;
        }
    }
    closedir(d);
    if (found.empty()) fail("no node for block device " + std::to_string(ma) + ":" + std::to_string(mi));
    return found;
}

inline uint64_t device_bytes(const std::string& dev) {
    int fd = open(dev.c_str(), O_RDONLY);
    if (fd < 0) fail("cannot open " + dev);
    off_t n = lseek(fd, 0, SEEK_END);
    close(fd);
    return (uint64_t)n;
}

// The blocks (of 4096 bytes) free in the ext4 on `dev`, as its bitmaps say (dumpe2fs).
inline std::vector<bool> free_block_map(const std::string& dev, uint64_t blocks) {
    std::vector<bool> out(blocks, false);
    FILE* f = popen(("dumpe2fs " + dev + " 2>/dev/null").c_str(), "r");
    if (!f) fail("cannot run dumpe2fs");
    char line[8192];
    uint64_t marked = 0;
    while (std::fgets(line, sizeof line, f)) {
        const char* p = std::strstr(line, "  Free blocks: ");
        if (!p || p != line) continue;
        p += 15;
        while (*p && *p != '\n') {
            char* e;
            uint64_t a = std::strtoull(p, &e, 10), b = a;
            if (e == p) break;
            p = e;
            if (*p == '-') b = std::strtoull(p + 1, &e, 10), p = e;
            for (uint64_t i = a; i <= b && i < blocks; i++) out[i] = true, marked++;
            while (*p == ',' || *p == ' ') p++;
        }
    }
    if (pclose(f) != 0) fail("dumpe2fs " + dev + " failed");
    if (!marked) fail("dumpe2fs " + dev + " lists no free block");
    return out;
}

}  // namespace guest
