// Host-file-backed struct files, and test files that misbehave the ways a backing store can:
// failing writes, short writes, running out of space, missing operations, failing fallocate,
// and a file that starts failing on command in the middle of a run.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "platform/platform.h"

namespace sim {

class Process;

// Shared between a test and the file it made: counters and the mid-run failure switch. Outlives
// the struct file (the driver may hold the file past the test's descriptor).
struct FileControl {
    std::atomic<int> fail_errno{0};       // != 0: every read, write and fallocate fails with -this
    std::atomic<long long> bytes_written{0};
    std::atomic<long long> writes{0};
    std::atomic<long long> reads{0};
    std::atomic<long long> host_reads{0};  // reads of the host file; the other reads were copies
    std::atomic<long long> fallocates{0};
    std::atomic<bool> released{false};    // set when the last reference went away
    void fail_from_now(int err) { fail_errno.store(err); }
    void recover() { fail_errno.store(0); }

    // A store that stops answering: from hold() until release(), every read, write and fallocate
    // of the file sleeps before it touches the data, then goes on as usual.
    void hold();
    void release();
    // Calls sleeping at the hold now.
    int held_calls() const { return held_calls_.load(); }
    // Where every file operation passes; sleeps while the file is held. Process context.
    void pass_hold();

private:
    std::atomic<bool> held_{false};
    std::atomic<int> held_calls_{0};
    std::mutex hold_mu_;
    std::condition_variable hold_cv_;
};

// The control of a struct file made by host_file_open (null for any other file).
std::shared_ptr<FileControl> host_file_control(struct file* f);

struct FileBehaviour {
    // Which operations the file offers.
    bool has_read_write = true;     // .read / .write
    bool has_iter = true;           // .read_iter / .write_iter
    bool has_fallocate = true;
    // Faults.
    int write_errno = 0;                 // != 0: every write fails with -write_errno
    long long fail_after_bytes = -1;     // >= 0: writes fail with -EIO once this many bytes went in
    size_t short_write_max = 0;          // > 0: a write stores at most this many bytes
    long long space_limit = -1;          // >= 0: bytes beyond this file offset get -ENOSPC
    int fallocate_errno = 0;             // != 0: fallocate fails with -fallocate_errno
    // Where the data live. Null: in the host file. Else the file is one of a filesystem on a
    // simulated disk, laid out in device_length bytes from device_offset of this block device:
    // its reads, writes and zeroing go there as bios of the calling task, past any hook on the
    // disk (the host file at the path only gives it its name). Past the extent: -ENOSPC.
    struct block_device* device = nullptr;
    u64 device_offset = 0;
    u64 device_length = 0;
};

// Opens (creating when asked) the host file at path as a struct file of the given behaviour and
// installs it as a descriptor of the calling task's process. Returns the fd or a negative error.
int open_host_file(const std::string& path, int flags, const FileBehaviour& b = {},
                   std::shared_ptr<FileControl>* control = nullptr, int mode = 0644);

// The same, as a descriptor of process p (opened as p's main task), whatever the caller is bound to.
int open_host_file(Process& p, const std::string& path, int flags, const FileBehaviour& b = {},
                   std::shared_ptr<FileControl>* control = nullptr, int mode = 0644);

// The same, returning the struct file itself (one reference, owned by the caller: fput it).
struct file* host_file_open(const std::string& path, int flags, const FileBehaviour& b = {},
                            std::shared_ptr<FileControl>* control = nullptr, int mode = 0644);

// Convenience constructors of behaviours.
inline FileBehaviour failing_writes(int err = EIO) { FileBehaviour b; b.write_errno = err; return b; }
inline FileBehaviour failing_after(long long bytes) { FileBehaviour b; b.fail_after_bytes = bytes; return b; }
inline FileBehaviour short_writes(size_t max) { FileBehaviour b; b.short_write_max = max; return b; }
inline FileBehaviour out_of_space_at(long long limit) { FileBehaviour b; b.space_limit = limit; return b; }
inline FileBehaviour iter_only() { FileBehaviour b; b.has_read_write = false; return b; }
inline FileBehaviour no_io_ops() { FileBehaviour b; b.has_read_write = false; b.has_iter = false; return b; }
inline FileBehaviour no_fallocate() { FileBehaviour b; b.has_fallocate = false; return b; }
inline FileBehaviour failing_fallocate(int err) { FileBehaviour b; b.fallocate_errno = err; return b; }
inline FileBehaviour on_device(struct block_device* bdev, u64 offset, u64 length) {
    FileBehaviour b;
    b.device = bdev;
    b.device_offset = offset;
    b.device_length = length;
    return b;
}

// A unique temporary path under $TMPDIR (not created).
std::string temp_path(const std::string& stem);
// While on, every path temp_path hands out is also recorded; take_temp_paths returns and forgets
// them (the tests remove what each test made once it passed).
void record_temp_paths(bool on);
std::vector<std::string> take_temp_paths();

}  // namespace sim
