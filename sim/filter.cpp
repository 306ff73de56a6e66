// Third-party filter: the disk's table is swapped the way a module swaps it, with the
// has-request-entry bits of every block device of the disk kept so that no bio finds a bit set
// over a table without an entry.
#include "sim/filter.h"

#include <map>
#include <mutex>

namespace sim {

struct StackedFilter::State {
    struct gendisk* disk = nullptr;
    struct block_device_operations copy {};
    const struct block_device_operations* below = nullptr;
    std::atomic<long long> passes{0};
    std::atomic<bool> hooked{false};
    std::function<void(struct bio*)> watch;
};

namespace {

std::mutex g_mu;
std::map<struct gendisk*, std::shared_ptr<StackedFilter::State>>& filters() {
    static auto* m = new std::map<struct gendisk*, std::shared_ptr<StackedFilter::State>>;
    return *m;
}

void set_bits(Disk& d, bool on) {
    auto set = [on](struct block_device* b) {
        if (on)
            bdev_set_flag(b, BD_HAS_SUBMIT_BIO);
        else
            bdev_clear_flag(b, BD_HAS_SUBMIT_BIO);
    };
    set(d.bdev());
    for (int i = 1; i <= d.partitions(); i++) set(d.partition(i));
}

// The filter's entry: count the bio and hand it to the table below.
void filter_submit_bio(struct bio* bio) {
    std::shared_ptr<StackedFilter::State> st;
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = filters().find(bio->bi_bdev->bd_disk);
        if (it != filters().end()) st = it->second;
    }
    if (!st) {
        // Unhooked while this bio was on its way in: the disk's table is what it was.
        submit_bio_noacct(bio);
        return;
    }
    st->passes.fetch_add(1);
    if (st->watch)
        st->watch(bio);
    void (*fn)(struct bio*) = st->below ? __atomic_load_n(&st->below->submit_bio, __ATOMIC_ACQUIRE) : nullptr;
    if (fn) {
        fn(bio);
    } else {
        // blk_mq_submit_bio enters the queue itself: the entry held for this bio is given back
        // meanwhile, or a freeze that began in between would wait for it for ever.
        struct request_queue* q = bio->bi_bdev->bd_disk->queue;
        percpu_ref_put(&q->q_usage_counter);
        blk_mq_submit_bio(bio);
        percpu_ref_get(&q->q_usage_counter);
    }
}

}  // namespace

StackedFilter::StackedFilter(Disk& disk) : disk_(disk), st_(std::make_shared<State>()) {
    struct gendisk* gd = disk.gendisk();
    mutex_lock(&gd->part0->bd_fsfreeze_mutex);
    st_->disk = gd;
    st_->below = __atomic_load_n(&gd->fops, __ATOMIC_ACQUIRE);
    if (st_->below) st_->copy = *st_->below;
    st_->copy.submit_bio = filter_submit_bio;
    {
        std::lock_guard<std::mutex> g(g_mu);
        filters()[gd] = st_;
    }
    // The copy has an entry: table first, then the bits, with the queue frozen as a driver
    // swapping a live disk's table must.
    blk_mq_freeze_queue(gd->queue);
    __atomic_store_n(&gd->fops, &st_->copy, __ATOMIC_RELEASE);
    set_bits(disk, true);
    blk_mq_unfreeze_queue(gd->queue);
    st_->hooked.store(true);
    mutex_unlock(&gd->part0->bd_fsfreeze_mutex);
}

StackedFilter::~StackedFilter() {
    if (hooked()) unhook();
    std::lock_guard<std::mutex> g(g_mu);
    auto it = filters().find(disk_.gendisk());
    if (it != filters().end() && it->second == st_) filters().erase(it);
}

bool StackedFilter::unhook() {
    struct gendisk* gd = disk_.gendisk();
    bool ok = false;
    mutex_lock(&gd->part0->bd_fsfreeze_mutex);
    if (st_->hooked.load() && __atomic_load_n(&gd->fops, __ATOMIC_ACQUIRE) == &st_->copy) {
        bool entry = st_->below && st_->below->submit_bio;
        blk_mq_freeze_queue(gd->queue);
        // Back to a table without an entry: the bits go first, so that no bio finds one set over it.
        if (!entry) set_bits(disk_, false);
        __atomic_store_n(&gd->fops, st_->below, __ATOMIC_RELEASE);
        blk_mq_unfreeze_queue(gd->queue);
        st_->hooked.store(false);
        ok = true;
    }
    mutex_unlock(&gd->part0->bd_fsfreeze_mutex);
    return ok;
}

bool StackedFilter::hooked() const { return st_->hooked.load(); }
long long StackedFilter::passes() const { return st_->passes.load(); }
const struct block_device_operations* StackedFilter::below() const { return st_->below; }
void StackedFilter::watch(std::function<void(struct bio*)> fn) { st_->watch = std::move(fn); }

}  // namespace sim
