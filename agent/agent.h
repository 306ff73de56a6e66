// The backup agent's library: everything a backup agent does with the driver, spoken only through
// the control device's records (include/qeldriver.h) and the system calls of a simulated process
// whose name begins with "vmo". Every failure comes back as a value that carries the command's
// result and the driver's own log line; nothing fails silently. The system calls go through a
// Sys (agent/sys.h): the kernel model's or a real kernel's.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/sys.h"
#include "include/qeldriver.h"

namespace agent {

struct Error {
    std::string op;       // what the agent tried ("start snapshot of 8:1")
    long result = 0;      // the command's (or system call's) result
    std::string log;      // the driver's first error line during the command, if any
    std::string str() const;
};

// A result or an error.
template <class T>
struct Result {
    bool ok = false;
    T value{};
    Error error;
    explicit operator bool() const { return ok; }
    static Result good(T v) { Result r; r.ok = true; r.value = std::move(v); return r; }
    static Result bad(Error e) { Result r; r.error = std::move(e); return r; }
};
struct Unit {};
using Status = Result<Unit>;

struct SnapshotInfo {
    int id = 0;              // N of the snapshot device qelN
    int mode = 0;            // as answered (0x2 set)
    int active_sessions = 0;
    uint64_t time = 0;            // snapshot time, wall-clock seconds
    uint64_t freeze_ns = 0;       // how long the freeze took
    uint64_t frozen_ns = 0;       // how long the device stayed frozen
    std::string backing_file;  // the stored (suffixed) path
};

struct ChangeRange {
    uint64_t major, minor, start_sector, num_sectors;
};
struct Drain {
    std::vector<ChangeRange> records;
    bool tracking = true;  // false: some tracked device missed writes, the list is incomplete
    int inqueue = 0;
};

// The I/O thread the agent lends to one session. It runs on a thread of its own until the
// session ends; result() is the command's answer once it has returned.
class IoThread {
public:
    ~IoThread();
    bool returned() const { return returned_.load(); }
    long result() const { return result_.load(); }
    // Waits (real time) for the command to return; false on time-out.
    bool wait(int timeout_ms);
    int file_fd() const { return fd_; }
    // Bytes the driver wrote to the backing file through this thread.
    long long bytes_written() const;

private:
    friend class Agent;
    IoThread() = default;
    std::function<void()> join_;
    std::atomic<bool> returned_{false};
    std::atomic<long> result_{-1000};
    int fd_ = -1;
    std::function<long long()> bytes_written_;
};

class Agent {
public:
    // The agent runs in `proc` (its comm must begin with "vmo" for the driver to treat it as the
    // agent). Nothing is opened until open().
    explicit Agent(sim::Process& proc);
    // The same agent over other system calls (a real kernel: make_linux_sys()).
    explicit Agent(std::unique_ptr<Sys> sys);
    ~Agent();

    Status open();   // the control device, char 120:0
    Status close();
    // Binds blk_mq_submit_bio and __get_task_ioprio by their addresses (commands 44, 45).
    Status bind_kernel_functions();

    // Starts a snapshot of dev (command 38; dev in the kernel's split: major << 20 | minor).
    // backing names the file; the driver appends
    // ".cow_qel<N>" and the I/O thread writes the stored path.
    Result<SnapshotInfo> start_snapshot(dev_t dev, const std::string& backing, bool tracking,
                                        const std::string& device_path = "");
    // Lends a thread: it opens the stored backing file (created) in the agent's process, maps
    // a staging buffer and issues command 39. Returns once the command has been issued.
    Result<std::shared_ptr<IoThread>> lend_io_thread(int id, const std::string& backing_path,
                                                     size_t buffer_size = 4u << 20);
    Status wait_for_thread(int id);           // command 40
    Status stop(int id, std::string* stored_backing = nullptr);  // command 22
    Status no_thread_shutdown(int id);        // command 41
    Status unload();                          // command 35

    Result<std::vector<session_list>> list_sessions();  // commands 34 + 33
    Result<std::string> device_path(int id);
    Result<std::string> backing_file(int id);
    Result<std::string> session_error(int id);  // "NO ERROR" when healthy
    Result<version_info> version();

    // Change records: up to `max` (waiting until that many are queued or unblock()), version 2
    // records unless v1 is asked for.
    Result<Drain> drain_changes(int max, bool v1 = false);
    Status unblock();
    Status error_all_tracking();  // command 36

    // The snapshot device qel<id>: open, read (direct, bypassing the page cache), close.
    Result<int> open_snapshot(int id);
    Status read_snapshot(int fd, uint64_t offset, void* buf, size_t len);
    Status write_snapshot(int fd, uint64_t offset, const void* buf, size_t len);
    Status close_fd(int fd);

    // Agent memory for records and buffers (mapped into the agent's address space).
    void* map(size_t bytes);

private:
    long ioctl(unsigned int cmd, void* rec);
    Error error_for(const std::string& op, long result, size_t log_mark) const;

    std::unique_ptr<Sys> sys_;
    int ctl_ = -1;
    void* scratch_ = nullptr;  // records: one page-rounded region reused per command
    size_t scratch_len_ = 0;
    std::vector<std::shared_ptr<IoThread>> threads_;
};

}  // namespace agent
