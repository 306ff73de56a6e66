/*
 * Runs a driver test against a simulated machine: SetUp builds the machine, an agent process, the
 * loaded module and an open control handle, and TearDown takes them down in reverse order and then
 * checks for leaks and violations. Session helpers fill a record in the agent's memory and send it
 * through ioctl() and ioctl_as(), which issue the call inside the agent process on ctl_fd_. A lent
 * I/O thread runs beside the test and reports back through the atomics of its LentThread. Kernel
 * model violations gather in a list under vmu_ until a test or TearDown takes them.
 */
#include <algorithm>
#include "tests/support/qel_fixture.h"
#include "driver/session.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "driver/cow.h"
#include "sim/hostio.h"

namespace qeltest {

// Copies the data through freshly allocated pages, so the caller's buffer is never attached to the
// bio. Writes fill the pages before submission; reads copy them back after the wait, whatever the
// result, so data is only meaningful when 0 is returned.
int do_io(struct block_device* bdev, blk_opf_t op, sector_t sector, void* data, size_t bytes,
          struct address_space* mapping)
{
    bool has_data = bio_op_of(op) == REQ_OP_READ || bio_op_of(op) == REQ_OP_WRITE;
    // Rounds up to whole pages: 4096 bytes need one segment, 4097 need two. An operation without
    // data still asks for one, though no page is added.
    unsigned short nr = has_data ? (unsigned short)((bytes + 4095) / 4096) : 1;
    struct bio* b = bio_alloc(bdev, nr, op, GFP_KERNEL);
    if (!b)
        return -ENOMEM;
    b->bi_iter.bi_sector = sector;
    std::vector<struct page*> pages;
    if (has_data) {
        for (size_t off = 0; off < bytes; off += 4096) {
            struct page* p = alloc_page(GFP_KERNEL);
            // The last segment may be short: 5000 bytes become segments of 4096 and 904.
            size_t len = std::min<size_t>(4096, bytes - off);
            p->mapping = mapping;
            if (op_is_write(op))
                memcpy(page_address(p), (char*)data + off, len);
            bio_add_page(b, p, (unsigned)len, 0);
            pages.push_back(p);
        }
    } else {
        // No page is added on this path, so nothing else would give the bio its length.
        b->bi_iter.bi_size = (unsigned)bytes;
    }
    int rc = submit_bio_wait(b);
    for (size_t i = 0; i < pages.size(); i++) {
        if (!op_is_write(op))
            memcpy((char*)data + i * 4096, page_address(pages[i]), std::min<size_t>(4096, bytes - i * 4096));
        // The page only borrowed the caller's mapping; the link is cut before the page goes back
        // to the allocator.
        pages[i]->mapping = nullptr;
        __free_page(pages[i]);
    }
    bio_put(b);
    return rc;
}


QelFixture::QelFixture() = default;
QelFixture::~QelFixture() = default;

void QelFixture::record_violation(const kmodel::Violation& v) {
    std::lock_guard<std::mutex> g(vmu_);
    violations_.push_back(v);
}

// Hands over the list and leaves it empty, so violations a test takes here are not reported again
// by TearDown.
std::vector<kmodel::Violation> QelFixture::take_violations() {
    std::lock_guard<std::mutex> g(vmu_);
    std::vector<kmodel::Violation> out;
    out.swap(violations_);
    return out;
}

// The model is reset before the handler goes in, so the test starts with an empty log and no state
// from the test before. A failed ASSERT here skips the test body, but TearDown still runs, which
// is why it checks what exists before using it.
void QelFixture::SetUp() {
    kmodel::reset_for_test();
    kmodel::lockdep_reset();
    kmodel::log_clear();
    kmodel::set_violation_handler([this](const kmodel::Violation& v) { record_violation(v); });
    kmodel::log_echo_to_stderr(fixture_options_.echo_log);
    // The baseline is taken before the machine exists, so TearDown can also count what the machine
    // itself failed to give back.
    allocs_before_machine_ = kmodel::alloc_stats().outstanding_allocs;

    sim::MachineOptions mo;
    mo.check_leaks = true;
    mo.clock_speed = fixture_options_.clock_speed;
    mo.echo_log = fixture_options_.echo_log;
    machine_ = std::make_unique<sim::Machine>(mo);
    kmodel::set_clock_speed(fixture_options_.clock_speed);
    agent_ = &machine_->spawn_agent();

    if (fixture_options_.load) {
        ASSERT_EQ(load_driver(), 0) << log_dump();
        if (fixture_options_.open_control) {
            ASSERT_GE(open_control(), 0) << log_dump();
        }
    }
}

void QelFixture::TearDown() {
    if (machine_) {
        // Stop every session through the agent's own handle first, so lent threads return
        // before their descriptors and the control device go away.
        if (driver_loaded() && ctl_fd_ >= 0 && fixture_options_.unload_command_at_teardown) {
            // Written as 0ul because a plain 0 would convert equally well to the pointer overload
            // of ioctl() and be ambiguous.
            long rc = ioctl(QEL_IOCTL_UNLOAD, 0ul);
            EXPECT_EQ(rc, 0) << "the unload command at teardown failed\n" << log_dump();
        }
        // The threads are joined before any control handle is closed, since their command runs on
        // such a handle and they write into LentThread objects that lent_ owns.
        for (auto& t : lent_) {
            if (!wait_returned(*t, 30000))
                ADD_FAILURE() << "a lent I/O thread did not return at teardown\n" << log_dump();
            if (t->thread.joinable())
                t->thread.join();
        }
        for (int fd : extra_ctl_fds_)
            close_control(fd);
        extra_ctl_fds_.clear();
        if (ctl_fd_ >= 0)
            close_control(ctl_fd_);
        // Comes after the handles are closed, because an open control device makes the removal
        // fail with -EBUSY.
        unload_driver();
        lent_.clear();
        mounted_.clear();
        machine_.reset();  // removes filesystems, disks and processes; reports leaks
        agent_ = nullptr;
    }
    // Read only after the machine is gone; any earlier, its live disks and processes would count
    // as leaks.
    long long after = kmodel::alloc_stats().outstanding_allocs;
    EXPECT_EQ(after, allocs_before_machine_)
        << "allocations outstanding after the machine went away:\n"
        << [] {
               std::string s;
               for (auto& l : kmodel::outstanding_sites())
                   s += "  " + l + "\n";
               return s;
           }();
    // Taken this late so that violations raised while the module and the machine went away fail
    // the test too.
    for (auto& v : take_violations())
        ADD_FAILURE() << "kernel model violation [" << v.kind << "]: " << v.message;
    // A failed test keeps its backing files for a look (the test programs' listener names them).
    for (auto& p : HasFailure() ? std::vector<std::string>{} : temp_paths_) {
        // The stored backing file may carry a suffix, so the plain path and suffixes 0 to 256 are
        // all tried. Names that do not exist just fail to unlink, and the result is ignored.
        sim::host::unlink(p.c_str());
        for (int i = 0; i <= 256; i++)
            sim::host::unlink((p + ".cow_qel" + std::to_string(i)).c_str());
    }
    temp_paths_.clear();
    // The handler captured this fixture, so it has to go before the fixture is destroyed.
    kmodel::set_violation_handler({});
    kmodel::reset_for_test();
}

// ---- machine and module ----
int QelFixture::load_driver() { return machine_->load_module(qel_init, qel_exit); }

// Returns 0 when nothing is loaded, so TearDown can call it after a test that removed the module
// itself.
int QelFixture::unload_driver() {
    if (machine_ && machine_->module_loaded())
        return machine_->unload_module();
    return 0;
}

bool QelFixture::driver_loaded() const { return machine_ && machine_->module_loaded(); }

// ---- control device ----
int QelFixture::open_control() {
    int fd = agent_->call([] { return sim::sys_open_dev(sim::NodeKind::Char, MKDEV(QEL_CTL_MAJOR, 0), sim::OPEN_RDWR); });
    if (fd < 0)
        return fd;
    // The handle slot is filled whenever it is empty, so an open that follows a close of the main
    // handle becomes the new ctl_fd_.
    if (ctl_fd_ < 0)
        ctl_fd_ = fd;
    else
        extra_ctl_fds_.push_back(fd);
    return fd;
}

// A negative fd stands for the main handle, and -EBADF comes back when that is not open either.
// The number is forgotten whatever the close returns. Closing the main handle does not promote an
// extra one, so ioctl() then runs on -1 until the next open_control().
int QelFixture::close_control(int fd) {
    if (fd < 0)
        fd = ctl_fd_;
    if (fd < 0)
        return -EBADF;
    int rc = agent_->call([fd] { return sim::sys_close(fd); });
    if (fd == ctl_fd_)
        ctl_fd_ = -1;
    for (size_t i = 0; i < extra_ctl_fds_.size(); i++)
        if (extra_ctl_fds_[i] == fd) {
            extra_ctl_fds_.erase(extra_ctl_fds_.begin() + (long)i);
            break;
        }
    return rc;
}

long QelFixture::ioctl(unsigned int cmd, void* user_record) {
    return ioctl(cmd, (unsigned long)user_record);
}

long QelFixture::ioctl(unsigned int cmd, unsigned long arg) { return ioctl_as(*agent_, ctl_fd_, cmd, arg); }

long QelFixture::ioctl_as(sim::Process& p, int fd, unsigned int cmd, unsigned long arg) {
    return p.call([&] { return sim::sys_ioctl(fd, cmd, arg); });
}

// ---- agent memory ----
void* QelFixture::agent_map(size_t bytes) { return agent_->map(bytes, true); }

// ---- disks and filesystems ----
sim::MemoryDisk& QelFixture::make_disk(const std::string& name, u64 size_bytes,
                                       const std::vector<sector_t>& partition_sectors, bool bio_based) {
    sim::DiskOptions o;
    o.name = name;
    o.size_bytes = size_bytes;
    o.bio_based = bio_based;
    // Each partition starts where the previous one ends: sizes 4096 and 8192 give starts 2048 and
    // 6144.
    sector_t at = 2048;
    for (sector_t n : partition_sectors) {
        o.partitions.push_back(sim::PartitionEntry{at, n, 0});
        at += n;
    }
    return make_disk(o);
}

sim::MemoryDisk& QelFixture::make_disk(const sim::DiskOptions& o) { return machine_->add_memory_disk(o); }

// A failed mount marks the test failed but does not stop it, so callers that need the filesystem
// must check for null.
sim::FileSystem* QelFixture::mount_fs(struct block_device* bdev, unsigned long block_size) {
    int err = 0;
    sim::FileSystem* fs = machine_->mount(bdev, block_size, &err);
    EXPECT_NE(fs, nullptr) << "mount failed: " << err;
    return fs;
}

sim::MemoryDisk& QelFixture::make_mounted_disk(int parts, sector_t part_sectors, unsigned long block_size,
                                               const std::string& name) {
    sim::DiskOptions o;
    o.name = name;
    // Leaves 2048 sectors before the first partition and 2048 after the last: one partition of
    // 8192 sectors makes a disk of 12288 sectors.
    o.size_bytes = (2048 + (u64)parts * part_sectors + 2048) * SECTOR_SIZE;
    // The whole disk needs a number besides its partitions: 15 partitions still fit in 16 minors,
    // 16 partitions need 17 and get 64.
    o.minors = parts + 1 > 16 ? 64 : 16;
    sector_t at = 2048;
    for (int i = 0; i < parts; i++, at += part_sectors)
        o.partitions.push_back(sim::PartitionEntry{at, part_sectors, 0});
    sim::MemoryDisk& d = make_disk(o);
    // Partition numbers start at 1. The list is appended to, so a second call puts its filesystems
    // after those of the first.
    for (int i = 1; i <= parts; i++)
        mounted_.push_back(mount_fs(d.partition(i), block_size));
    return d;
}

// ---- snapshot sessions ----
std::string QelFixture::temp_backing(const std::string& stem) {
    std::string p = sim::temp_path(stem);
    temp_paths_.push_back(p);
    return p;
}

// Fills the whole record from dev: device (8,1) gives the name "dev8_1" and the path
// "/dev/block/8:1". Strings too long for their field are cut and stay terminated.
snap_shot_request* QelFixture::make_request(dev_t dev, int mode, const std::string& backing) {
    auto* req = agent_alloc<snap_shot_request>();
    req->major = (int)MAJOR(dev);
    req->minor = (int)MINOR(dev);
    req->mode = mode;
    std::string path = backing.empty() ? temp_backing() : backing;
    std::snprintf(req->backing_file, sizeof(req->backing_file), "%s", path.c_str());
    std::snprintf(req->device_name, sizeof(req->device_name), "dev%u_%u", MAJOR(dev), MINOR(dev));
    std::snprintf(req->device_path, sizeof(req->device_path), "/dev/block/%u:%u", MAJOR(dev), MINOR(dev));
    std::snprintf(req->backing_dev, sizeof(req->backing_dev), "/dev/backing");
    return req;
}

long QelFixture::start_session(snap_shot_request* req) { return ioctl(QEL_IOCTL_START_QL2, req); }

// The id is read from the record, where the driver put its answer. A failed start returns -1 and
// lets the test go on.
int QelFixture::start_snapshot(dev_t dev, int mode) {
    snap_shot_request* req = make_request(dev, mode);
    long rc = start_session(req);
    EXPECT_EQ(rc, 0) << "start on (" << MAJOR(dev) << "," << MINOR(dev) << ") failed\n" << log_dump();
    return rc == 0 ? req->id : -1;
}

long QelFixture::stop_session(int id) {
    auto* req = agent_alloc<snap_shot_request>();
    req->id = id;
    return ioctl(QEL_IOCTL_STOP_QL, req);
}

std::string QelFixture::stored_backing_file(int id) {
    auto* gs = agent_alloc<get_string>();
    gs->id = id;
    if (ioctl(QEL_IOCTL_GET_BACKING_FILE, gs) != 0)
        return "";
    // Bounded by the field's size, in case the string fills it without a terminator.
    return std::string(gs->string, strnlen(gs->string, sizeof(gs->string)));
}

// Works in two waits: first until the thread has opened its file, then until the session has
// counted an I/O thread as started. An id without a stored file gets a temporary one, so a test
// can still issue the command for a session that does not exist.
LentThread& QelFixture::lend_io_thread(int session_id, size_t buffer_size, const sim::FileBehaviour& behaviour) {
    auto lt = std::make_unique<LentThread>();
    LentThread* t = lt.get();
    std::string path = stored_backing_file(session_id);
    if (path.empty())
        path = temp_backing("orphan");
    t->buffer = agent_map(buffer_size);
    t->info = agent_alloc<w5_thread_info>();
    t->info->id = (int)lent_.size() + 1;
    t->info->session_id = session_id;
    t->info->buffer_size = (int)buffer_size;
    t->info->user_addr = uaddr(t->buffer);
    std::atomic<bool> issued{false};
    // Copied by value because the thread outlives this call and ctl_fd_ may change meanwhile.
    int ctl = ctl_fd_;
    t->thread = agent_->run(
        [t, path, behaviour, ctl, &issued] {
            int fd = sim::open_host_file(path, sim::OPEN_RDWR | sim::OPEN_CREAT, behaviour, &t->control);
            t->file_fd.store(fd);
            // The record must carry the descriptor before the command is issued, and the number is
            // valid only in the agent's process, so the thread opens the file itself.
            t->info->file_fd = fd;
            issued.store(true);
            if (fd < 0) {
                t->result.store(fd);
                t->returned.store(true);
                return;
            }
            long rc = sim::sys_ioctl(ctl, QEL_IOCTL_RUN_IO_THREAD, (unsigned long)t->info);
            t->result.store(rc);
            sim::sys_close(fd);
            // Set last, so whoever sees it true also finds the final result and a closed backing
            // file.
            t->returned.store(true);
        },
        "vmo-io");
    // The thread holds a reference to issued on this stack frame, so this function must not return
    // before the flag is set. A failed open sets it too.
    while (!issued.load())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    // At the fixture's clock speed the thread wait's 30000 ms are a few real milliseconds, which a
    // loaded machine can miss: give the thread real time to reach its session (or to return).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!t->returned.load() && std::chrono::steady_clock::now() < until) {
        bool arrived = false;
        // The lock is held over both the lookup and the reads through cs. A session that is not
        // found ends the wait, as there is nothing to arrive at.
        down_write(&session_list_lock);
        struct cow_session* cs = get_cow_session_by_id(session_id);
        if (!cs || (cs->thread_info && atomic_read(&cs->thread_info->io_threads_started) > 0))
            arrived = true;
        up_write(&session_list_lock);
        if (arrived)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // The vector holds pointers, so the returned reference stays valid when more threads are lent,
    // until TearDown clears the list.
    lent_.push_back(std::move(lt));
    return *t;
}

// Polls every millisecond; a timeout only returns false, and the caller decides whether that is a
// failure.
bool QelFixture::wait_returned(LentThread& t, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!t.returned.load()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- log ----
int QelFixture::count_logged(int level, const std::string& text) {
    // Counts lines whose level and whole text match exactly; a line that merely contains the text
    // does not count.
    int n = 0;
    for (auto& l : kmodel::log_lines())
        if (l.level == level && l.text == text)
            n++;
    return n;
}

std::string QelFixture::log_dump() {
    std::ostringstream os;
    os << "---- kernel log ----\n";
    for (auto& l : kmodel::log_lines())
        os << "<" << l.level << "> " << l.text << "\n";
    return os.str();
}

}  // namespace qeltest
