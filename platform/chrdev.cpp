// Character device registration by major and minor range. Registering allocates a record (as the
// kernel does), so the registration is counted and can be made to fail by fault injection
// (site "__register_chrdev"); a taken range is -EBUSY.
#include <string>
#include <vector>
#include "platform/internal.h"

// The driver may define its own; this one keeps builds without a module linking.
__attribute__((weak)) struct module __this_module = {"module"};

namespace {

// A valid major lies below this bound, so 511 is the highest one accepted.
constexpr unsigned CHRDEV_MAJOR_MAX = 512;
// Majors handed out for a request with major 0, tried from 254 down to 234.
constexpr unsigned DYN_MAJOR_HI = 254, DYN_MAJOR_LO = 234;

// One registered range, covering minors baseminor to baseminor + count - 1. The name and fops
// pointers are stored as given; what they point to is not copied.
struct char_device_struct {
    unsigned major, baseminor, count;
    const char* name;
    const struct file_operations* fops;
};

std::mutex g_mu;
std::vector<char_device_struct*>* g_devs = new std::vector<char_device_struct*>;

// g_mu held.
bool overlaps(unsigned major, unsigned baseminor, unsigned count) {
    for (auto* d : *g_devs) {
        if (d->major != major) continue;
        // Both ranges are half-open, so neighbours do not clash: 0 to 3 (base 0, count 4) and a
        // new range at base 4 fail the first test, as 4 < 4 is false.
        if (baseminor < d->baseminor + d->count && d->baseminor < baseminor + count) return true;
    }
    return false;
}

}  // namespace

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char* name,
                      const struct file_operations* fops) {
    if (major >= CHRDEV_MAJOR_MAX || count == 0 || baseminor + count > (1u << MINORBITS)) return -EINVAL;
    // Allocated before g_mu is taken, because a GFP_KERNEL allocation may sleep. The failure paths
    // below must therefore free the record.
    auto* cd = static_cast<char_device_struct*>(__kmalloc_site(sizeof(char_device_struct), GFP_KERNEL | __GFP_ZERO,
                                                               "__register_chrdev"));
    if (!cd) return -ENOMEM;
    std::unique_lock<std::mutex> g(g_mu);
    unsigned m = major;
    if (m == 0) {
        // A dynamic major must have its whole minor space free, even though just the requested
        // range is recorded. If any range exists on 254, the search moves on to 253.
        for (unsigned c = DYN_MAJOR_HI; c >= DYN_MAJOR_LO && m == 0; c--)
            if (!overlaps(c, 0, 1u << MINORBITS)) m = c;
        if (m == 0) {
            g.unlock();
            kfree(cd);
            return -EBUSY;
        }
    } else if (overlaps(m, baseminor, count)) {
        g.unlock();
        kfree(cd);
        return -EBUSY;
    }
    *cd = char_device_struct{m, baseminor, count, name, fops};
    g_devs->push_back(cd);
    // A dynamic request gets its chosen major back, and that number, not 0, must be passed to
    // __unregister_chrdev.
    return major == 0 ? (int)m : 0;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char* name) {
    char_device_struct* found = nullptr;
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (auto it = g_devs->begin(); it != g_devs->end(); ++it) {
            auto* d = *it;
            // All three numbers must equal the registered ones; part of a range cannot be removed.
            // Ranges never overlap, so at most one record matches.
            if (d->major == major && d->baseminor == baseminor && d->count == count) {
                found = d;
                g_devs->erase(it);
                break;
            }
        }
    }
    if (!found) {
        kmodel::report_violation("bad-unregister", "__unregister_chrdev(" + std::to_string(major) + ", " +
                                                       std::to_string(baseminor) + ", " + std::to_string(count) +
                                                       ", " + (name ? name : "?") + "): not registered");
        return;
    }
    kfree(found);
}

namespace {
// Guards refcnt and going together, so taking a reference and starting a removal cannot
// interleave.
std::mutex g_module_mu;
}

bool try_module_get(struct module* m) {
    if (!m) return true;
    std::lock_guard<std::mutex> g(g_module_mu);
    if (m->going) return false;
    m->refcnt++;
    return true;
}

void module_put(struct module* m) {
    if (!m) return;
    long left;
    {
        std::lock_guard<std::mutex> g(g_module_mu);
        left = --m->refcnt;
        // An unmatched put takes the count from 0 to -1; resetting it to 0 keeps later gets and
        // puts balanced. The violation is reported once the lock is released.
        if (left < 0) m->refcnt = 0;
    }
    if (left < 0)
        kmodel::report_violation("bad-module-put", std::string("module_put of ") + (m->name ? m->name : "?") +
                                                       " without a reference");
}

long module_refcount(struct module* m) {
    if (!m) return 0;
    std::lock_guard<std::mutex> g(g_module_mu);
    return m->refcnt;
}

namespace kmodel {

void module_set_live(struct module* m) {
    std::lock_guard<std::mutex> g(g_module_mu);
    m->going = 0;
}

bool module_is_going(struct module* m) {
    if (!m) return false;
    std::lock_guard<std::mutex> g(g_module_mu);
    return m->going != 0;
}

// Succeeds when no references are held. Setting going under the same lock makes later
// try_module_get calls fail, so the count cannot rise again until module_set_live clears the flag.
int module_begin_removal(struct module* m) {
    std::lock_guard<std::mutex> g(g_module_mu);
    if (m->refcnt > 0) return -EBUSY;
    m->going = 1;
    return 0;
}

const struct file_operations* chrdev_lookup(unsigned int major, unsigned int minor) {
    std::lock_guard<std::mutex> g(g_mu);
    // Base 8 with count 4 answers for minors 8 to 11. Registration refuses overlaps, so the first
    // hit is the sole one.
    for (auto* d : *g_devs)
        if (d->major == major && minor >= d->baseminor && minor < d->baseminor + d->count) return d->fops;
    return nullptr;
}

}  // namespace kmodel
