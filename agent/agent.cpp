/*
 * Carries out driver commands by filling a zeroed record in mapped memory, marking the driver's
 * log, calling through the control descriptor and turning a refusal into an Error with the log
 * text since that mark. open() has to come first, because the commands use the descriptor it
 * stores. A session runs from start_snapshot() to lend_io_thread(), given the id and stored path
 * from the first, and ends with stop() or no_thread_shutdown(). The lent thread stays inside its
 * own command meanwhile, and threads_ holds a share of it so that the destructor can wait before
 * closing the control descriptor.
 */
#include "agent/agent.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace agent {

std::string Error::str() const {
    std::string s = op + " failed (" + std::to_string(result) + ")";
    if (!log.empty()) s += ": " + log;
    return s;
}

namespace {

// Device numbers as the driver's records carry them: the kernel's own split, a 12-bit major above
// a 20-bit minor.
unsigned int dev_major(dev_t dev) { return (unsigned int)(dev >> 20); }
// For 8388609, which is 8 << 20 | 1, the shift above gives major 8 and this mask of 0xfffff gives
// minor 1.
unsigned int dev_minor(dev_t dev) { return (unsigned int)(dev & ((1u << 20) - 1)); }

// A record in the agent's memory for the length of one command.
template <class T>
struct UserRecord {
    // Held by reference, so a record must not outlive the Sys that mapped it.
    Sys& sys;
    T* rec;
    // Kept because unmap() needs the size again; it is more than sizeof(T) when the record is an
    // array, as in list_sessions().
    size_t bytes;
    explicit UserRecord(Sys& s, size_t n = sizeof(T)) : sys(s), bytes(n) {
        rec = static_cast<T*>(sys.map(n));
        // Fields a caller leaves alone reach the driver as zero, and strings copied in with one
        // byte to spare are already terminated.
        std::memset(rec, 0, n);
    }
    // Frees the record on each return path, so answers have to be copied out before the scope
    // ends.
    ~UserRecord() { sys.unmap(rec, bytes); }
};

}  // namespace

// Joins a thread that wait() has not joined yet. The thread writes its result through a raw
// pointer to this object, so the object must not go away first; unlike wait(), this has no time
// limit.
IoThread::~IoThread() {
    if (join_) join_();
}

// Gives 0 until the backing file has been opened, because the counter arrives together with the
// descriptor.
long long IoThread::bytes_written() const { return bytes_written_ ? bytes_written_() : 0; }

// Polls the flag once a millisecond against the steady clock, so a change of wall-clock time does
// not matter. A time-out leaves the thread running and unjoined, and the caller may wait again.
bool IoThread::wait(int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!returned_.load()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Setting the flag is the thread's last act, so this join is short. Clearing join_ keeps a
    // second wait() or the destructor from joining again.
    if (join_) {
        join_();
        join_ = nullptr;
    }
    return true;
}

Agent::Agent(std::unique_ptr<Sys> sys) : sys_(std::move(sys)) {}

// The lent threads use both the control descriptor and the Sys, so they are given up to 60 seconds
// each before the descriptor is closed. threads_ is declared after sys_ and is therefore destroyed
// before it.
Agent::~Agent() {
    for (auto& t : threads_) t->wait(60000);
    if (ctl_ >= 0) close();
}

void* Agent::map(size_t bytes) { return sys_->map(bytes); }

// Marks the log before the command, so that error_for() finds just the lines written since. Build
// the Error before issuing another command, which would move the mark.
long Agent::ioctl(unsigned int cmd, void* rec) {
    sys_->mark_log();
    return sys_->ioctl(ctl_, cmd, rec);
}

Error Agent::error_for(const std::string& op, long result, size_t) const {
    Error e;
    e.op = op;
    e.result = result;
    e.log = sys_->driver_error_since_mark();
    return e;
}

