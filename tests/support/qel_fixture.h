// Shared fixture of the driver tests: a simulated machine with the module loaded, the backup
// agent's process ("vmo-agent", privileged) holding the control device open, and helpers to
// issue commands with records in the agent's memory, to make disks with partitions and mounted
// filesystems, to start and stop snapshots and to lend I/O threads.
//
// Every violation the kernel model reports (sleeping in atomic context, lock order, double
// completion, leaks, ...) is recorded and fails the test at TearDown; a test that provokes one on
// purpose takes it with take_violations(). After the module is removed the fixture checks that
// every model allocation made during the test has been given back.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/qeldriver.h"
#include "platform/model.h"
#include "platform/platform.h"
#include "sim/disk.h"
#include "sim/files.h"
#include "sim/fs.h"
#include "sim/machine.h"
#include "sim/process.h"
#include "sim/syscalls.h"

namespace qeltest {

// A one-shot event with a bounded wait (real time).
class Event {
public:
    void set()
    {
        std::lock_guard<std::mutex> g(mu_);
        set_ = true;
        cv_.notify_all();
    }
    bool wait_for(std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, bound, [&] { return set_; });
    }
    bool is_set()
    {
        std::lock_guard<std::mutex> g(mu_);
        return set_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};


// Log levels and the driver's line prefixes, for asserting on exact log lines.
constexpr int ERR = 3;
constexpr int WARN = 4;
constexpr int INFO = 6;
inline std::string E(const std::string& t) { return "qel: ERROR: " + t; }
inline std::string I(const std::string& t) { return "qel: INFO: " + t; }

// One bio of `bytes` at `sector` of bdev, waited for, as the calling task: data moves from or to
// `data` in page-sized segments; data-less operations (discard, write-zeroes) carry only the
// length. 0 or a negative error. With mapping given, the pages belong to that page cache (as a
// file's write-back sends them).
int do_io(struct block_device* bdev, blk_opf_t op, sector_t sector, void* data, size_t bytes,
          struct address_space* mapping = nullptr);

// What SetUp does; a derived fixture changes these in its constructor.
struct FixtureOptions {
    double clock_speed = 1000.0;  // the driver's 200/1000/5000/30000 ms waits stay in the code
    bool load = true;             // load the module in SetUp
    bool open_control = true;     // open the control device as the agent in SetUp
    bool echo_log = false;        // copy printk lines to stderr (debugging)
    bool unload_command_at_teardown = true;  // stop everything with command 35 before closing
};

// A thread of the agent lent to a session with command 39 (the command returns when the
// session ends). The backing file is opened in the agent's process by the thread itself.
struct LentThread {
    sim::Thread thread;
    std::atomic<long> result{-1000};  // the command's result once it returned
    std::atomic<bool> returned{false};
    std::atomic<int> file_fd{-1};
    std::shared_ptr<sim::FileControl> control;  // counters of the backing file
    void* buffer = nullptr;                     // staging buffer in the agent's memory
    w5_thread_info* info = nullptr;             // the command's record (agent's memory)
};

class QelFixture : public ::testing::Test {
protected:
    QelFixture();
    ~QelFixture() override;
    void SetUp() override;
    void TearDown() override;

    FixtureOptions fixture_options_;

    // ---- machine and module ----
    sim::Machine& machine() { return *machine_; }
    sim::Process& agent() { return *agent_; }
    // insmod of qel_init / qel_exit; returns qel_init's result.
    int load_driver();
    // rmmod (qel_exit) when loaded: 0, or -EBUSY (nothing done) while the control device or a
    // snapshot device is open.
    int unload_driver();
    bool driver_loaded() const;

    // ---- control device ----
    // Opens the control device (char 120:0) as the agent; the first open becomes ctl_fd().
    int open_control();
    // Closes fd (default: ctl_fd()) as the agent.
    int close_control(int fd = -1);
    int ctl_fd() const { return ctl_fd_; }
    // Issues cmd on the agent's control handle from the agent's main task. user_record must
    // live in the agent's memory (agent_alloc) or be a deliberately bad address.
    long ioctl(unsigned int cmd, void* user_record);
    long ioctl(unsigned int cmd, unsigned long arg);
    // Issues cmd on fd from process p's main task.
    static long ioctl_as(sim::Process& p, int fd, unsigned int cmd, unsigned long arg);

