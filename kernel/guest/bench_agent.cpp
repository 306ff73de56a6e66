// The agent of the real-kernel benchmark (kernel/guest/bench.sh): holds one session of the
// module while a command runs as its child (only the agent and its children may open the snapshot
// device), then ends it.
//
//   qel_bench hold NODE BACKING -- CMD...   a snapshot of NODE with a lent thread; CMD runs with
//                                           QEL_SNAP=/dev/qelN and QEL_BACKING (the stored backing
//                                           file's path); the snapshot is stopped after it
//   qel_bench track NODE BACKING -- CMD...  a tracked snapshot, stopped at once: the tracking of
//                                           NODE goes on alone while CMD runs, the agent draining
//                                           its records; the tracking lasts until the unload
//
// Prints "qel-bench: start_ms MS freeze_ms MS frozen_ms MS" (the start command's time and the
// driver's own timings of the freeze) and "qel-bench: records N" for track; exit 0 when the
// session and CMD went well.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "kernel/guest/guest_util.h"

namespace {

using namespace guest;

void check(const agent::Status& s) {
    if (!s) fail(s.error.str());
}

dev_t kernel_dev(const std::string& node) {
    struct stat st;
    if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) fail(node + " is not a block device");
    return (dev_t)(major(st.st_rdev) << 20 | minor(st.st_rdev));
}

double ms(uint64_t sec, uint64_t nsec) { return (double)sec * 1e3 + (double)nsec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || std::string(argv[4]) != "--")
        fail("usage: qel_bench hold|track NODE BACKING -- CMD...");
    const std::string what = argv[1], node = argv[2], backing = argv[3];
    if (what != "hold" && what != "track") fail("no command " + what);
    std::vector<std::string> cmd(argv + 5, argv + argc);
    if (!agent::set_agent_name("vmo_bench")) fail("cannot name the process");

    agent::Agent ag(agent::make_linux_sys());
    check(ag.open());
    check(ag.bind_kernel_functions());
    auto t0 = std::chrono::steady_clock::now();
    auto snap = ag.start_snapshot(kernel_dev(node), backing, what == "track", node);
    auto t1 = std::chrono::steady_clock::now();
    if (!snap) fail(snap.error.str());
    const int id = snap.value.id;
    auto io = ag.lend_io_thread(id, snap.value.backing_file);
    if (!io) fail(io.error.str());
    check(ag.wait_for_thread(id));
    auto list = ag.list_sessions();
    if (!list) fail(list.error.str());
    for (const session_list& s : list.value)
        if (s.id == id)
            std::printf("qel-bench: start_ms %.3f freeze_ms %.3f frozen_ms %.3f\n",
                        std::chrono::duration<double, std::milli>(t1 - t0).count(),
                        ms(s.sec_get_freez, s.nsec_get_freez), ms(s.sec_froze, s.nsec_froze));
    std::fflush(stdout);

    auto stop = [&] {
        check(ag.stop(id));
        if (!io.value->wait(120000)) fail("the I/O thread of qel" + std::to_string(id) + " did not return");
        if (io.value->result() != 0) fail("the I/O thread returned " + std::to_string(io.value->result()));
        unlink(snap.value.backing_file.c_str());
    };

    int rc;
    if (what == "hold") {
        setenv("QEL_SNAP", ("/dev/qel" + std::to_string(id)).c_str(), 1);
        setenv("QEL_BACKING", snap.value.backing_file.c_str(), 1);
        rc = spawn(cmd);
        auto e = ag.session_error(id);
        if (!e) fail(e.error.str());
        if (!e.value.empty() && e.value != "NO ERROR") fail("qel" + std::to_string(id) + " failed: " + e.value);
        stop();
    } else {
        stop();
        std::atomic<bool> done{false};
        std::atomic<long long> records{0};
        std::thread drainer([&] {
            while (!done.load()) {
                auto d = ag.drain_changes(4096);
                if (!d) fail(d.error.str());
                records += (long long)d.value.records.size();
            }
        });
        rc = spawn(cmd);
        done.store(true);
        check(ag.unblock());
        drainer.join();
        std::printf("qel-bench: records %lld\n", records.load());
    }
    check(ag.close());
    if (rc != 0) fail(cmd[0] + " exited " + std::to_string(rc));
    return 0;
}