Status Agent::open() {
    sys_->mark_log();
    int fd = sys_->open_control();
    if (fd < 0) return Status::bad(error_for("open control device", fd, 0));
    ctl_ = fd;
    return Status::good({});
}

// Harmless when nothing is open. The descriptor is forgotten before the result is checked, so a
// failed close is not tried again by the destructor.
Status Agent::close() {
    if (ctl_ < 0) return Status::good({});
    sys_->mark_log();
    int r = sys_->close(ctl_);
    ctl_ = -1;
    if (r < 0) return Status::bad(error_for("close control device", r, 0));
    return Status::good({});
}

Status Agent::bind_kernel_functions() {
    struct Bind {
        unsigned int cmd;
        const char* name;
    } binds[] = {{QEL_IOCTL_SET_DEFAULT_REQUEST_FN_ABS, "blk_mq_submit_bio"},
                 {QEL_IOCTL_SET_GET_TASK_IOPRIO_FN, "__get_task_ioprio"}};
    for (auto& b : binds) {
        // The kernel's symbol table names the address (the model answers for its own functions).
        // Kernels from 6.x have the priority rule inline, with no symbol to bind; the driver
        // computes the priority itself and never calls through this binding, so it is optional.
        uint64_t addr = sys_->kernel_symbol(b.name);
        if (!addr && b.cmd == QEL_IOCTL_SET_GET_TASK_IOPRIO_FN) continue;
        // No command has run at this point, so the Error is built by hand with -2, the negative
        // errno for a missing entry, and not from the driver's log.
        if (!addr) return Status::bad(Error{std::string("find ") + b.name, -2, "no such kernel symbol"});
        UserRecord<uint64_t> rec(*sys_);
        *rec.rec = addr;
        long r = ioctl(b.cmd, rec.rec);
        if (r != 0) return Status::bad(error_for(std::string("bind ") + b.name, r, 0));
    }
    return Status::good({});
}

Result<SnapshotInfo> Agent::start_snapshot(dev_t dev, const std::string& backing, bool tracking,
                                           const std::string& device_path) {
    UserRecord<snap_shot_request> req(*sys_);
    req.rec->major = (int)dev_major(dev);
    req.rec->minor = (int)dev_minor(dev);
    req.rec->mode = QEL_MODE_USER_SPACE_FILE | (tracking ? QEL_MODE_TRACKING : 0);
    // For 8:1 this gives "dev8:1", which also stands in for the device path when the caller passes
    // none.
    std::string dname = "dev" + std::to_string(dev_major(dev)) + ":" + std::to_string(dev_minor(dev));
    // Copying one byte less than the field holds keeps the zero from the cleared record as
    // terminator; a longer name is cut.
    std::strncpy(req.rec->device_name, dname.c_str(), sizeof(req.rec->device_name) - 1);
    std::strncpy(req.rec->device_path, device_path.empty() ? dname.c_str() : device_path.c_str(),
                 sizeof(req.rec->device_path) - 1);
    std::strncpy(req.rec->backing_file, backing.c_str(), sizeof(req.rec->backing_file) - 1);
    long r = ioctl(QEL_IOCTL_START_QL2, req.rec);
    std::string op = "start snapshot of " + std::to_string(dev_major(dev)) + ":" + std::to_string(dev_minor(dev));
    if (r != 0) {
        Error e = error_for(op, r, 0);
        // The record is read although the command failed: an id of -2 in it tells this cause apart
        // from the other refusals.
        if (req.rec->id == -2) e.log = "backing file already in use (" + e.log + ")";
        return Result<SnapshotInfo>::bad(e);
    }
    SnapshotInfo info;
    info.id = req.rec->id;
    info.mode = req.rec->mode;
    info.active_sessions = req.rec->active_sessions;
    info.time = req.rec->time;
    // The ull factor makes the product 64 bits wide: 2 s and 5 ns become 2000000005.
    info.freeze_ns = req.rec->sec_get_freez * 1000000000ull + req.rec->nsec_get_freez;
    info.frozen_ns = req.rec->sec_froze * 1000000000ull + req.rec->nsec_froze;
    // The request holds the path as it was asked for, so a second command fetches the path the
    // driver stored; that is the one lend_io_thread() must open.
    auto bf = backing_file(info.id);
    if (!bf) return Result<SnapshotInfo>::bad(bf.error);
    info.backing_file = bf.value;
    return Result<SnapshotInfo>::good(info);
}

