// The backup scenario inside the user-mode kernel, driven by the same agent library that drives
// the kernel model, here over real system calls. Run by kernel/guest/scenario.sh as root in the
// guest, with the module loaded and an ext4 filesystem mounted on a partition.
//
//   qel_scenario --part MAJ:MIN --raw MAJ:MIN --disk MAJ:MIN --mnt DIR --disk-mnt DIR --work DIR
//                [--fault-sweep no]   (a kernel without fault injection: a stock kernel)
//                [--backing-on-source no]  (the second cycle's backing file on another filesystem too)
//
// Two cycles on the partition: a full backup (the snapshot device's file tree equals the tree
// captured at the freeze, e2fsck finds it clean, a raw second device is written meanwhile) and
// an incremental one built from the drained change records that must equal a full copy of the
// second snapshot, whose backing file lies on the snapshotted filesystem itself. Then a store
// that fills (the backing file on a tiny tmpfs): the session fails with its reason, its reads
// fail, the live data stays. Then a tracked snapshot of a whole disk (--disk, ext4 on the disk
// itself, mounted at --disk-mnt) that must hold the files written before the freeze while they
// are overwritten, and an unload refused while another program holds that snapshot device open.
// Exit 0 when every check held; each failure prints one line and exits 1.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "kernel/guest/guest_util.h"

namespace {

using namespace guest;


struct Args {
    unsigned part_major = 0, part_minor = 0, raw_major = 0, raw_minor = 0, disk_major = 0, disk_minor = 0;
    std::string mnt, disk_mnt, work;
    bool fault_sweep = true;  // --fault-sweep no: the kernel has no fault injection (a stock kernel)
    bool backing_on_source = true;  // --backing-on-source no: cycle 1's backing file off the snapshotted filesystem
};

bool parse_dev(const char* s, unsigned* ma, unsigned* mi) { return std::sscanf(s, "%u:%u", ma, mi) == 2; }


// The blocks an ext2/3/4 image's own bitmaps mark free, as dumpe2fs lists them per group.
std::vector<std::pair<uint64_t, uint64_t>> free_blocks(const std::string& img) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::string cmd = "dumpe2fs '" + img + "' 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) fail("cannot run dumpe2fs on " + img);
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        const char* p = std::strstr(line, "  Free blocks: ");
        if (!p) continue;
        p += std::strlen("  Free blocks: ");
        // "a-b, c, d-e" (or nothing)
        for (;;) {
            char* end = nullptr;
            unsigned long long a = std::strtoull(p, &end, 10), b = a;
            if (end == p) break;
            p = end;
            if (*p == '-') {
                b = std::strtoull(p + 1, &end, 10);
                p = end;
            }
            out.push_back({a, b < a ? a : b});
            while (*p == ',' || *p == ' ') p++;
        }
    }
    if (pclose(f) != 0) fail("dumpe2fs could not read " + img);
    return out;
}

// The blocks of a file of an ext2/3/4 image, as debugfs lists them.
std::vector<std::pair<uint64_t, uint64_t>> file_blocks(const std::string& img, const std::string& path) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::string cmd = "debugfs -R 'blocks " + path + "' '" + img + "' 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) fail("cannot run debugfs on " + img);
    unsigned long long b;
    while (std::fscanf(f, "%llu", &b) == 1) out.push_back({b, b});
    pclose(f);
    return out;
}

// The 4 KiB blocks in which two images differ and which the bitmaps of `fs_img` do not mark free,
// no file in `skip` (a path inside the image's filesystem) holds, and `taken` (device byte offsets)
// does not name.
uint64_t differing_used_blocks(const std::string& a, const std::string& b, const std::string& fs_img,
                               const std::string& skip = "", uint64_t* first = nullptr,
                               const std::vector<uint64_t>& taken = {}) {
    auto free = free_blocks(fs_img);
    if (!skip.empty())
        for (auto& r : file_blocks(fs_img, skip)) free.push_back(r);
    for (uint64_t off : taken) free.push_back({off / 4096, off / 4096});
    auto is_free = [&](uint64_t blk) {
        for (auto& r : free)
            if (blk >= r.first && blk <= r.second) return true;
        return false;
    };
    int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    if (fa < 0 || fb < 0) fail("cannot open " + a + " or " + b);
    // The images lie on the work directory's 9p share: read 1 MiB at a time (a read a block costs
    // a round trip each, minutes under the checker kernels' emulation).
    const size_t chunk = 1u << 20;
    std::vector<char> x(chunk), y(chunk);
    uint64_t used = 0;
    for (uint64_t at = 0;; at += chunk) {
        ssize_t ka = pread(fa, x.data(), chunk, (off_t)at), kb = pread(fb, y.data(), chunk, (off_t)at);
        if (ka <= 0 || kb <= 0) break;
        ssize_t n = std::min(ka, kb);
        for (ssize_t off = 0; off < n; off += 4096) {
            size_t len = (size_t)std::min<ssize_t>(4096, n - off);
            uint64_t blk = (at + (uint64_t)off) / 4096;
            if (std::memcmp(x.data() + off, y.data() + off, len) != 0 && !is_free(blk)) {
                if (!used && first) *first = blk;
                used++;
            }
        }
        if (ka != kb) {
            if (!used && first) *first = (at + (uint64_t)n) / 4096;
            used++;
            break;
        }
    }
    close(fa);
    close(fb);
    return used;
}


