// The Linux side of qelbackup (see qelbackup_linux.cpp): devices from sysfs, the keeper process
// that holds the change tracking between runs, the --exec command.
#pragma once
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "agent/qelbackup.h"

namespace qelbackup {

// "MAJ:MIN" -> the first mount point of that device with its filesystem type, "/mnt (ext4)"
// (/proc/self/mountinfo).
std::map<std::string, std::string> mountpoints();
// The layout of DEVICE: a partition, a disk without partitions, or a disk's partitions with its
// table (--partition N: only that one). "" or the reason.
std::string discover(const std::string& dev, int partition, Layout* l);
// "" or why the backing file may not go where --store (or --out) says.
std::string check_store(const Options& o, const Layout& l);
// An flock on path: the descriptor, or -1 with *err ("" when another holds it and !wait).
int lock_file(const std::string& path, bool wait, std::string* err);

// "" or why a run for the chain in `out` must not start: another chain's keeper runs.
std::string other_keeper(const std::string& out);
std::string machine_lock_path();

class KeeperTracker : public Tracker {
public:
    // ag: the run's agent, already open (so that the keeper's close drops nothing).
    KeeperTracker(std::string dir, agent::Agent* ag);
    ~KeeperTracker() override;
    bool take_over(const ChainState& s, const Layout& l, ChangeSet* c, std::string* why) override;
    std::string hand_off(int chain, int point, const Layout& l, const ChangeSet& pending) override;

private:
    std::string dir_;
    agent::Agent* ag_;
    int lock_fd_ = -1;
};

// qelbackup __keep DIR LOCKFD READYFD: the keeper process itself.
int keeper_main(const std::string& dir, int lock_fd, int ready_fd);
// qelbackup release: ends the keeper of dir.
int release(const std::string& dir, Say& say);
// Runs cmd with sh -c; its exit status, 128 + a signal, or -errno.
int run_exec(const std::string& cmd, const std::vector<int>& ids, int point, const std::string& kind,
             const std::atomic<int>* interrupted);

}  // namespace qelbackup