// The command occupies its caller until the session's thread is done, so it is issued from a new
// thread while this method waits just for the outcome of opening the file.
Result<std::shared_ptr<IoThread>> Agent::lend_io_thread(int id, const std::string& backing_path,
                                                        size_t buffer_size) {
    // Threads whose command has returned are done with: keep only the ones still lent.
    threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                  [](const std::shared_ptr<IoThread>& x) { return x->returned(); }),
                   threads_.end());
    std::shared_ptr<IoThread> t(new IoThread());
    void* buf = sys_->map(buffer_size);
    auto* info = static_cast<w5_thread_info*>(sys_->map(sizeof(w5_thread_info)));
    // Lives in this stack frame and is captured by reference. That holds because the thread stores
    // to it once and this method does not return before it has seen that value.
    std::atomic<int> opened{0};  // 0 pending, 1 issued, -errno failed to open
    IoThread* raw = t.get();
    int ctl = ctl_;
    Sys* sys = sys_.get();
    raw->join_ = sys_->run(
        [raw, info, buf, buffer_size, id, backing_path, ctl, sys, &opened] {
            // The staging buffer and the record must stay mapped for the command's whole life,
            // and no longer: an agent lending a thread per backup would otherwise grow by the
            // buffer's size each time.
            auto unmap = [&] {
                sys->unmap(buf, buffer_size);
                sys->unmap(info, sizeof(w5_thread_info));
            };
            BackingFile bf = sys->open_backing(backing_path);
            int fd = bf.fd;
            // This and fd_ are set before `opened` is stored, so the caller can read both without
            // a lock once this method has returned.
            raw->bytes_written_ = bf.bytes_written;
            if (fd < 0) {
                unmap();
                opened.store(fd);
                raw->result_.store(fd);
                raw->returned_.store(true);
                return;
            }
            raw->fd_ = fd;
            info->id = id;
            info->session_id = id;
            info->file_fd = fd;
            info->buffer_size = (int32_t)buffer_size;
            info->user_addr = sys->user_address(buf);
            // Stored before the call, since the call itself does not return until the session's
            // thread is finished.
            opened.store(1);
            // Goes to Sys directly and not through Agent::ioctl(), so this long call does not move
            // the log mark that the agent's other commands depend on.
            long r = sys->ioctl(ctl, QEL_IOCTL_RUN_IO_THREAD, info);
            // The record carries this descriptor, so it stays open until the command has returned.
            sys->close(fd);
            unmap();
            // The result goes in before the flag, so whoever sees returned() as true reads the
            // final result.
            raw->result_.store(r);
            raw->returned_.store(true);
        },
        "vmo-io");
    while (opened.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The thread has already unmapped its memory; it is joined here so that it has ended before
    // `t` is dropped.
    if (opened.load() < 0) {
        raw->join_();
        raw->join_ = nullptr;
        return Result<std::shared_ptr<IoThread>>::bad(
            Error{"open backing file " + backing_path, (long)opened.load(), ""});
    }
    threads_.push_back(t);
    return Result<std::shared_ptr<IoThread>>::good(t);
}

Status Agent::wait_for_thread(int id) {
    UserRecord<snap_shot_request> req(*sys_);
    req.rec->id = id;
    long r = ioctl(QEL_IOCTL_THREAD_WAIT_TIMEOUT, req.rec);
    if (r != 0) return Status::bad(error_for("wait for the I/O thread of qel" + std::to_string(id), r, 0));
    return Status::good({});
}