void write_file(const std::string& path, size_t size, bool append = false) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) fail("cannot write " + path + ": " + std::strerror(errno));
    std::vector<uint64_t> buf((size + 7) / 8);
    for (auto& w : buf) w = rnd();
    if (write(fd, buf.data(), size) != (ssize_t)size) fail("short write to " + path);
    if (fsync(fd) != 0) fail("fsync of " + path);
    close(fd);
}

// The writers: new files, rewrites in place (whole and partial), appends, removals.
void populate(const std::string& mnt, int files) {
    mkdir((mnt + "/d").c_str(), 0755);
    for (int i = 0; i < files; i++)
        write_file(mnt + "/d/f" + std::to_string(i), 4096 + (size_t)(rnd() % (512 * 1024)));
    sync();
}
// fio, when the machine has it: two jobs of direct random 4 KiB writes over one file, fsync'd at
// the end. The file stays, so the next cycle's fio overwrites blocks its snapshot preserves.
void fio_writes(const std::string& mnt) {
    if (spawn({"sh", "-c", "command -v fio >/dev/null"}) != 0) return;
    int rc = spawn({"fio", "--name=qel", "--filename=" + mnt + "/fio.dat", "--size=8m", "--bs=4k", "--rw=randwrite",
                    "--direct=1", "--ioengine=psync", "--numjobs=2", "--end_fsync=1", "--eta=never", "--output=/dev/null"});
    if (rc != 0) fail("fio exited " + std::to_string(rc));
    note("fio: direct random writes over " + mnt + "/fio.dat");
}

void churn(const std::string& mnt, int files, int round) {
    for (int i = 0; i < files; i += 2) {
        std::string p = mnt + "/d/f" + std::to_string(i);
        int fd = open(p.c_str(), O_WRONLY);
        if (fd < 0) continue;  // removed in an earlier round
        char block[6000];
        for (auto& c : block) c = (char)rnd();
        off_t at = (off_t)(rnd() % 65536);
        if (pwrite(fd, block, sizeof(block), at) != (ssize_t)sizeof(block)) fail("rewrite of " + p);
        fsync(fd);
        close(fd);
    }
    for (int i = 1; i < files; i += 5) write_file(mnt + "/d/f" + std::to_string(i), 1000, true);
    unlink((mnt + "/d/f" + std::to_string(3 + round)).c_str());
    write_file(mnt + "/d/new" + std::to_string(round), 200 * 1024);
    sync();
    fio_writes(mnt);
}

// Raw writes on a device no snapshot covers, going on while the snapshot is read.
void raw_writes(const std::string& dev, int round) {
    int fd = open(dev.c_str(), O_WRONLY | O_DIRECT);
    if (fd < 0) fail("cannot open " + dev);
    void* buf = nullptr;
    if (posix_memalign(&buf, 4096, 1 << 20)) fail("memory");
    std::memset(buf, 0x40 + round, 1 << 20);
    for (int i = 0; i < 8; i++)
        if (pwrite(fd, buf, 1 << 20, (off_t)(i + 8 * round) << 20) != (1 << 20)) fail("raw write to " + dev);
    fsync(fd);
    close(fd);
    free(buf);
}


