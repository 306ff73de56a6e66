// Guest programs for the driver's faults in a real kernel, one case per run, each driven by a
// script of kernel/guest (which loads and removes the module around it):
//
//   qel_faults CASE --dev NODE [--dev2 NODE] [--mnt DIR] --work DIR
//
//   start-only      a tracked session started, the agent exits without lending a thread
//   store-fail      a session whose store fills (backing file on a 2 MiB tmpfs) fails; the agent
//                   exits with the failed session left
//   cycle           one backup: start, lend, overwrite, the snapshot's tree is the tree at the
//                   freeze, e2fsck clean, stop
//   signals         after the lend the agent's ignored signals are what they were, and a child it
//                   forks dies of kill -9
//   killed-agent    an agent killed with kill -9 after lending its thread dies; its session fails
//                   with a reason, writes to the live device go on, the stop works
//   refused-unload  an unload refused for one held snapshot device leaves every session running
//                   and the driver taking new ones
//   growth          the backing file on the snapshotted filesystem stops growing once one
//                   overwrite has been copied out, with no writer left
//   spin            the backing file on the snapshotted filesystem; snapshot reads of the block
//                   being copied out, then fio writers and buffered readers of the snapshot
//                   device: the reads end, e2fsck finds the snapshot clean
//   concurrent      six writers of every kind on two snapshotted disks while both snapshot
//                   devices are read, direct and buffered, and compared with the freeze; one
//                   session stops while the other disk is written
//   snapshot-writes the snapshot's ext4 mounted read-write and written while the live one is:
//                   each keeps its own writes
//   reuse           the backing file on the snapshotted ext4 takes the blocks of a file removed
//                   after the freeze: the snapshot holds that file but for the blocks the backing
//                   file took, and every other file
//   commands        21, 23, 25, 29, 31, 36, 37 and 41, the commands nothing else uses, each with
//                   a valid record
//
// Exit 0 when every check held; a failure prints "qel-scenario: FAIL: ..." lines and exits 1.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "kernel/guest/guest_util.h"

namespace {

using namespace guest;

struct Args {
    std::string dev, dev2, mnt, mnt2, work;
};

struct DevNum {
    unsigned major = 0, minor = 0;
    dev_t kernel() const { return (dev_t)(major << 20 | minor); }  // the kernel's split
};
DevNum devnum(const std::string& node) {
    struct stat st;
    if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) fail(node + " is not a block device");
    return {major(st.st_rdev), minor(st.st_rdev)};
}

void check(const agent::Status& s) {
    if (!s) fail(s.error.str());
}

// The ignored-signal mask of a process, as /proc shows it ("" when it has gone).
std::string sig_ignored(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return "";
    char line[256];
    std::string v;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "SigIgn:", 7) == 0) {
            v = line + 7;
            v.erase(0, v.find_first_not_of(" \t"));
            v.erase(v.find_last_not_of(" \t\n") + 1);
        }
    std::fclose(f);
    return v;
}

// Whether a process (not a zombie) is still there.
bool alive(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return false;
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(buf, ')');
    if (!n || !close || close[1] != ' ') return false;
    return close[2] != 'Z' && close[2] != 'X';
}

// Waits up to `seconds` for a child to end (reaped here, or by the kernel when SIGCHLD is
// ignored). True when it has ended.
bool ended_within(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD && !alive(pid))) return true;
        if (!alive(pid)) {
            waitpid(pid, &st, WNOHANG);
            return true;
        }
        usleep(100000);
    }
    return false;
}

// Runs fn in a forked child; its exit status, or -1 when it did not end within the bound (it
// is then killed: a hang in the kernel leaves it behind, which the run's checkers report).
int bounded(int seconds, const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) _exit(fn());
    for (int i = 0; i < seconds * 10; i++) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        usleep(100000);
    }
    kill(pid, SIGKILL);
    return -1;
}

// Every blocked and running task to the kernel log (the run fails on what is left there).
void dump_tasks(const std::string& why) {
    note("dumping task states: " + why);
    for (const char* c : {"w", "l"}) {
        int fd = open("/proc/sysrq-trigger", O_WRONLY);
        if (fd >= 0) {
            if (write(fd, c, 1) != 1) note("sysrq failed");
            close(fd);
        }
    }
}

constexpr size_t kChunk = 1 << 20;

// Fresh random data over the first `bytes` of a file, in place; fsync'd. The hash written.
uint64_t overwrite(const std::string& path, size_t bytes) {
    static std::vector<uint64_t> buf(kChunk / 8);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) fail("cannot write " + path + ": " + std::strerror(errno));
    uint64_t h = fnv(nullptr, 0);
    for (size_t at = 0; at < bytes; at += kChunk) {
        size_t n = std::min(kChunk, bytes - at);
        for (auto& w : buf) w = rnd();
        ssize_t k = pwrite(fd, buf.data(), n, (off_t)at);
        if (k != (ssize_t)n) fail("write to " + path + ": " + (k < 0 ? std::strerror(errno) : "short write (filesystem full?)"));
        h = fnv(buf.data(), n, h);
    }
    if (fsync(fd) != 0) fail("fsync of " + path + ": " + std::strerror(errno));
    close(fd);
    return h;
}

std::string mib(long long bytes) { return std::to_string(bytes >> 20) + " MiB"; }

class Faults {
public:
    explicit Faults(const Args& a) : a_(a), ag_(agent::make_linux_sys()) {}