Status Agent::stop(int id, std::string* stored_backing) {
    UserRecord<snap_shot_request> req(*sys_);
    req.rec->id = id;
    long r = ioctl(QEL_IOCTL_STOP_QL, req.rec);
    if (r != 0) return Status::bad(error_for("stop qel" + std::to_string(id), r, 0));
    // The driver answers in the same record, so the stored path is copied out before the record is
    // unmapped.
    if (stored_backing) *stored_backing = req.rec->backing_file;
    return Status::good({});
}

Status Agent::no_thread_shutdown(int id) {
    UserRecord<snap_shot_request> req(*sys_);
    req.rec->id = id;
    long r = ioctl(QEL_IOCTL_NO_THREAD_SHUTDOWN, req.rec);
    if (r != 0) return Status::bad(error_for("no-thread shutdown of qel" + std::to_string(id), r, 0));
    return Status::good({});
}

Status Agent::unload() {
    long r = ioctl(QEL_IOCTL_UNLOAD, nullptr);
    if (r != 0) return Status::bad(error_for("unload", r, 0));
    return Status::good({});
}

// Takes two commands: the first gives the count that sizes the array, the second fills it. A count
// of zero or less returns an empty list without mapping anything.
Result<std::vector<session_list>> Agent::list_sessions() {
    UserRecord<int32_t> count(*sys_);
    long r = ioctl(QEL_IOCTL_GET_QL_LIST_COUNT, count.rec);
    if (r != 0) return Result<std::vector<session_list>>::bad(error_for("count sessions", r, 0));
    int n = *count.rec;
    std::vector<session_list> out;
    if (n <= 0) return Result<std::vector<session_list>>::good(out);
    UserRecord<session_list> arr(*sys_, sizeof(session_list) * (size_t)n);
    UserRecord<session_list_request> req(*sys_);
    req.rec->size = n;
    req.rec->sl = sys_->user_address(arr.rec);
    r = ioctl(QEL_IOCTL_GET_QL_LIST2, req.rec);
    if (r != 0) return Result<std::vector<session_list>>::bad(error_for("list sessions", r, 0));
    // A slot the driver did not fill, for instance because a session ended between the two
    // commands, still has id 0 from the cleared array and is dropped.
    for (int i = 0; i < n; i++)
        if (arr.rec[i].id != 0) out.push_back(arr.rec[i]);
    return Result<std::vector<session_list>>::good(out);
}

namespace {
// Shared body of the three text queries. Agent::ioctl() and error_for() are private, so the
// callers, which are members, pass a lambda for the command, and the Error is put together here.
Result<std::string> text_query(Agent& a, Sys& sys, unsigned int cmd, int id, const char* what,
                               long (*issue)(Agent&, unsigned int, void*)) {
    UserRecord<get_string> q(sys);
    q.rec->id = id;
    long r = issue(a, cmd, q.rec);
    if (r != 0) {
        Error e;
        e.op = std::string(what) + " of qel" + std::to_string(id);
        e.result = r;
        e.log = sys.driver_error_since_mark();
        return Result<std::string>::bad(e);
    }
    // Forces a terminator, so the conversion to std::string stops inside the record whatever the
    // driver wrote.
    q.rec->string[sizeof(q.rec->string) - 1] = 0;
    return Result<std::string>::good(q.rec->string);
}
}  // namespace

Result<std::string> Agent::device_path(int id) {
    return text_query(*this, *sys_, QEL_IOCTL_GET_DEV_PATH, id, "device path",
                      [](Agent& a, unsigned int c, void* r) { return a.ioctl(c, r); });
}
Result<std::string> Agent::backing_file(int id) {
    return text_query(*this, *sys_, QEL_IOCTL_GET_BACKING_FILE, id, "backing file",
                      [](Agent& a, unsigned int c, void* r) { return a.ioctl(c, r); });
}
Result<std::string> Agent::session_error(int id) {
    return text_query(*this, *sys_, QEL_IOCTL_GET_SESSION_ERROR, id, "session error",
                      [](Agent& a, unsigned int c, void* r) { return a.ioctl(c, r); });
}

