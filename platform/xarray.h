// xarray: the index -> pointer map the block layer keeps a disk's partitions in (part_tbl), as
// far as its readers need it. Lookups run under rcu_read_lock (or any lock) and never sleep.
#pragma once
#include "platform/types.h"

typedef unsigned int xa_mark_t;
#define XA_PRESENT ((xa_mark_t)8U)

struct xarray {
    void* m_impl;  // model: the entries, behind a host lock
};

// The entry at index, or null.
void* xa_load(struct xarray* xa, unsigned long index);
// The first entry at an index from *indexp up to max (filter XA_PRESENT: any entry); *indexp is
// set to its index. Null when there is none (*indexp then unchanged).
void* xa_find(struct xarray* xa, unsigned long* indexp, unsigned long max, xa_mark_t filter);
// As xa_find, from the index after *indexp.
void* xa_find_after(struct xarray* xa, unsigned long* indexp, unsigned long max, xa_mark_t filter);

// Model side (the block layer fills the tables it owns).
void kmodel_xa_init(struct xarray* xa);
void kmodel_xa_destroy(struct xarray* xa);
// Stores entry at index (null erases).
void kmodel_xa_store(struct xarray* xa, unsigned long index, void* entry);