    int run(const std::string& what) {
        const std::map<std::string, void (Faults::*)()> cases = {
            {"start-only", &Faults::start_only},     {"store-fail", &Faults::store_fail},
            {"cycle", &Faults::cycle},               {"signals", &Faults::signals},
            {"killed-agent", &Faults::killed_agent}, {"refused-unload", &Faults::refused_unload},
            {"growth", &Faults::growth},             {"spin", &Faults::spin},
            {"commands", &Faults::commands},         {"concurrent", &Faults::concurrent},
            {"snapshot-writes", &Faults::snapshot_writes}, {"reuse", &Faults::reuse},
        };
        auto it = cases.find(what);
        if (it == cases.end()) fail("no case " + what);
        (this->*it->second)();
        int failed = failures_;
        if (failed) {
            std::fflush(stdout);
            return 1;
        }
        note(what + ": passed");
        return 0;
    }

private:
    // A check that fails the case but lets it clean up.
    void expect(bool ok, const std::string& why) {
        if (ok) return;
        std::printf("qel-scenario: FAIL: %s\n", why.c_str());
        std::fflush(stdout);
        failures_++;
    }

    void open_agent() {
        check(ag_.open());
        check(ag_.bind_kernel_functions());
    }

    struct Started {
        int id;
        std::string backing;
        std::shared_ptr<agent::IoThread> io;
    };
    // A tracked session of `node` with its backing file at `backing` (the driver suffixes it),
    // with a lent thread when `lend`.
    Started start(const std::string& node, const std::string& backing, bool lend) {
        auto snap = ag_.start_snapshot(devnum(node).kernel(), backing, true, node);
        if (!snap) fail(snap.error.str());
        Started s{snap.value.id, snap.value.backing_file, nullptr};
        if (lend) {
            auto io = ag_.lend_io_thread(s.id, s.backing);
            if (!io) fail(io.error.str());
            s.io = io.value;
            check(ag_.wait_for_thread(s.id));
        }
        note("qel" + std::to_string(s.id) + " started on " + node + (lend ? ", thread lent" : ", no thread"));
        return s;
    }
    void stop(const Started& s) {
        check(ag_.stop(s.id));
        if (s.io) {
            if (!s.io->wait(60000)) fail("the I/O thread of qel" + std::to_string(s.id) + " did not return after the stop");
            if (s.io->result() != 0) fail("the I/O thread of qel" + std::to_string(s.id) + " returned " + std::to_string(s.io->result()));
        }
        unlink(s.backing.c_str());
    }
    std::string error_of(int id) {
        auto e = ag_.session_error(id);
        if (!e) fail(e.error.str());
        return e.value;
    }
    static bool healthy(const std::string& e) { return e.empty() || e == "NO ERROR"; }
    std::vector<session_list> sessions() {
        auto l = ag_.list_sessions();
        if (!l) fail(l.error.str());
        return l.value;
    }
    std::string snapdev(int id) { return "/dev/qel" + std::to_string(id); }

    // rmmod with a healthy session whose agent exited before it lent a thread.
    void start_only() {
        open_agent();
        start(a_.dev, a_.work + "/idle-backing", false);
        check(ag_.close());
    }

    // A session failed on a full store, left behind by an agent that exits.
    void store_fail() {
        open_agent();
        std::string data = a_.mnt + "/store-fail";
        overwrite(data, 16u << 20);
        sync();
        std::string small = a_.work + "/../small";
        mkdir(small.c_str(), 0755);
        if (spawn({"mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", small}) != 0) fail("cannot mount a tmpfs on " + small);
        Started s = start(a_.dev, small + "/backing", true);
        signal(SIGCHLD, SIG_DFL);
        overwrite(data, 16u << 20);
        std::string e = error_of(s.id);
        if (healthy(e)) fail("qel" + std::to_string(s.id) + " kept going on a full store");
        note("qel" + std::to_string(s.id) + " failed: " + e + "; the agent exits with it left");
        // Out without a stop: the lent thread goes with the process.
        std::fflush(stdout);
        _exit(0);
    }

    // One backup of a mounted ext4: the snapshot holds the tree of the freeze.
    void cycle() {
        open_agent();
        mkdir((a_.mnt + "/d").c_str(), 0755);
        for (int i = 0; i < 8; i++) overwrite(a_.mnt + "/d/f" + std::to_string(i), (size_t)(i + 1) << 19);
        sync();
        Tree at_freeze = tree(a_.mnt);
        Started s = start(a_.dev, a_.work + "/cycle-backing", true);
        signal(SIGCHLD, SIG_DFL);
        for (int i = 0; i < 8; i += 2) overwrite(a_.mnt + "/d/f" + std::to_string(i), (size_t)(i + 1) << 19);
        sync();
        if (tree(a_.mnt) == at_freeze) fail("the overwrites changed nothing");
        std::string dev = snapdev(s.id);
        if (spawn({"e2fsck", "-fn", dev}) != 0) fail("e2fsck -fn " + dev + " found faults");
        std::string smnt = a_.work + "/../snapmnt";
        mkdir(smnt.c_str(), 0755);
        if (spawn({"mount", "-t", "ext4", "-o", "ro,noload", dev, smnt}) != 0) fail("cannot mount " + dev);
        std::string diff = first_difference(at_freeze, tree(smnt));
        if (spawn({"umount", smnt}) != 0) fail("cannot unmount " + smnt);
        if (!diff.empty()) fail("the snapshot's tree is not the tree at the freeze: " + diff);
        expect(healthy(error_of(s.id)), "qel" + std::to_string(s.id) + " failed: " + error_of(s.id));
        stop(s);
        check(ag_.close());
        note("backup of " + a_.dev + " through " + dev + ": tree of the freeze, e2fsck clean");
    }

