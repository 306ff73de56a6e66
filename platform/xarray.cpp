// xarray model: an ordered map behind a host lock. Readers in the driver take rcu_read_lock,
// which the model treats as atomic context; the host lock is the model's own business.
#include "platform/xarray.h"

#include <map>
#include <mutex>

namespace {
struct XaImpl {
    std::mutex mu;
    std::map<unsigned long, void*> entries;
};
XaImpl* impl(struct xarray* xa) { return static_cast<XaImpl*>(xa->m_impl); }
}  // namespace

void kmodel_xa_init(struct xarray* xa) { xa->m_impl = new XaImpl(); }

void kmodel_xa_destroy(struct xarray* xa) {
    delete impl(xa);
    xa->m_impl = nullptr;
}

void kmodel_xa_store(struct xarray* xa, unsigned long index, void* entry) {
    XaImpl* x = impl(xa);
    std::lock_guard<std::mutex> g(x->mu);
    if (entry)
        x->entries[index] = entry;
    else
        x->entries.erase(index);
}

void* xa_load(struct xarray* xa, unsigned long index) {
    XaImpl* x = impl(xa);
    if (!x) return nullptr;
    std::lock_guard<std::mutex> g(x->mu);
    auto it = x->entries.find(index);
    return it == x->entries.end() ? nullptr : it->second;
}

void* xa_find(struct xarray* xa, unsigned long* indexp, unsigned long max, xa_mark_t filter) {
    (void)filter;
    XaImpl* x = impl(xa);
    if (!x) return nullptr;
    std::lock_guard<std::mutex> g(x->mu);
    auto it = x->entries.lower_bound(*indexp);
    if (it == x->entries.end() || it->first > max) return nullptr;
    *indexp = it->first;
    return it->second;
}

void* xa_find_after(struct xarray* xa, unsigned long* indexp, unsigned long max, xa_mark_t filter) {
    if (*indexp == ~0UL) return nullptr;
    unsigned long next = *indexp + 1;
    void* e = xa_find(xa, &next, max, filter);
    if (e) *indexp = next;
    return e;
}
