// The simulated machine: boot, module load and removal, and the teardown leak check.
#include "sim/machine.h"
#include <atomic>
#include <sstream>
#include "platform/block_model.h"
#include "platform/model.h"

// The kernel's rule: no I/O context, the default (class none, 0); a context whose priority names
// no class takes its class from the scheduling policy and its level from the nice value. Another
// task's context may be read only under its task lock.
int __get_task_ioprio(struct task_struct* p) {
    if (!p->io_context)
        return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0);
    if (p != current && !spin_is_locked(&p->alloc_lock))
        kmodel::report_violation("lock-not-held", "__get_task_ioprio of another task without task_lock");
    int prio = p->io_context->ioprio;
    if (IOPRIO_PRIO_CLASS(prio) == IOPRIO_CLASS_NONE) {
        int cls = IOPRIO_CLASS_BE;
        if (p->policy == SCHED_IDLE)
            cls = IOPRIO_CLASS_IDLE;
        else if (p->policy == SCHED_FIFO || p->policy == SCHED_RR)
            cls = IOPRIO_CLASS_RT;
        // Maps nice -20..19 onto levels 0..7: nice 0 gives 20 / 5 = 4, nice 19 gives 39 / 5 = 7.
        prio = IOPRIO_PRIO_VALUE(cls, (p->nice + 20) / 5);
    }
    return prio;
}

namespace sim {

namespace {
// Set at the start of the constructor and cleared as the destructor's last step, so running()
// still answers during teardown.
std::atomic<Machine*> g_running{nullptr};
}

Machine* Machine::running() { return g_running.load(); }

Machine::Machine(MachineOptions opts) : opts_(opts) {
    g_running.store(this);
    kmodel_block_init();
    if (opts_.clock_speed > 0)
        kmodel::set_clock_speed(opts_.clock_speed);
    if (opts_.echo_log)
        kmodel::log_echo_to_stderr(true);
    register_symbol(reinterpret_cast<const void*>(&__get_task_ioprio), 0, "__get_task_ioprio");
    kmodel::watchdog_start();
    init_ = std::make_unique<Process>(Process::AdoptInit{});
    baseline_allocs_ = kmodel::alloc_stats().outstanding_allocs;
}

Machine::~Machine() {
    // Shutdown order: processes close their descriptors (so no open of the module's devices
    // outlives it), the module goes, then the mounts, the processes and at last the disks.
    for (auto& p : procs_) p->close_all();
    init_->close_all();
    if (module_exit_ && unload_module() == -EBUSY) {
        // Every descriptor is closed: a reference still held was taken and never dropped.
        kmodel::report_violation("module-busy", std::to_string(module_refcount(&__this_module)) +
                                                    " module reference(s) still held at machine teardown");
        void (*exit)(void) = module_exit_;
        module_exit_ = nullptr;
        TaskScope as_init(kmodel::init_task());
        exit();
    }
    {
        TaskScope as_init(kmodel::init_task());
        filesystems_.clear();
    }
    procs_.clear();
    {
        TaskScope as_init(kmodel::init_task());
        disks_.clear();
    }
    init_.reset();
    // Every bio ever submitted on this machine has completed by now.
    kmodel::check_bios_completed();
    kmodel::watchdog_stop();
    unregister_symbol(reinterpret_cast<const void*>(&__get_task_ioprio));
    if (opts_.check_leaks) {
        kmodel::AllocStats st = kmodel::alloc_stats();
        if (st.outstanding_allocs > baseline_allocs_) {
            std::ostringstream m;
            m << (st.outstanding_allocs - baseline_allocs_) << " allocation(s) still out at machine teardown ("
              << st.outstanding_bytes << " bytes, " << st.outstanding_pages << " pages):";
            for (const std::string& s : kmodel::outstanding_sites()) m << "\n  " << s;
            kmodel::report_violation("leak", m.str());
        }
    }
    g_running.store(nullptr);
}

int Machine::load_module(int (*init)(void), void (*exit)(void)) {
    if (module_exit_)
        return -EEXIST;
    TaskScope as_init(kmodel::init_task());
    kmodel::module_set_live(&__this_module);
    int r = init ? init() : 0;
    if (r == 0)
        module_exit_ = exit ? exit : +[] {};
    return r;
}

int Machine::unload_module() {
    void (*exit)(void) = module_exit_;
    if (!exit)
        return 0;
    int r = kmodel::module_begin_removal(&__this_module);
    if (r)
        return r;
    module_exit_ = nullptr;
    TaskScope as_init(kmodel::init_task());
    exit();
    // A work item the module queued and did not wait for would run code that is gone.
    if (!kmodel::workqueue_idle())
        kmodel::report_violation("work-after-exit", "a work item is still queued or running after the module's exit");
    return 0;
}

Process& Machine::spawn(const std::string& comm, const ProcessOptions& po) {
    // Held by pointer, so the returned reference survives growth of the vector and ends only with
    // destroy_process or the machine.
    procs_.push_back(std::make_unique<Process>(comm, po));
    return *procs_.back();
}

void Machine::destroy_process(Process& p) {
    // Matches by address; a process not in the list, such as the init process, is left alone.
    for (auto it = procs_.begin(); it != procs_.end(); ++it)
        if (it->get() == &p) {
            procs_.erase(it);
            return;
        }
}

MemoryDisk& Machine::add_memory_disk(const DiskOptions& o) {
    TaskScope as_init(kmodel::init_task());
    auto d = std::make_unique<MemoryDisk>(o);
    // Taken before the move; the disk itself stays where it is when ownership passes to disks_.
    MemoryDisk& r = *d;
    disks_.push_back(std::move(d));
    return r;
}

ImageDisk& Machine::add_image_disk(const std::string& path, const DiskOptions& o, bool create, ImageMode mode) {
    TaskScope as_init(kmodel::init_task());
    auto d = std::make_unique<ImageDisk>(path, o, create, mode);
    ImageDisk& r = *d;
    disks_.push_back(std::move(d));
    return r;
}

void Machine::remove_disk(Disk& d) {
    for (auto it = disks_.begin(); it != disks_.end(); ++it)
        if (it->get() == &d) {
            // Declared before the erase so that the disk's destructor runs as the init task.
            TaskScope as_init(kmodel::init_task());
            disks_.erase(it);
            return;
        }
}

FileSystem* Machine::mount(struct block_device* bdev, unsigned long block_size, int* err) {
    FileSystem* fs = FileSystem::mount(bdev, block_size, err);
    // The machine takes ownership, so the caller ends the mount through unmount and must not
    // delete it.
    if (fs)
        filesystems_.emplace_back(fs);
    return fs;
}

void Machine::unmount(FileSystem& fs) {
    for (auto it = filesystems_.begin(); it != filesystems_.end(); ++it)
        if (it->get() == &fs) {
            // Destroys the filesystem in the calling task, writing back its data and giving up the
            // device.
            filesystems_.erase(it);
            return;
        }
}

}  // namespace sim
