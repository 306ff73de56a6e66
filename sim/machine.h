// The simulated machine: boots the kernel model, owns the disks, processes and filesystems made
// on it, loads and removes the module, and checks at teardown that every model allocation the
// run made has been given back.
#pragma once
#include <memory>
#include <string>
#include <vector>
#include "platform/platform.h"
#include "sim/disk.h"
#include "sim/fs.h"
#include "sim/process.h"

// The kernel's I/O priority of a task (what an unbound caller would get from the running kernel).
// Registered in the symbol registry under its own name so "%ps" renders it and the agent can bind it.
int __get_task_ioprio(struct task_struct* p);

namespace sim {

struct MachineOptions {
    bool check_leaks = true;     // report a "leak" violation at teardown when allocations are out
    double clock_speed = 0.0;    // > 0: set the model clock speed factor at boot
    bool echo_log = false;       // copy printk lines to standard error
};

class Machine {
public:
    explicit Machine(MachineOptions opts = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine being torn down or running (one at a time; the model is global).
    static Machine* running();

    // insmod: runs init as the init task; remembers exit when init succeeds. Returns init's result.
    int load_module(int (*init)(void), void (*exit)(void));
    // rmmod: refused with -EBUSY while an open file or block device holds a reference on the
    // module (THIS_MODULE); otherwise runs exit as the init task and returns 0 (also when nothing
    // is loaded).
    int unload_module();
    bool module_loaded() const { return module_exit_ != nullptr; }

    void set_check_leaks(bool on) { opts_.check_leaks = on; }

    // The boot process (pid 1) and new processes. Processes live until the machine goes away or
    // destroy_process is called.
    Process& init_process() { return *init_; }
    Process& spawn(const std::string& comm, const ProcessOptions& po = {});
    Process& spawn_agent(const ProcessOptions& po = {}) { return spawn("vmo-agent", po); }
    void destroy_process(Process& p);

    // Disks made here are removed at teardown (after the module and the filesystems).
    MemoryDisk& add_memory_disk(const DiskOptions& o);
    ImageDisk& add_image_disk(const std::string& path, const DiskOptions& o, bool create = true,
                              ImageMode mode = ImageMode::InPlace);
    void remove_disk(Disk& d);

    // Filesystems: mounted by the calling task (or init); unmounted at teardown.
    FileSystem* mount(struct block_device* bdev, unsigned long block_size, int* err = nullptr);
    void unmount(FileSystem& fs);

    // Allocation count right after boot: the teardown check compares against it.
    long long baseline_allocs() const { return baseline_allocs_; }

private:
    MachineOptions opts_;
    std::unique_ptr<Process> init_;
    std::vector<std::unique_ptr<Process>> procs_;
    std::vector<std::unique_ptr<Disk>> disks_;
    std::vector<std::unique_ptr<FileSystem>> filesystems_;
    void (*module_exit_)(void) = nullptr;
    long long baseline_allocs_ = 0;
};

}  // namespace sim
