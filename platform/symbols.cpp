// Symbol registry: code address ranges to names, for "%ps".
#include <map>
#include <shared_mutex>
#include <string>
#include "platform/internal.h"

namespace {
// One registered range; its start address is the map key, so it covers [key, key + size).
struct Sym {
    unsigned long size;
    std::string name;
};
std::shared_mutex g_mu;
std::map<unsigned long, Sym>* g_syms = new std::map<unsigned long, Sym>;

// g_mu held.
const std::pair<const unsigned long, Sym>* find(unsigned long addr) {
    // upper_bound gives the first start above addr, so the entry before it is the nearest start at
    // or below addr. With a symbol at 0x1000 of size 0x20, 0x101f has offset 0x1f and matches,
    // while 0x1020 has offset 0x20 and gives null.
    auto it = g_syms->upper_bound(addr);
    if (it == g_syms->begin()) return nullptr;
    --it;
    if (addr - it->first >= it->second.size) return nullptr;
    return &*it;
}
}  // namespace

void register_symbol(const void* addr, unsigned long size, const char* name) {
    // Registering the same address again replaces its size and name.
    std::unique_lock<std::shared_mutex> g(g_mu);
    (*g_syms)[(unsigned long)addr] = Sym{size ? size : 1, name ? name : "?"};
}

void unregister_symbol(const void* addr) {
    std::unique_lock<std::shared_mutex> g(g_mu);
    g_syms->erase((unsigned long)addr);
}

// The name stays valid until the symbol is unregistered.
const char* lookup_symbol_name(unsigned long addr) {
    std::shared_lock<std::shared_mutex> g(g_mu);
    auto* s = find(addr);
    return s ? s->second.name.c_str() : nullptr;
}

bool kmodel_symbol_bounds(unsigned long addr, unsigned long* start, unsigned long* size) {
    std::shared_lock<std::shared_mutex> g(g_mu);
    auto* s = find(addr);
    if (!s) return false;
    *start = s->first;
    *size = s->second.size;
    return true;
}

int sprint_symbol_no_offset(char* buffer, unsigned long address) {
    std::shared_lock<std::shared_mutex> g(g_mu);
    auto* s = find(address);
    if (!s) return snprintf(buffer, KSYM_NAME_LEN, "0x%lx", address);
    int n = snprintf(buffer, KSYM_NAME_LEN, "%s", s->second.name.c_str());
    // snprintf returns the untruncated length, so a 600-character name is cut to 511 characters
    // and 511 is returned.
    return n < KSYM_NAME_LEN ? n : KSYM_NAME_LEN - 1;
}