    // The lent thread may shield itself, never the process: the agent's ignored signals stay as
    // they were, and a child forked after the lend dies of kill -9.
    void signals() {
        open_agent();
        std::string before = sig_ignored(getpid());
        Started s = start(a_.dev, a_.work + "/signals-backing", true);
        std::string after = sig_ignored(getpid());
        expect(after == before, "after the lend the agent ignores signals " + after + " (before: " + before + ")");
        pid_t child = fork();
        if (child < 0) fail("fork");
        if (child == 0) {
            execlp("sleep", "sleep", "600", (char*)nullptr);
            _exit(127);
        }
        usleep(300000);
        std::string child_ign = sig_ignored(child);
        expect(child_ign == before, "a child forked after the lend ignores signals " + child_ign);
        kill(child, SIGKILL);
        bool ended = ended_within(child, 10);
        expect(ended, "a child forked after the lend survived kill -9 for 10 s (SigIgn " + child_ign + ")");
        expect(healthy(error_of(s.id)), "qel" + std::to_string(s.id) + " failed: " + error_of(s.id));
        stop(s);
        check(ag_.close());
        note("signals: agent SigIgn " + before + " -> " + after + ", child SigIgn " + child_ign +
             (ended ? ", the child died of kill -9" : ", the child lives on"));
    }

    // An agent killed after lending its thread: it dies, its thread's service ends (the session
    // fails with its reason, the live device keeps taking writes), the stop works.
    void killed_agent() {
        std::string data = a_.mnt + "/killed-data";
        overwrite(data, 8u << 20);
        sync();
        int up[2];
        if (pipe(up)) fail("pipe");
        pid_t victim = fork();
        if (victim < 0) fail("fork");
        if (victim == 0) {
            close(up[0]);
            agent::Agent ag(agent::make_linux_sys());
            if (!ag.open() || !ag.bind_kernel_functions()) _exit(2);
            auto snap = ag.start_snapshot(devnum(a_.dev).kernel(), a_.work + "/killed-backing", true, a_.dev);
            if (!snap) _exit(3);
            auto io = ag.lend_io_thread(snap.value.id, snap.value.backing_file);
            if (!io || !ag.wait_for_thread(snap.value.id)) _exit(4);
            int id = snap.value.id;
            if (write(up[1], &id, sizeof id) != (ssize_t)sizeof id) _exit(5);
            for (;;) pause();
        }
        close(up[1]);
        int id = -1;
        if (read(up[0], &id, sizeof id) != (ssize_t)sizeof id) fail("the agent to be killed did not start its session");
        close(up[0]);
        note("qel" + std::to_string(id) + " started by agent " + std::to_string(victim) + ", thread lent");
        open_agent();
        std::string ign = sig_ignored(victim);
        kill(victim, SIGKILL);
        if (!ended_within(victim, 20)) {
            dump_tasks("the killed agent lives on");
            fail("the agent survived kill -9 for 20 s (SigIgn " + ign + ")");
        }
        note("the agent died of kill -9");
        // Its copy-outs can no longer be served: writes over preserved blocks still complete.
        int w = bounded(60, [&] {
            overwrite(data, 8u << 20);
            return 0;
        });
        if (w != 0) {
            if (w < 0) dump_tasks("a write after the agent's death hangs");
            fail("a write to " + a_.dev + " after the agent's death " + (w < 0 ? "did not complete in 60 s" : "failed"));
        }
        bool listed = false;
        for (auto& s : sessions())
            if (s.id == id) {
                listed = true;
                expect(s.error != 0, "the session list shows qel" + std::to_string(id) + " healthy after its agent was killed");
            }
        if (listed) {
            std::string e = error_of(id);
            expect(!healthy(e), "qel" + std::to_string(id) + " says '" + e + "' after its agent was killed");
            note("qel" + std::to_string(id) + " after its agent's death: " + e);
            check(ag_.stop(id));
        }
        expect(sessions().empty(), "sessions left after the stop");
        check(ag_.close());
        unlink((a_.work + "/killed-backing").c_str());
    }

    // Command 35 refused for a held snapshot device changes nothing: every session runs on,
    // and once released the driver takes sessions again.
    void refused_unload() {
        open_agent();
        Started first = start(a_.dev, a_.work + "/ru1-backing", true);
        Started held = start(a_.dev2, a_.work + "/ru2-backing", true);
        signal(SIGCHLD, SIG_DFL);
        {
            Holder h(snapdev(held.id));
            auto un = ag_.unload();
            if (un) fail("an unload with " + snapdev(held.id) + " held open succeeded");
            note("unload refused: " + un.error.log);
            auto left = sessions();
            expect(left.size() == 2, "the refused unload left " + std::to_string(left.size()) + " of 2 sessions");
            for (auto& s : left) expect(s.error == 0, "qel" + std::to_string(s.id) + " failed in the refused unload");
            for (const Started* s : {&first, &held}) {
                bool found = false;
                for (auto& l : left) found |= l.id == s->id;
                expect(found, "the refused unload stopped qel" + std::to_string(s->id));
            }
            h.release();
        }
        if (first.io && first.io->returned()) expect(false, "the I/O thread of qel" + std::to_string(first.id) + " returned in the refused unload");
        stop(held);
        auto again = ag_.start_snapshot(devnum(a_.dev2).kernel(), a_.work + "/ru3-backing", true, a_.dev2);
        expect((bool)again, "after the refused unload a new session is refused: " + (again ? std::string() : again.error.str()));
        if (again) {
            check(ag_.stop(again.value.id));
            unlink(again.value.backing_file.c_str());
        }
        for (auto& s : sessions())
            if (s.id == first.id) stop(first);
        expect(sessions().empty(), "sessions left at the end");
        check(ag_.unload());
        check(ag_.close());
    }