    // ---- agent memory ----
    // Zero-filled, mapped into the agent's address space; unmapped with the process.
    void* agent_map(size_t bytes);
    // The user address of agent memory, as a record must carry it.
    static unsigned long uaddr(const void* p) { return (unsigned long)sim::user_address(p); }
    template <class T>
    T* agent_alloc(size_t count = 1) {
        return static_cast<T*>(agent_map(sizeof(T) * (count ? count : 1)));
    }

    // ---- disks and filesystems ----
    // A memory disk; with partition_sectors non-empty, one partition per entry, laid out one
    // after the other from sector 2048.
    sim::MemoryDisk& make_disk(const std::string& name = "sda", u64 size_bytes = 64ull << 20,
                               const std::vector<sector_t>& partition_sectors = {},
                               bool bio_based = true);
    sim::MemoryDisk& make_disk(const sim::DiskOptions& o);
    // Mounts a filesystem on bdev as the calling task (init); null (and a test failure) when
    // the mount fails.
    sim::FileSystem* mount_fs(struct block_device* bdev, unsigned long block_size = 4096);

    // A memory disk "sdq" with `parts` partitions of part_sectors each (from sector 2048), a
    // filesystem of block_size mounted on every partition (mounted_fs()[i] on partition i + 1).
    sim::MemoryDisk& make_mounted_disk(int parts, sector_t part_sectors = 4096,
                                       unsigned long block_size = 4096, const std::string& name = "sdq");
    const std::vector<sim::FileSystem*>& mounted_fs() const { return mounted_; }

    // ---- snapshot sessions ----
    // A start request in the agent's memory for dev with the given backing path (a fresh
    // temporary path when empty) and mode (USER_SPACE_FILE by default).
    snap_shot_request* make_request(dev_t dev, int mode = QEL_MODE_USER_SPACE_FILE,
                                    const std::string& backing = "");
    // Command 38 with req; returns the command's result (req holds the answer).
    long start_session(snap_shot_request* req);
    // Convenience: start on dev; returns the new id (the test fails when the start does).
    int start_snapshot(dev_t dev, int mode = QEL_MODE_USER_SPACE_FILE);
    // Command 22 for id; returns its result.
    long stop_session(int id);
    // The stored (suffixed) backing file path of a session, by command 27 ("" when none).
    std::string stored_backing_file(int id);
    // Lends an agent thread to session id (command 39); the thread opens the session's stored
    // backing file first. Returns once the thread has issued the command (or failed to open).
    LentThread& lend_io_thread(int session_id, size_t buffer_size = 1u << 20,
                               const sim::FileBehaviour& behaviour = {});
    // Waits (real time) until the lent thread's command returned.
    bool wait_returned(LentThread& t, int timeout_ms = 20000);
    // Temporary path for a backing file (removed with its suffixed variants at teardown).
    std::string temp_backing(const std::string& stem = "backing");

    // ---- log ----
    static bool logged(int level, const std::string& text) { return kmodel::log_contains(level, text); }
    static int count_logged(int level, const std::string& text);
    static std::string log_dump();

    // ---- violations and leaks ----
    std::vector<kmodel::Violation> take_violations();
    long long outstanding_allocs() const { return kmodel::alloc_stats().outstanding_allocs; }

private:
    void record_violation(const kmodel::Violation& v);

    std::unique_ptr<sim::Machine> machine_;
    sim::Process* agent_ = nullptr;
    int ctl_fd_ = -1;
    std::vector<int> extra_ctl_fds_;
    std::vector<std::unique_ptr<LentThread>> lent_;
    std::vector<std::string> temp_paths_;
    std::vector<sim::FileSystem*> mounted_;
    long long allocs_before_machine_ = 0;

    std::mutex vmu_;
    std::vector<kmodel::Violation> violations_;
};

}  // namespace qeltest