Result<version_info> Agent::version() {
    UserRecord<version_info> v(*sys_);
    long r = ioctl(QEL_IOCTL_GET_VERSION, v.rec);
    if (r != 0) return Result<version_info>::bad(error_for("version", r, 0));
    return Result<version_info>::good(*v.rec);
}

// The answer is the number of records, so only a negative one is an error. The two versions have
// records of different types, which decide both the mapping's size and the step between entries; a
// `max` of 0 or less still maps one slot.
Result<Drain> Agent::drain_changes(int max, bool v1) {
    Drain d;
    size_t each = v1 ? sizeof(change_record_usr) : sizeof(change_record_usr_v2);
    UserRecord<char> arr(*sys_, each * (size_t)(max > 0 ? max : 1));
    UserRecord<change_recrod_request_v2> req(*sys_);
    req.rec->size = max;
    req.rec->cru = sys_->user_address(arr.rec);
    long r = ioctl(v1 ? QEL_IOCTL_GET_CHANGED_RECORDS : QEL_IOCTL_GET_CHANGED_RECORDS_V2, req.rec);
    if (r < 0) return Result<Drain>::bad(error_for("drain change records", r, 0));
    for (long i = 0; i < r; i++) {
        if (v1) {
            auto* c = reinterpret_cast<change_record_usr*>(arr.rec) + i;
            d.records.push_back({c->major, c->minor, c->start_sector, c->num_sectors});
        } else {
            auto* c = reinterpret_cast<change_record_usr_v2*>(arr.rec) + i;
            d.records.push_back({c->major, c->minor, c->start_sector, c->num_sectors});
        }
    }
    d.tracking = req.rec->tracking != 0;
    d.inqueue = req.rec->inqueue;
    return Result<Drain>::good(d);
}

Status Agent::unblock() {
    long r = ioctl(QEL_IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr);
    if (r != 0) return Status::bad(error_for("unblock change records", r, 0));
    return Status::good({});
}

Status Agent::error_all_tracking() {
    long r = ioctl(QEL_IOCTL_ERROR_CTS, nullptr);
    if (r != 0) return Status::bad(error_for("put tracking in error", r, 0));
    return Status::good({});
}

// The descriptor belongs to the caller, who gives it back through close_fd().
Result<int> Agent::open_snapshot(int id) {
    sys_->mark_log();
    int fd = sys_->open_snapshot(id);
    if (fd < 0) return Result<int>::bad(error_for("open qel" + std::to_string(id), fd, 0));
    return Result<int>::good(fd);
}

Status Agent::read_snapshot(int fd, uint64_t offset, void* buf, size_t len) {
    sys_->mark_log();
    // buf must be agent memory (map()).
    ssize_t r = sys_->pread(fd, buf, len, offset);
    // A short read counts as a failure, with the byte count as the result: 524288 out of 1048576
    // comes back as an error with result 524288.
    if (r != (ssize_t)len)
        return Status::bad(error_for("read snapshot at " + std::to_string(offset), (long)r, 0));
    return Status::good({});
}

Status Agent::write_snapshot(int fd, uint64_t offset, const void* buf, size_t len) {
    sys_->mark_log();
    ssize_t r = sys_->pwrite(fd, buf, len, offset);
    if (r != (ssize_t)len)
        return Status::bad(error_for("write snapshot at " + std::to_string(offset), (long)r, 0));
    return Status::good({});
}

Status Agent::close_fd(int fd) {
    sys_->mark_log();
    int r = sys_->close(fd);
    if (r < 0) return Status::bad(error_for("close", r, 0));
    return Status::good({});
}

}  // namespace agent