    // One 32 MiB overwrite, then no writer: the backing file on the snapshotted filesystem takes
    // the preserved blocks once and then stops growing.
    void growth() {
        open_agent();
        const size_t bytes = 32u << 20;
        std::string data = a_.mnt + "/growth-data";
        overwrite(data, bytes);
        sync();
        Started s = start(a_.dev, a_.mnt + "/backing", true);
        signal(SIGCHLD, SIG_DFL);
        overwrite(data, bytes);
        sync();
        // The preserved blocks: the file's, the journal's, a few of metadata; twice the
        // overwrite is far more than they can be.
        const long long most = 2 * (long long)bytes;
        auto sample = [&](long long* alloc) {
            struct stat st;
            if (stat(s.backing.c_str(), &st) != 0) fail("cannot stat " + s.backing + ": " + std::strerror(errno));
            *alloc = (long long)st.st_blocks * 512;
            return mib(*alloc) + " (size " + mib(st.st_size) + ")";
        };
        long long first = 0, last = 0;
        std::string trace = sample(&first);
        long long peak = first;
        for (int i = 0; i < 15; i++) {
            sleep(2);
            trace += ", " + sample(&last);
            peak = std::max(peak, last);
            if (last > most) break;
        }
        note("backing file allocated after the overwrite and sync, every 2 s: " + trace);
        expect(peak <= most, "the backing file grew to " + mib(peak) + " after one overwrite of " + mib(bytes) + " and no writer");
        expect(last - first <= (4 << 20), "the backing file grew by " + mib(last - first) + " in 30 s with no writer");
        std::string e = error_of(s.id);
        expect(healthy(e), "qel" + std::to_string(s.id) + " failed: " + e);
        stop(s);
        check(ag_.close());
    }