struct Range {
    uint64_t start, count;
};
std::vector<Range> merge(std::vector<Range> v) {
    std::sort(v.begin(), v.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    std::vector<Range> out;
    for (auto& r : v) {
        if (!out.empty() && r.start <= out.back().start + out.back().count)
            out.back().count = std::max(out.back().count, r.start + r.count - out.back().start);
        else
            out.push_back(r);
    }
    return out;
}


// The answer of a command that could not use its record: 21 answers its old-format refusal, 37
// (accepted and ignored) and 39 answer 1, the binding commands an errno, the others -1.
bool refused(uint32_t cmd, long r) {
    switch (cmd & 0xff) {
    case 21: return r == -255;
    case 37: case 39: return r == 1;
    case 44: case 45: return r < 0;
    default: return r == -1;
    }
}

// Every command that takes a record, handed addresses that are no record: null, unaligned
// junk, a page just unmapped, and a kernel address. Each must fail (not report success), and the
// kernel's checkers must stay quiet (the run's log scan).
void bad_addresses(agent::Sys& sys) {
    int fd = sys.open_control();
    if (fd < 0) fail("cannot open the control device: " + std::to_string(fd));
    void* gone = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(gone, 4096);
    struct Bad {
        const char* what;
        void* addr;
    } bads[] = {{"null", nullptr}, {"junk", (void*)(uintptr_t)0x13},
                {"unmapped", gone}, {"kernel", (void*)(uintptr_t)0x60000000ull}};
    int tried = 0;
    for (uint32_t cmd : QEL_IOCTL_ALL) {
        // No record: unblock, list locks, unload, error all tracking.
        if (cmd == QEL_IOCTL_UNBLOCK_CHANGE_RECORDS || cmd == QEL_IOCTL_LIST_LOCKS || cmd == QEL_IOCTL_UNLOAD ||
            cmd == QEL_IOCTL_ERROR_CTS)
            continue;
        for (auto& b : bads) {
            long r = sys.ioctl(fd, cmd, b.addr);
            if (!refused(cmd, r))
                fail("command " + std::to_string(cmd & 0xff) + " with a " + b.what + " record answered " +
                     std::to_string(r));
            tried++;
        }
    }
    // A start record of nothing but ones: a device that does not exist, strings without end.
    auto* req = static_cast<snap_shot_request*>(sys.map(sizeof(snap_shot_request)));
    std::memset(req, 0xff, sizeof(*req));
    if (sys.ioctl(fd, QEL_IOCTL_START_QL2, req) >= 0) fail("a start record of ones started a session");
    sys.unmap(req, sizeof(snap_shot_request));
    sys.close(fd);
    note("bad records: " + std::to_string(tried) + " command calls refused");
}

class Scenario {
public:
    explicit Scenario(const Args& a) : a_(a), ag_(agent::make_linux_sys()) {}

    void check(const agent::Status& s) {
        if (!s) fail(s.error.str());
    }

    void run() {
        dev_t part = (dev_t)(a_.part_major << 20 | a_.part_minor);
        std::string part_node = block_node(a_.part_major, a_.part_minor);
        std::string raw_node = block_node(a_.raw_major, a_.raw_minor);
        bytes_ = device_bytes(part_node);
        buf_ = static_cast<char*>(ag_.map(kChunk));
        if (!buf_) fail("no memory for the copy buffer");

        const int files = 48;
        populate(a_.mnt, files);
        auto sys = agent::make_linux_sys();
        bad_addresses(*sys);
        check(ag_.open());
        check(ag_.bind_kernel_functions());
        auto v = ag_.version();
        if (!v) fail(v.error.str());

        std::vector<Range> previous;
        std::string full = a_.work + "/full.img";
        for (int cycle = 0; cycle < 2; cycle++) {
            // The writers are idle at the freeze: the tree now is the tree the snapshot must hold.
            Tree at_freeze = tree(a_.mnt);
            const bool on_source = cycle == 1 && a_.backing_on_source;
            // Where each file lies at the freeze: with the backing file on this filesystem, a file
            // the writers remove may hand its blocks to the backing file (see below).
            std::map<std::string, std::vector<uint64_t>> blocks_at_freeze;
            if (on_source)
                for (auto& [path, v] : at_freeze)
                    if (path.back() != '/') blocks_at_freeze[path] = file_device_blocks(a_.mnt + path);
            // The first backing file lies on another filesystem; the second on the snapshotted
            // filesystem itself, so the I/O thread's own writes pass the hook it serves.
            std::string backing = cycle == 0 || !a_.backing_on_source ? a_.work + "/backing" + std::to_string(cycle)
                                                                      : a_.mnt + "/backing";
            auto snap = ag_.start_snapshot(part, backing, true, part_node);
            if (!snap) fail(snap.error.str());
            int id = snap.value.id;
            auto io = ag_.lend_io_thread(id, snap.value.backing_file);
            if (!io) fail(io.error.str());
            check(ag_.wait_for_thread(id));
            // The lent thread blocks signals for itself only: the process's own dispositions
            // (SIGCHLD's default among them, which waitpid below relies on) stay as they are.
            struct sigaction sa_chld;
            if (sigaction(SIGCHLD, nullptr, &sa_chld) != 0 || sa_chld.sa_handler == SIG_IGN)
                fail("lending a thread changed the process's signal dispositions");
            note("cycle " + std::to_string(cycle) + ": qel" + std::to_string(id) + " started, backing " +
                 snap.value.backing_file);

            // Writes after the freeze: the snapshot must not see them, the copy-out must keep
            // the old blocks for it, and the change records must hold them.
            churn(a_.mnt, files, cycle);
            raw_writes(raw_node, cycle);
            if (tree(a_.mnt) == at_freeze) fail("the writers changed nothing");

            std::vector<Range> mine = drain(a_.part_major, a_.part_minor);
            std::string snapdev = "/dev/qel" + std::to_string(id);
            int fd = open_snapshot(id);
            std::string img = a_.work + (cycle == 0 ? "/full.img" : "/full2.img");
            copy(fd, img, {{0, bytes_ / 512}}, true);
            if (cycle == 1) {
                // The incremental backup: the previous full image plus every range recorded at
                // either snapshot, read from this one, must equal this snapshot's full copy.
                std::string incr = a_.work + "/incr.img";
                if (spawn({"cp", full, incr}) != 0) fail("cannot copy " + full);
                std::vector<Range> want = previous;
                want.insert(want.end(), mine.begin(), mine.end());
                want = merge(want);
                uint64_t sectors = 0;
                for (auto& r : want) sectors += r.count;
                note("incremental: " + std::to_string(want.size()) + " ranges, " +
                     std::to_string(sectors / 2048) + " MiB of " + std::to_string(bytes_ >> 20));
                if (want.empty()) fail("no change records for the writes between the snapshots");
                copy(fd, incr, want, false);
                // The backing file of this cycle lies on the snapshotted filesystem: its data is
                // neither copied out nor recorded, whoever writes it back, so the blocks the file
                // comes to use after the freeze (free then, or of files the writers removed since)
                // may read back as it wrote them. Every other block must agree.
                if (spawn({"cmp", "-s", incr, img}) != 0) {
                    if (!a_.backing_on_source) fail("the incremental image differs from the full one");
                    std::string in_fs = snap.value.backing_file.substr(a_.mnt.size());
                    uint64_t first = 0;
                    uint64_t used = differing_used_blocks(incr, img, img, in_fs, &first,
                                                          file_device_blocks(snap.value.backing_file));
                    if (used) {
                        spawn({"debugfs", "-R", "icheck " + std::to_string(first), img});
                        fail("the incremental image differs from the full one in " + std::to_string(used) +
                             " block(s) in use at the freeze, the first " + std::to_string(first));
                    }
                    note("incremental: the images differ only in blocks free at the freeze or the backing file's own");
                }
                note("incremental image equals the full image");
            }
            ag_.close_fd(fd);
            previous = mine;

            // The snapshot device as a filesystem: clean, and holding the tree of the freeze.
            for (const std::string& fs : {snapdev, img}) {
                int rc = spawn({"e2fsck", "-fn", fs});
                if (rc != 0) fail("e2fsck -fn " + fs + " exited " + std::to_string(rc));
            }
            std::string smnt = a_.work + "/../snapmnt";
            mkdir(smnt.c_str(), 0755);
            if (spawn({"mount", "-t", "ext4", "-o", "ro,noload", snapdev, smnt}) != 0) fail("cannot mount " + snapdev);
            Tree in_snapshot = tree(smnt);
            if (spawn({"umount", smnt}) != 0) fail("cannot unmount " + smnt);
            if (on_source) {
                // The backing file's data is not preserved: a file removed after the freeze whose
                // blocks the backing file took reads back as the backing file wrote them. Every
                // other file must be as it was.
                std::vector<uint64_t> taken_list = file_device_blocks(snap.value.backing_file);
                std::set<uint64_t> taken(taken_list.begin(), taken_list.end());
                int left_out = 0;
                for (auto& [path, blocks] : blocks_at_freeze) {
                    struct stat st;
                    if (stat((a_.mnt + path).c_str(), &st) == 0) continue;  // still there
                    if (std::any_of(blocks.begin(), blocks.end(), [&](uint64_t b) { return taken.count(b) != 0; })) {
                        at_freeze.erase(path);
                        in_snapshot.erase(path);
                        left_out++;
                    }
                }
                if (left_out)
                    note("cycle 1: " + std::to_string(left_out) +
                         " file(s) removed after the freeze gave blocks to the backing file and are left out");
            }
            std::string diff = first_difference(at_freeze, in_snapshot);
            if (!diff.empty()) fail("the snapshot's tree is not the tree at the freeze: " + diff);
            note("cycle " + std::to_string(cycle) + ": snapshot tree equals the tree at the freeze, e2fsck clean");

            auto err = ag_.session_error(id);
            if (!err) fail(err.error.str());
            if (!err.value.empty() && err.value != "NO ERROR") fail("qel" + std::to_string(id) + " failed: " + err.value);
            std::string stored;
            if (cycle == 1) {
                // The snapshot device held open by another program (the agent's own opens do not
                // count): the stop is refused and the session stays; once it is closed, it stops.
                Holder h(snapdev);
                if (ag_.stop(id, &stored)) fail("a stop with the snapshot device open succeeded");
                auto still = ag_.list_sessions();
                if (!still || still.value.size() != 1) fail("the refused stop did not leave the session");
                h.release();
                note("a stop with the snapshot device held open is refused");
            }
            check(ag_.stop(id, &stored));
            if (!io.value->wait(60000)) fail("the I/O thread did not return after the stop");
            if (io.value->result() != 0) fail("the I/O thread returned " + std::to_string(io.value->result()));
            unlink(snap.value.backing_file.c_str());
        }
        auto left = ag_.list_sessions();
        if (!left) fail(left.error.str());
        if (!left.value.empty()) fail("sessions left after the stops");
        store_full();
        if (a_.fault_sweep)
            fault_sweep();
        else
            note("fault injection: not run here (--fault-sweep no: a stock kernel has no fail-nth, a checker kernel under emulation runs it on request)");
        whole_disk_and_held_unload();
        check(ag_.close());
        note("passed");
    }

private:
    static constexpr size_t kChunk = 1 << 20;

    std::vector<Range> drain(unsigned ma, unsigned mi) {
        std::vector<Range> mine;
        for (;;) {
            check(ag_.unblock());
            auto dr = ag_.drain_changes(4096);
            if (!dr) fail(dr.error.str());
            if (!dr.value.tracking) fail("the change list is incomplete");
            for (auto& c : dr.value.records)
                if (c.major == ma && c.minor == mi) mine.push_back({c.start_sector, c.num_sectors});
            if (dr.value.records.size() < 4096) break;
        }
        return merge(mine);
    }

    // Writes fresh random data over the whole of a file, in place (the filesystem keeps its
    // blocks, so every write lands on a block the snapshot preserves); fsync'd.
    // The hash of what it wrote.
    uint64_t overwrite(const std::string& path, size_t bytes) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) fail("cannot write " + path + ": " + std::strerror(errno));
        uint64_t h = fnv(nullptr, 0);
        for (size_t at = 0; at < bytes; at += kChunk) {
            size_t n = std::min(kChunk, bytes - at);
            auto* w = reinterpret_cast<uint64_t*>(buf_);
            for (size_t i = 0; i < n / 8; i++) w[i] = rnd();
            if (pwrite(fd, buf_, n, (off_t)at) != (ssize_t)n) fail("write to " + path + ": " + std::strerror(errno));
            h = fnv(buf_, n, h);
        }
        if (fsync(fd) != 0) fail("fsync of " + path + ": " + std::strerror(errno));
        close(fd);
        sync();
        return h;
    }

    // Store full: the backing file on a 2 MiB tmpfs while 16 MiB of preserved blocks are
    // overwritten. A write completes once its copy-out has been read; the I/O thread stores the
    // copies after, so the store fails soon after the writer's fsync returns (within a minute
    // here): then the session is invalid with the driver's reason, the snapshot device answers
    // reads with an I/O error, the live file holds what was written (read back from the disk),
    // and the stop still works.
    void store_full() {
        const size_t file_bytes = 16u << 20;
        std::string data = a_.mnt + "/store-full";
        overwrite(data, file_bytes);
        std::string small = a_.work + "/../small";
        mkdir(small.c_str(), 0755);
        if (spawn({"mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", small}) != 0) fail("cannot mount a tmpfs on " + small);
        dev_t part = (dev_t)(a_.part_major << 20 | a_.part_minor);
        auto snap = ag_.start_snapshot(part, small + "/backing", true, block_node(a_.part_major, a_.part_minor));
        if (!snap) fail(snap.error.str());
        int id = snap.value.id;
        auto io = ag_.lend_io_thread(id, snap.value.backing_file);
        if (!io) fail(io.error.str());
        check(ag_.wait_for_thread(id));
        signal(SIGCHLD, SIG_DFL);

        uint64_t written = overwrite(data, file_bytes);
        auto err = ag_.session_error(id);
        for (int i = 0; i < 600 && err && (err.value.empty() || err.value == "NO ERROR"); i++) {
            usleep(100 * 1000);
            err = ag_.session_error(id);
        }
        if (!err) fail(err.error.str());
        if (err.value.empty() || err.value == "NO ERROR") fail("qel" + std::to_string(id) + " kept going on a full store for a minute");
        auto list = ag_.list_sessions();
        if (!list) fail(list.error.str());
        if (list.value.size() != 1 || list.value[0].error == 0) fail("the session list does not show qel" + std::to_string(id) + " failed");
        int fd = open_snapshot(id);
        auto rr = ag_.read_snapshot(fd, 0, buf_, kChunk);
        if (rr) fail("a read of the failed snapshot device succeeded");
        if (rr.error.result != -EIO) fail("a read of the failed snapshot device answered " + std::to_string(rr.error.result));
        check(ag_.close_fd(fd));
        // The live data, from the disk rather than the page cache.
        sync();
        int dc = open("/proc/sys/vm/drop_caches", O_WRONLY);
        if (dc < 0 || write(dc, "3", 1) != 1) fail("cannot drop the caches");
        close(dc);
        auto now = tree(a_.mnt);
        if (now["/store-full"].second != written) fail("the live file does not hold what was written after the store filled");
        std::string stored;
        check(ag_.stop(id, &stored));
        if (!io.value->wait(60000)) fail("the I/O thread did not return after the stop");
        unlink(snap.value.backing_file.c_str());
        if (spawn({"umount", small}) != 0) fail("cannot unmount " + small);
        unlink(data.c_str());
        note("store full: qel" + std::to_string(id) + " failed with \"" + err.value +
             "\", its reads answer EIO, the live data is intact, the stop works (the I/O thread returned " +
             std::to_string(io.value->result()) + ")");
    }

    // The kernel's fail-nth of the calling thread: armed with N, the thread's N-th allocation
    // that fault injection sees (here: slab allocations) fails.
    class FailNth {
    public:
        FailNth() : fd_(open("/proc/thread-self/fail-nth", O_RDWR)) {
            if (fd_ < 0) fail(std::string("no /proc/thread-self/fail-nth: ") + std::strerror(errno));
        }
        ~FailNth() { close(fd_); }
        void arm(int n) { put(std::to_string(n)); }
        // True when the armed fault was injected; disarms either way.
        bool disarm() {
            char b[32] = {};
            if (pread(fd_, b, sizeof b - 1, 0) <= 0) fail("cannot read fail-nth");
            bool hit = std::atoi(b) == 0;
            put("0");
            return hit;
        }

    private:
        void put(const std::string& v) {
            if (pwrite(fd_, v.c_str(), v.size(), 0) != (ssize_t)v.size()) fail("cannot write fail-nth: " + std::string(std::strerror(errno)));
        }
        int fd_;
    };

    static void set_knob(const std::string& path, const char* v) {
        int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0 || write(fd, v, std::strlen(v)) != (ssize_t)std::strlen(v)) fail("cannot set " + path);
        close(fd);
    }

    // One command with the N-th allocation failed, for N = 1, 2, ... until the command runs
    // through without meeting its N-th allocation (and must then succeed). prepare() runs before
    // each try, unfailed; after(r, hit) checks and tidies each try. A command answers r >= 0 on
    // success and -1 on failure. The number of allocations the command made.
    template <class Prepare, class Call, class After>
    int sweep(const char* what, FailNth& nth, Prepare prepare, Call call, After after) {
        for (int n = 1; n < 4000; n++) {
            prepare();
            nth.arm(n);
            long r = call();
            int e = errno;
            bool hit = nth.disarm();
            if (!hit) {
                if (r < 0) fail(std::string(what) + " met no injected fault and answered " + std::to_string(r) + " (" + std::strerror(e) + ")");
                after(r, false);
                return n - 1;
            }
            if (r < -1) fail(std::string(what) + " with allocation " + std::to_string(n) + " failed answered " + std::to_string(r));
            after(r, true);
        }
        fail(std::string(what) + " made more than 4000 allocations");
    }

    // Fault injection on the module's allocations: a start, the queries that allocate, a drain
    // and a stop, each swept with every one of its slab allocations failed in turn (the kernel's
    // fail-nth on the thread that issues the command; nothing else is failed), on a fresh ext4
    // on the second partition. Each try answers an error, or success where the driver can do
    // without; a failed start leaves no session and no frozen filesystem, a failed stop leaves the
    // session whole and a stop without a fault ends it; the filesystem is clean afterwards and
    // the kernel's checkers watch the error paths (the run's log scan).
    void fault_sweep() {
        const std::string dbg = "/sys/kernel/debug/failslab";
        struct stat st;
        if (stat(dbg.c_str(), &st) != 0 && spawn({"mount", "-t", "debugfs", "debugfs", "/sys/kernel/debug"}) != 0)
            fail("cannot mount debugfs");
        set_knob(dbg + "/ignore-gfp-wait", "N");  // the driver's GFP_KERNEL allocations too
        set_knob(dbg + "/verbose", "0");
        auto sys = agent::make_linux_sys();
        int ctl = sys->open_control();
        if (ctl < 0) fail("cannot open the control device: " + std::to_string(ctl));
        FailNth nth;
        dev_t raw = (dev_t)(a_.raw_major << 20 | a_.raw_minor);
        std::string raw_node = block_node(a_.raw_major, a_.raw_minor);
        std::string backing = a_.work + "/fault-backing";
        if (spawn({"mkfs.ext4", "-q", "-F", "-b", "4096", raw_node}) != 0) fail("mkfs.ext4 " + raw_node + " failed");
        std::string fmnt = a_.work + "/../faultmnt";
        mkdir(fmnt.c_str(), 0755);
        if (spawn({"mount", "-t", "ext4", raw_node, fmnt}) != 0) fail("cannot mount " + raw_node);
        // Not frozen: a write and its fsync go through.
        auto writable = [&](int round) { overwrite(fmnt + "/probe", (size_t)(round + 1) << 16); };
        auto* req = static_cast<snap_shot_request*>(sys->map(sizeof(snap_shot_request)));
        auto fill = [&](int id) {
            std::memset(req, 0, sizeof(*req));
            req->id = id;
            req->major = (int)a_.raw_major;
            req->minor = (int)a_.raw_minor;
            req->mode = QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING;
            std::snprintf(req->device_name, sizeof req->device_name, "dev%u:%u", a_.raw_major, a_.raw_minor);
            std::snprintf(req->device_path, sizeof req->device_path, "%s", raw_node.c_str());
            std::snprintf(req->backing_file, sizeof req->backing_file, "%s", backing.c_str());
        };
        auto sessions = [&] {
            auto l = ag_.list_sessions();
            if (!l) fail(l.error.str());
            return l.value.size();
        };
        int survived = 0;

        int starts = sweep("a start", nth, [&] { fill(0); }, [&] { return sys->ioctl(ctl, QEL_IOCTL_START_QL2, req); },
                           [&](long r, bool hit) {
                               if (r >= 0) {
                                   survived += hit;
                                   check(ag_.stop(req->id, nullptr));
                               } else if (sessions() != 0) {
                                   fail("a start that failed left a session");
                               }
                           });
        writable(0);

        auto snap = ag_.start_snapshot(raw, backing, true, raw_node);
        if (!snap) fail(snap.error.str());
        int id = snap.value.id;
        writable(1);  // records for the drain
        auto* gs = static_cast<get_string*>(sys->map(sizeof(get_string)));
        auto* slr = static_cast<session_list_request*>(sys->map(sizeof(session_list_request)));
        auto* sl = static_cast<session_list*>(sys->map(sizeof(session_list) * 16));
        auto* crr = static_cast<change_recrod_request_v2*>(sys->map(sizeof(change_recrod_request_v2)));
        auto* cru = static_cast<change_record_usr_v2*>(sys->map(sizeof(change_record_usr_v2) * 256));
        struct Query {
            const char* what;
            uint32_t cmd;
            void* rec;
            std::function<void()> prepare;
        } queries[] = {
            {"a session error query", QEL_IOCTL_GET_SESSION_ERROR, gs, [&] { std::memset(gs, 0, sizeof *gs); gs->id = id; }},
            {"a device path query", QEL_IOCTL_GET_DEV_PATH, gs, [&] { std::memset(gs, 0, sizeof *gs); gs->id = id; }},
            {"a session listing", QEL_IOCTL_GET_QL_LIST2, slr, [&] { slr->size = 16; slr->sl = sys->user_address(sl); }},
            {"a drain", QEL_IOCTL_GET_CHANGED_RECORDS_V2, crr,
             [&] {
                 check(ag_.unblock());
                 crr->size = 256;
                 crr->cru = sys->user_address(cru);
             }},
        };
        int queried = 0;
        for (auto& q : queries) {
            queried += sweep(q.what, nth, q.prepare, [&] { return sys->ioctl(ctl, q.cmd, q.rec); },
                             [&](long r, bool hit) { survived += hit && r >= 0; });
        }
        auto err = ag_.session_error(id);
        if (!err) fail(err.error.str());
        check(ag_.stop(id, nullptr));

        int stops = sweep("a stop", nth,
                          [&] {
                              auto s = ag_.start_snapshot(raw, backing, true, raw_node);
                              if (!s) fail(s.error.str());
                              fill(s.value.id);
                          },
                          [&] { return sys->ioctl(ctl, QEL_IOCTL_STOP_QL, req); },
                          [&](long r, bool hit) {
                              if (r >= 0) {
                                  survived += hit;
                                  if (sessions() != 0) fail("a stop that answered success left its session");
                                  return;
                              }
                              if (sessions() != 1) fail("a stop that failed did not leave its session");
                              check(ag_.stop(req->id, nullptr));
                          });
        if (sessions() != 0) fail("sessions left after the fault sweep");
        writable(2);
        if (spawn({"umount", fmnt}) != 0) fail("cannot unmount " + fmnt);
        if (spawn({"e2fsck", "-fn", raw_node}) != 0) fail("e2fsck -fn " + raw_node + " found faults after the fault sweep");
        sys->close(ctl);
        unlink(backing.c_str());
        note("fault injection: " + std::to_string(starts) + " allocations of a start, " + std::to_string(queried) +
             " of four queries, " + std::to_string(stops) + " of a stop, each failed in turn; " +
             std::to_string(survived) + " tries succeeded without the allocation, every other one failed cleanly; " +
             raw_node + " e2fsck clean");
    }

    // The hash of the whole snapshot device qel<id>, read through the agent.
    uint64_t hash_snapshot(int id, uint64_t bytes) {
        int fd = open_snapshot(id);
        uint64_t h = fnv(nullptr, 0);
        for (uint64_t at = 0; at < bytes; at += kChunk) {
            size_t n = (size_t)std::min<uint64_t>(kChunk, bytes - at);
            auto rr = ag_.read_snapshot(fd, at, buf_, n);
            if (!rr) fail(rr.error.str());
            h = fnv(buf_, n, h);
        }
        check(ag_.close_fd(fd));
        return h;
    }

    uint64_t recorded_sectors(unsigned ma, unsigned mi) {
        uint64_t n = 0;
        for (auto& r : drain(ma, mi)) n += r.count;
        return n;
    }

    // A tracked snapshot of a whole disk (ext4 on the disk itself, no partition table): its
    // file tree is the tree written before the freeze while a file is overwritten in place, and
    // the change records hold the overwrite. Then the unload with that snapshot device held open
    // by another program: refused with the driver's reason, the session and its hooks left
    // working (the device reads back the same, the next overwrite is recorded); once the holder
    // has closed it, the unload succeeds.
    void whole_disk_and_held_unload() {
        std::string node = block_node(a_.disk_major, a_.disk_minor);
        uint64_t bytes = device_bytes(node);
        const size_t file_bytes = 16u << 20;
        std::string data = a_.disk_mnt + "/data";
        overwrite(data, file_bytes);
        Tree at_freeze = tree(a_.disk_mnt);
        dev_t disk = (dev_t)(a_.disk_major << 20 | a_.disk_minor);
        auto snap = ag_.start_snapshot(disk, a_.work + "/disk-backing", true, node);
        if (!snap) fail(snap.error.str());
        int id = snap.value.id;
        auto io = ag_.lend_io_thread(id, snap.value.backing_file);
        if (!io) fail(io.error.str());
        check(ag_.wait_for_thread(id));
        signal(SIGCHLD, SIG_DFL);  // as in the cycles: the I/O thread set every signal ignored
        std::string snapdev = "/dev/qel" + std::to_string(id);

        overwrite(data, file_bytes);
        if (tree(a_.disk_mnt) == at_freeze) fail("the overwrite changed nothing");
        uint64_t frozen = hash_snapshot(id, bytes);
        if (spawn({"e2fsck", "-fn", snapdev}) != 0) fail("e2fsck -fn " + snapdev + " found faults");
        std::string smnt = a_.work + "/../snapmnt";
        mkdir(smnt.c_str(), 0755);
        if (spawn({"mount", "-t", "ext4", "-o", "ro,noload", snapdev, smnt}) != 0) fail("cannot mount " + snapdev);
        std::string diff = first_difference(at_freeze, tree(smnt));
        if (spawn({"umount", smnt}) != 0) fail("cannot unmount " + smnt);
        if (!diff.empty()) fail("the whole-disk snapshot's tree is not the tree at the freeze: " + diff);
        uint64_t rec = recorded_sectors(a_.disk_major, a_.disk_minor);
        if (rec < file_bytes / 512 || rec > bytes / 512)
            fail("the change records of " + node + " hold " + std::to_string(rec) + " sectors for an overwrite of " +
                 std::to_string(file_bytes / 512));
        note("whole disk " + node + ": qel" + std::to_string(id) + " holds the tree of the freeze, e2fsck clean, " +
             std::to_string(rec / 2048) + " MiB recorded");

        {
            Holder h(snapdev);
            auto un = ag_.unload();
            if (un) fail("an unload with " + snapdev + " held open succeeded");
            std::string want = "Can not stop mounted qel session qel" + std::to_string(id) + ", please unmount and try again.";
            if (un.error.log != want)
                fail("the refused unload's log line is '" + un.error.log + "', not '" + want + "'");
            auto still = ag_.list_sessions();
            if (!still) fail(still.error.str());
            if (still.value.size() != 1 || still.value[0].id != id) fail("the refused unload did not leave qel" + std::to_string(id));
            auto err = ag_.session_error(id);
            if (!err) fail(err.error.str());
            if (!err.value.empty() && err.value != "NO ERROR") fail("qel" + std::to_string(id) + " failed after the refused unload: " + err.value);
            // The hooks still work: the next overwrite is copied out and recorded.
            overwrite(data, file_bytes);
            if (hash_snapshot(id, bytes) != frozen) fail("after the refused unload " + snapdev + " reads back otherwise");
            rec = recorded_sectors(a_.disk_major, a_.disk_minor);
            if (rec < file_bytes / 512) fail("after the refused unload the overwrite of " + data + " was not recorded");
            note("an unload with " + snapdev + " held open is refused (\"" + want + "\"), the session keeps working");
            h.release();
        }
        check(ag_.unload());
        if (!io.value->wait(60000)) fail("the I/O thread did not return after the unload");
        if (io.value->result() != 0) fail("the I/O thread returned " + std::to_string(io.value->result()) + " after the unload");
        auto left = ag_.list_sessions();
        if (!left) fail(left.error.str());
        if (!left.value.empty()) fail("sessions left after the unload");
        unlink(snap.value.backing_file.c_str());
        note("unload after the holder closed " + snapdev + " succeeded");
    }

    int open_snapshot(int id) {
        auto fd = ag_.open_snapshot(id);
        if (!fd) fail(fd.error.str());
        return fd.value;
    }

    void copy(int fd, const std::string& img, const std::vector<Range>& ranges, bool create) {
        int ofd = open(img.c_str(), O_WRONLY | (create ? O_CREAT | O_TRUNC : 0), 0644);
        if (ofd < 0) fail("cannot write " + img);
        for (auto& r : ranges) {
            uint64_t s = r.start, end = std::min<uint64_t>(r.start + r.count, bytes_ / 512);
            while (s < end) {
                uint64_t n = std::min<uint64_t>(end - s, kChunk / 512);
                auto rr = ag_.read_snapshot(fd, s * 512, buf_, n * 512);
                if (!rr) fail(rr.error.str());
                if (pwrite(ofd, buf_, n * 512, (off_t)(s * 512)) != (ssize_t)(n * 512)) fail("write to " + img);
                s += n;
            }
        }
        close(ofd);
    }

    Args a_;
    agent::Agent ag_;
    uint64_t bytes_ = 0;
    char* buf_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--part" && parse_dev(v, &a.part_major, &a.part_minor)) continue;
        if (k == "--raw" && parse_dev(v, &a.raw_major, &a.raw_minor)) continue;
        if (k == "--disk" && parse_dev(v, &a.disk_major, &a.disk_minor)) continue;
        if (k == "--mnt") { a.mnt = v; continue; }
        if (k == "--disk-mnt") { a.disk_mnt = v; continue; }
        if (k == "--work") { a.work = v; continue; }
        if (k == "--backing-on-source" && (std::string(v) == "yes" || std::string(v) == "no")) {
            a.backing_on_source = std::string(v) == "yes";
            continue;
        }
        if (k == "--fault-sweep" && (std::string(v) == "yes" || std::string(v) == "no")) {
            a.fault_sweep = std::string(v) == "yes";
            continue;
        }
        fail("bad argument " + k);
    }
    if (a.mnt.empty() || a.disk_mnt.empty() || a.work.empty() || !a.part_major || !a.raw_major || !a.disk_major)
        fail("usage: qel_scenario --part MAJ:MIN --raw MAJ:MIN --disk MAJ:MIN --mnt DIR --disk-mnt DIR --work DIR [--fault-sweep yes|no] [--backing-on-source yes|no]");
    // The driver treats a process as its agent by its name.
    if (!agent::set_agent_name("vmo_scenario")) fail("cannot name the process");
    Scenario(a).run();
    return 0;
}