    // The snapshot device's offset of each block of a file (the filesystem's block size is
    // 4096 and it lies on the whole device).
    std::vector<uint64_t> file_blocks(const std::string& path, size_t bytes) {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) fail("cannot open " + path);
        std::vector<uint64_t> at;
        for (size_t i = 0; i < bytes / 4096; i++) {
            int b = (int)i;
            if (ioctl(fd, FIBMAP, &b) != 0 || b == 0) fail("cannot map block " + std::to_string(i) + " of " + path);
            at.push_back((uint64_t)b * 4096);
        }
        close(fd);
        return at;
    }

    // Snapshot reads of blocks whose copy-out is under way: a read that finds its block busy
    // must sleep until it is free, never resubmit itself in a loop (on one CPU without
    // preemption such a loop keeps the I/O thread that would free the block from running).
    // First a writer overwrites a file block by block (each block's first write is a copy-out)
    // while a reader reads from the snapshot device the block the writer is at; then fio
    // writers, buffered and direct, with buffered readers of the whole device. The backing file
    // lies on the snapshotted filesystem. The reads end, and the snapshot is clean.
    void spin() {
        open_agent();
        const size_t bytes = 24u << 20;
        for (const char* f : {"/spin-a", "/spin-b", "/spin-c"}) overwrite(a_.mnt + f, bytes);
        sync();
        std::vector<uint64_t> blocks = file_blocks(a_.mnt + "/spin-c", bytes);
        Started s = start(a_.dev, a_.mnt + "/backing", true);
        signal(SIGCHLD, SIG_DFL);
        std::string dev = snapdev(s.id);

        // Phase 1: the reader follows the writer.
        auto* shared = static_cast<std::atomic<long>*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (shared == MAP_FAILED) fail("mmap");
        new (&shared[0]) std::atomic<long>(0);   // the block the writer is at
        new (&shared[1]) std::atomic<long>(0);   // 1 once the writer is done
        new (&shared[2]) std::atomic<long>(0);   // reads made
        pid_t writer = fork();
        if (writer < 0) fail("fork");
        if (writer == 0) {
            int fd = open((a_.mnt + "/spin-c").c_str(), O_WRONLY | O_DIRECT);
            void* b = nullptr;
            if (fd < 0 || posix_memalign(&b, 4096, 4096)) _exit(2);
            std::memset(b, 0x5a, 4096);
            for (size_t i = 0; i < blocks.size(); i++) {
                shared[0].store((long)i);
                if (pwrite(fd, b, 4096, (off_t)(i * 4096)) != 4096) _exit(3);
            }
            shared[1].store(1);
            _exit(fsync(fd) == 0 ? 0 : 4);
        }
        pid_t follower = fork();
        if (follower < 0) fail("fork");
        if (follower == 0) {
            int fd = open(dev.c_str(), O_RDONLY | O_DIRECT);
            void* b = nullptr;
            if (fd < 0 || posix_memalign(&b, 4096, 4096)) _exit(2);
            while (!shared[1].load()) {
                long i = shared[0].load();
                if (pread(fd, b, 4096, (off_t)blocks[(size_t)i]) != 4096) _exit(3);
                shared[2].fetch_add(1);
            }
            _exit(0);
        }
        bool wrote = ended_within(writer, 150), followed = wrote && ended_within(follower, 30);
        if (!followed) dump_tasks("the writer or the reader following it made no end");
        expect(followed, "reads of " + dev + " at the block being overwritten did not end within 150 s (" +
                             std::to_string(shared[2].load()) + " reads done)");
        if (!followed) return;
        note("phase 1: " + std::to_string(shared[2].load()) + " reads of the block being copied out, all ended");

        // Phase 2: fio writers and buffered readers of the whole device.
        std::vector<pid_t> writers;
        for (std::string direct : {"0", "1"}) {
            pid_t p = fork();
            if (p < 0) fail("fork");
            if (p == 0) {
                std::string f = a_.mnt + (direct == "0" ? "/spin-a" : "/spin-b");
                execlp("fio", "fio", "--name=spin", ("--filename=" + f).c_str(), "--size=24m", "--bs=4k",
                       "--rw=randwrite", ("--direct=" + direct).c_str(), "--ioengine=psync", "--numjobs=2",
                       "--time_based", "--runtime=20", "--fsync=32", "--eta=never", "--output=/dev/null", (char*)nullptr);
                _exit(127);
            }
            writers.push_back(p);
        }
        pid_t reader = fork();
        if (reader < 0) fail("fork");
        if (reader == 0) {
            for (int pass = 0; pass < 2; pass++) {
                int fd = open(dev.c_str(), O_RDONLY);
                if (fd < 0) _exit(2);
                std::vector<char> buf(kChunk);
                ssize_t k;
                while ((k = read(fd, buf.data(), buf.size())) > 0) {
                }
                posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                close(fd);
                if (k < 0) _exit(3);
            }
            _exit(0);
        }
        bool read_done = ended_within(reader, 150);
        if (!read_done) dump_tasks("the snapshot readers made no end in 150 s");
        expect(read_done, "buffered reads of " + dev + " did not end within 150 s while the writers ran");
        for (pid_t p : writers) {
            if (!ended_within(p, 90)) {
                dump_tasks("a writer made no end");
                fail("a writer over " + a_.mnt + " did not end");
            }
        }
        if (!read_done) return;
        std::string e = error_of(s.id);
        expect(healthy(e), "qel" + std::to_string(s.id) + " failed: " + e);
        int rc = spawn({"e2fsck", "-fn", dev});
        expect(rc == 0, "e2fsck -fn " + dev + " exited " + std::to_string(rc));
        stop(s);
        check(ag_.close());
        note("phase 2: two buffered reads of " + dev + " ended while two fio writers ran" +
             (failures_ ? "" : "; e2fsck clean"));
    }

    // Per MiB of the device, the hash of its blocks in use at the freeze (blocks free then are
    // not preserved and may change under the snapshot device), read whole, direct or buffered.
    static std::vector<uint64_t> used_hashes(const std::string& dev, const std::vector<bool>& free, bool direct) {
        int fd = open(dev.c_str(), O_RDONLY | (direct ? O_DIRECT : 0));
        if (fd < 0) fail("cannot open " + dev + ": " + std::strerror(errno));
        void* buf = nullptr;
        if (posix_memalign(&buf, 4096, kChunk)) fail("memory");
        std::vector<uint64_t> out;
        const uint64_t per = kChunk / 4096;
        for (uint64_t c = 0; c * per < free.size(); c++) {
            ssize_t n = pread(fd, buf, kChunk, (off_t)(c * kChunk));
            if (n <= 0) fail("read of " + dev + " at " + std::to_string(c) + " MiB: " + (n < 0 ? std::strerror(errno) : "end"));
            uint64_t h = fnv(nullptr, 0);
            for (uint64_t b = 0; b < per && c * per + b < free.size() && (ssize_t)(b * 4096) < n; b++)
                if (!free[c * per + b]) h = fnv(static_cast<char*>(buf) + b * 4096, 4096, h);
            out.push_back(h);
        }
        if (!direct) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
        free_aligned(buf);
        return out;
    }
    static void free_aligned(void* p) { ::free(p); }

    // Writers of every kind at once on two snapshotted ext4 disks (direct and buffered fio,
    // files made and removed, holes punched, ranges zeroed, fstrim), one backing file on its
    // own snapshotted filesystem and one elsewhere, while both snapshot devices are read end to
    // end, direct and buffered, and compared block for block with what they held at the freeze;
    // one disk's session stops while the other is still written and read.
    void concurrent() {
        open_agent();
        const std::vector<std::string> devs = {a_.dev, a_.dev2}, mnts = {a_.mnt, a_.mnt2};
        for (auto& m : mnts) {
            mkdir((m + "/d").c_str(), 0755);
            for (int i = 0; i < 6; i++) overwrite(m + "/d/f" + std::to_string(i), (size_t)(i + 2) << 20);
            for (const char* f : {"/fio-direct", "/fio-buffered"}) overwrite(m + f, 16u << 20);
        }
        sync();
        std::vector<Started> ss = {start(devs[0], mnts[0] + "/backing", true), start(devs[1], a_.work + "/backing1", true)};
        signal(SIGCHLD, SIG_DFL);
        std::vector<std::vector<bool>> frees;
        std::vector<std::vector<uint64_t>> want;
        for (int k = 0; k < 2; k++) {
            std::string dev = snapdev(ss[k].id);
            frees.push_back(free_block_map(dev, device_bytes(dev) / 4096));
            want.push_back(used_hashes(dev, frees[k], true));
        }
        note("freeze contents hashed: " + std::to_string(want[0].size()) + " + " + std::to_string(want[1].size()) + " MiB");

        std::vector<pid_t> writers;
        auto writer = [&](const std::vector<std::string>& argv) {
            pid_t p = fork();
            if (p < 0) fail("fork");
            if (p == 0) {
                std::vector<char*> v;
                for (auto& x : argv) v.push_back(const_cast<char*>(x.c_str()));
                v.push_back(nullptr);
                execvp(v[0], v.data());
                _exit(127);
            }
            writers.push_back(p);
        };
        for (auto& m : mnts) {
            for (std::string direct : {"1", "0"})
                writer({"fio", "--name=w", "--filename=" + m + (direct == "1" ? "/fio-direct" : "/fio-buffered"), "--size=16m",
                        "--bs=4k", "--rw=randwrite", "--direct=" + direct, "--ioengine=psync", "--numjobs=2", "--time_based",
                        "--runtime=25", "--fsync=64", "--eta=never", "--output=/dev/null"});
            // Files made, rewritten, removed; holes punched and ranges zeroed; discards of the
            // free space.
            writer({"sh", "-c",
                    "end=$(($(date +%s) + 25)); i=0; while [ $(date +%s) -lt $end ]; do i=$((i + 1)); "
                    "dd if=/dev/urandom of=" + m + "/d/new$((i % 7)) bs=64k count=$((1 + i % 16)) conv=fsync 2>/dev/null; "
                    "rm -f " + m + "/d/new$(((i + 3) % 7)); "
                    "fallocate -p -o $(((i % 32) * 65536)) -l 65536 " + m + "/d/f5; "
                    "fallocate -z -o $(((i % 16) * 131072)) -l 131072 " + m + "/d/f4; "
                    "fstrim " + m + " 2>/dev/null; sleep 0.2; done"});
        }
        note(std::to_string(writers.size()) + " writers started on " + a_.mnt + " and " + a_.mnt2);
        int reads = 0;
        for (int pass = 0; pass < 2; pass++) {
            for (int k = 0; k < 2; k++) {
                if (pass == 1 && k == 0) continue;  // stopped below
                for (bool direct : {true, false}) {
                    std::string dev = snapdev(ss[k].id);
                    auto got = used_hashes(dev, frees[k], direct);
                    for (size_t c = 0; c < got.size(); c++)
                        if (got[c] != want[k][c]) {
                            expect(false, std::string(direct ? "a direct" : "a buffered") + " read of " + dev + " differs from the freeze at MiB " + std::to_string(c));
                            break;
                        }
                    reads++;
                }
            }
            if (pass == 0) {
                // One disk's session ends while the other is written and read.
                std::string e = error_of(ss[0].id);
                expect(healthy(e), "qel" + std::to_string(ss[0].id) + " failed: " + e);
                stop(ss[0]);
                note("qel" + std::to_string(ss[0].id) + " stopped while the writers run");
            }
        }
        for (pid_t p : writers)
            if (!ended_within(p, 120)) {
                dump_tasks("a writer made no end");
                fail("a writer did not end");
            }
        int rc = spawn({"e2fsck", "-fn", snapdev(ss[1].id)});
        expect(rc == 0, "e2fsck -fn " + snapdev(ss[1].id) + " exited " + std::to_string(rc));
        std::string e = error_of(ss[1].id);
        expect(healthy(e), "qel" + std::to_string(ss[1].id) + " failed: " + e);
        stop(ss[1]);
        check(ag_.close());
        note(std::to_string(reads) + " end-to-end reads of the snapshot devices under " + std::to_string(writers.size()) +
             " writers compared with the freeze");
    }

    // Writes to the snapshot device itself: its ext4 mounted read-write (the mount writes its
    // superblock and journal), a file made and one removed there, while the live filesystem is
    // written. The snapshot keeps its own writes, e2fsck finds it clean, and the live
    // filesystem holds only what was written to it.
    void snapshot_writes() {
        open_agent();
        mkdir((a_.mnt + "/d").c_str(), 0755);
        for (int i = 0; i < 6; i++) overwrite(a_.mnt + "/d/f" + std::to_string(i), (size_t)(i + 1) << 19);
        sync();
        Tree at_freeze = tree(a_.mnt);
        Started s = start(a_.dev, a_.work + "/sw-backing", true);
        signal(SIGCHLD, SIG_DFL);
        for (int i = 0; i < 6; i += 2) overwrite(a_.mnt + "/d/f" + std::to_string(i), (size_t)(i + 1) << 19);
        sync();
        Tree live = tree(a_.mnt);
        std::string dev = snapdev(s.id), smnt = a_.work + "/../snapmnt";
        mkdir(smnt.c_str(), 0755);
        if (spawn({"mount", "-t", "ext4", dev, smnt}) != 0) fail("cannot mount " + dev + " read-write");
        std::string diff = first_difference(at_freeze, tree(smnt));
        expect(diff.empty(), "the snapshot mounted read-write is not the tree at the freeze: " + diff);
        uint64_t h = overwrite(smnt + "/d/on-snapshot", 3u << 20);
        overwrite(a_.mnt + "/d/f1", 1u << 19);  // the live side goes on meanwhile
        if (unlink((smnt + "/d/f3").c_str()) != 0) fail("cannot remove a file on the snapshot");
        overwrite(smnt + "/d/f4", 1u << 19);
        Tree written = tree(smnt);
        if (spawn({"umount", smnt}) != 0) fail("cannot unmount " + dev);
        sync();
        live = tree(a_.mnt);
        int rc = spawn({"e2fsck", "-fn", dev});
        expect(rc == 0, "e2fsck -fn " + dev + " after writes to it exited " + std::to_string(rc));
        if (spawn({"mount", "-t", "ext4", "-o", "ro", dev, smnt}) != 0) fail("cannot mount " + dev + " again");
        Tree again = tree(smnt);
        if (spawn({"umount", smnt}) != 0) fail("cannot unmount " + dev);
        diff = first_difference(written, again);
        expect(diff.empty(), "the snapshot does not keep what was written to it: " + diff);
        expect(again["/d/on-snapshot"].second == h, "the file written on the snapshot reads back otherwise");
        Tree now = tree(a_.mnt);
        diff = first_difference(live, now);
        expect(diff.empty(), "writes to the snapshot device changed the live filesystem: " + diff);
        expect(!now.count("/d/on-snapshot") && now.count("/d/f3"), "the snapshot's file changes show on the live filesystem");
        std::string e = error_of(s.id);
        expect(healthy(e), "qel" + std::to_string(s.id) + " failed: " + e);
        stop(s);
        check(ag_.close());
        note("writes to " + dev + " (a read-write mount, a file made, one removed, one rewritten) stay on the snapshot; e2fsck clean");
    }

    // The backing file on the snapshotted ext4 takes blocks freed after the freeze: a file in
    // use at the freeze is removed, then copy-outs grow the backing file, which the filesystem
    // places in the freed blocks. The snapshot still holds the removed file whole: a block in
    // use at the freeze is copied out before anything overwrites it, the backing file's own
    // write-back included.
    // The content hash of each 4 KiB block of a file, in file order.
    static std::vector<uint64_t> block_hashes(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) fail("cannot open " + path + ": " + std::strerror(errno));
        std::vector<uint64_t> out;
        char b[4096];
        ssize_t k;
        while ((k = read(fd, b, sizeof b)) > 0) out.push_back(fnv(b, (size_t)k));
        close(fd);
        if (k < 0) fail("cannot read " + path);
        return out;
    }

    // What a snapshot guarantees when its backing file lies on the snapshotted ext4 and takes the
    // blocks of a file removed after the freeze: the backing file's own data is not preserved, so
    // those blocks of the removed file may read back as the backing file wrote them; every other
    // block of that file, every other file and the filesystem's metadata read back as they were.
    void reuse() {
        open_agent();
        const size_t bytes = 8u << 20;
        mkdir((a_.mnt + "/d").c_str(), 0755);
        const std::string removed = a_.mnt + "/d/removed";
        overwrite(removed, bytes);
        overwrite(a_.mnt + "/d/kept", bytes);
        sync();
        Tree at_freeze = tree(a_.mnt);
        std::vector<uint64_t> removed_blocks = file_device_blocks(removed), removed_hashes = block_hashes(removed);
        if (removed_blocks.size() != removed_hashes.size()) fail("FIEMAP of " + removed + " does not cover the file");
        Started s = start(a_.dev, a_.mnt + "/backing", true);
        signal(SIGCHLD, SIG_DFL);
        if (unlink(removed.c_str()) != 0) fail("cannot remove " + removed);
        sync();
        overwrite(a_.mnt + "/d/kept", bytes);  // copy-outs for the backing file to hold
        sync();
        sleep(2);  // the backing file's write-back, with write-back that expires within a second
        sync();
        std::vector<uint64_t> taken_list = file_device_blocks(s.backing);
        std::set<uint64_t> taken(taken_list.begin(), taken_list.end());

        std::string dev = snapdev(s.id), smnt = a_.work + "/../snapmnt";
        mkdir(smnt.c_str(), 0755);
        if (spawn({"mount", "-t", "ext4", "-o", "ro,noload", dev, smnt}) != 0) fail("cannot mount " + dev);
        Tree snap = tree(smnt);
        std::vector<uint64_t> snap_hashes = block_hashes(smnt + "/d/removed");
        if (spawn({"umount", smnt}) != 0) fail("cannot unmount " + smnt);
        at_freeze.erase("/d/removed");
        snap.erase("/d/removed");
        std::string diff = first_difference(at_freeze, snap);
        expect(diff.empty(), "apart from the removed file, the snapshot's tree is not the tree at the freeze: " + diff);
        expect(snap_hashes.size() == removed_hashes.size(), "the removed file has " + std::to_string(snap_hashes.size()) +
               " blocks in the snapshot, " + std::to_string(removed_hashes.size()) + " at the freeze");
        size_t reused = 0, wrong = 0;
        for (size_t i = 0; i < removed_hashes.size() && i < snap_hashes.size(); i++) {
            bool backing_took = taken.count(removed_blocks[i]) != 0;
            reused += backing_took;
            if (!backing_took && snap_hashes[i] != removed_hashes[i]) wrong++;
        }
        expect(wrong == 0, std::to_string(wrong) + " blocks of the removed file that the backing file did not take "
               "read back otherwise than at the freeze");
        std::string e = error_of(s.id);
        expect(healthy(e), "qel" + std::to_string(s.id) + " failed: " + e);
        stop(s);
        check(ag_.close());
        if (!failures_)
            note("the snapshot holds the removed file except the " + std::to_string(reused) + " of its " +
                 std::to_string(removed_hashes.size()) + " blocks the backing file took, and every other file");
    }

    // How many lines of the kernel log hold `text`.
    static int log_count(const std::string& text) {
        FILE* f = popen("dmesg", "r");
        if (!f) fail("cannot run dmesg");
        char line[1024];
        int n = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::strstr(line, text.c_str())) n++;
        pclose(f);
        return n;
    }

    // The commands no other scenario uses, each with a valid record: 21 (the old start), 23
    // (the first listing), 25 (the session of a device), 29 (the first drain), 31 (the I/O
    // threads to the log), 36 (tracking in error), 37 (accepted and ignored) and 41 (the
    // shutdown of a session without a thread). Each answers what it is meant to and leaves
    // what it is meant to.
    void commands() {
        open_agent();
        auto sys = agent::make_linux_sys();
        int ctl = sys->open_control();
        if (ctl < 0) fail("cannot open the control device: " + std::to_string(ctl));
        DevNum d = devnum(a_.dev), d2 = devnum(a_.dev2);
        auto* req = static_cast<snap_shot_request*>(sys->map(sizeof(snap_shot_request)));
        auto fill = [&](const DevNum& n, const std::string& node, const std::string& backing, int id) {
            std::memset(req, 0, sizeof *req);
            req->id = id;
            req->major = (int)n.major;
            req->minor = (int)n.minor;
            req->mode = QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING;
            std::snprintf(req->device_name, sizeof req->device_name, "dev%u:%u", n.major, n.minor);
            std::snprintf(req->device_path, sizeof req->device_path, "%s", node.c_str());
            std::snprintf(req->backing_file, sizeof req->backing_file, "%s", backing.c_str());
        };

        // 21: a full record of the old start is answered with its refusal and starts nothing.
        const std::string outdated = "making this snapshot request is out of date";
        int before = log_count(outdated);
        fill(d, a_.dev, a_.work + "/cmd-old", 0);
        long r = sys->ioctl(ctl, QEL_IOCTL_START_QL, req);
        expect(r == -255, "command 21 answered " + std::to_string(r) + ", not -255");
        expect(log_count(outdated) == before + 1, "command 21 logged no refusal");
        expect(sessions().empty(), "command 21 started a session");

        Started s = start(a_.dev, a_.work + "/cmd-backing", true);
        signal(SIGCHLD, SIG_DFL);
        overwrite(a_.mnt + "/cmd-data", 1u << 20);
        sync();

        // 23: sixteen entries, the first the session, the rest zero.
        auto* sl = static_cast<session_list*>(sys->map(QEL_GET_QL_LIST_BYTES));
        std::memset(sl, 0x7f, QEL_GET_QL_LIST_BYTES);
        r = sys->ioctl(ctl, QEL_IOCTL_GET_QL_LIST, sl);
        expect(r == 0, "command 23 answered " + std::to_string(r));
        expect(sl[0].id == s.id && sl[0].error == 0 && sl[0].block_size != 0,
               "command 23 lists id " + std::to_string(sl[0].id) + " error " + std::to_string(sl[0].error) +
                   " block size " + std::to_string(sl[0].block_size) + " for qel" + std::to_string(s.id));
        expect(sl[1].id == 0x7f7f7f7f, "command 23 wrote past its one session (entry 1 id " + std::to_string(sl[1].id) + ")");

        // 25: the session of a device, and none for a device without one.
        fill(d, a_.dev, "", -1);
        r = sys->ioctl(ctl, QEL_IOCTL_GET_QL_DEV, req);
        expect(r == 0 && req->id == s.id, "command 25 for " + a_.dev + " answered " + std::to_string(r) + " with id " + std::to_string(req->id));
        fill(d2, a_.dev2, "", -1);
        r = sys->ioctl(ctl, QEL_IOCTL_GET_QL_DEV, req);
        expect(r == -1, "command 25 for " + a_.dev2 + " (no session) answered " + std::to_string(r));

        // 29: the first drain, with 16-bit device numbers, holds the write.
        check(ag_.unblock());
        auto dr = ag_.drain_changes(4096, true);
        if (!dr) fail(dr.error.str());
        uint64_t mine = 0;
        for (auto& c : dr.value.records)
            if (c.major == d.major && c.minor == d.minor) mine += c.num_sectors;
        expect(dr.value.tracking, "command 29 says the tracking is incomplete");
        expect(mine >= 2048, "command 29 holds " + std::to_string(mine) + " sectors of " + a_.dev + " for a 1 MiB write");

        // 31: one log line per I/O thread.
        const std::string lock_line = "SESSION " + std::to_string(s.id) + ": tid: 0";
        before = log_count(lock_line);
        r = sys->ioctl(ctl, QEL_IOCTL_LIST_LOCKS, nullptr);
        expect(r == 0, "command 31 answered " + std::to_string(r));
        expect(log_count(lock_line) == before + 1, "command 31 did not log '" + lock_line + "'");

        // 37: a valid record is accepted and ignored (answers 1), the session unchanged.
        auto* scf = static_cast<set_cow_file*>(sys->map(sizeof(set_cow_file)));
        scf->id = s.id;
        scf->fd = s.io ? s.io->file_fd() : -1;
        std::snprintf(scf->backing_file, sizeof scf->backing_file, "%s", s.backing.c_str());
        r = sys->ioctl(ctl, QEL_IOCTL_SET_COW_FILE, scf);
        expect(r == 1, "command 37 answered " + std::to_string(r));
        auto bf = ag_.backing_file(s.id);
        expect(bf && bf.value == s.backing, "after command 37 the backing file is '" + (bf ? bf.value : bf.error.str()) + "'");

        // 41 on a session whose thread runs: nothing to do, it stays.
        fill(d, a_.dev, "", s.id);
        r = sys->ioctl(ctl, QEL_IOCTL_NO_THREAD_SHUTDOWN, req);
        expect(r == 0, "command 41 on a session with its thread answered " + std::to_string(r));
        expect(sessions().size() == 1, "command 41 on a session with its thread removed it");

        // 36: the next drain says the tracking is incomplete.
        r = sys->ioctl(ctl, QEL_IOCTL_ERROR_CTS, nullptr);
        expect(r == 0, "command 36 answered " + std::to_string(r));
        overwrite(a_.mnt + "/cmd-data", 1u << 20);
        sync();
        check(ag_.unblock());
        dr = ag_.drain_changes(4096);
        if (!dr) fail(dr.error.str());
        expect(!dr.value.tracking, "after command 36 the drain says the tracking is complete");
        expect(healthy(error_of(s.id)), "command 36 failed qel" + std::to_string(s.id) + ": " + error_of(s.id));
        stop(s);

        // 41 on a session that never got a thread: shut down, with its log line.
        Started idle = start(a_.dev2, a_.work + "/cmd-idle", false);
        const std::string shut = "qeltra session qel" + std::to_string(idle.id) + " had no threads running";
        before = log_count(shut);
        fill(d2, a_.dev2, "", idle.id);
        r = sys->ioctl(ctl, QEL_IOCTL_NO_THREAD_SHUTDOWN, req);
        expect(r == -1, "command 41 on a session without a thread answered " + std::to_string(r));
        expect(log_count(shut) == before + 1, "command 41 did not log '" + shut + "'");
        expect(sessions().empty(), "command 41 left the session without a thread");
        unlink(idle.backing.c_str());
        sys->close(ctl);
        check(ag_.close());
        note("commands 21, 23, 25, 29, 31, 36, 37 and 41 answered as they should with valid records");
    }

    Args a_;
    agent::Agent ag_;
    int failures_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: qel_faults CASE --dev NODE [--dev2 NODE] [--mnt DIR] --work DIR");
    Args a;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--dev") a.dev = v;
        else if (k == "--dev2") a.dev2 = v;
        else if (k == "--mnt") a.mnt = v;
        else if (k == "--mnt2") a.mnt2 = v;
        else if (k == "--work") a.work = v;
        else fail("bad argument " + k);
    }
    if (a.dev.empty() || a.work.empty()) fail("--dev and --work are needed");
    // The driver treats a process as its agent by its name.
    if (!agent::set_agent_name("vmo_faults")) fail("cannot name the process");
    return Faults(a).run(argv[1]);
}
