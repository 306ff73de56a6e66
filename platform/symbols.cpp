// Symbol registry: code address ranges to names, for "%ps".
#include <fcntl.h>
#include <gelf.h>
#include <link.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <shared_mutex>
#include <string>
#include "platform/internal.h"

namespace {

// The object file that maps addr, and the load bias of its symbols.
struct Object {
    uintptr_t addr;
    std::string path;
    uintptr_t bias = 0;
    bool found = false;
};

int find_object(struct dl_phdr_info* info, size_t, void* data) {
    Object* o = static_cast<Object*>(data);
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && o->addr >= lo && o->addr - lo < ph.p_memsz) {
            o->path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : "/proc/self/exe";
            o->bias = info->dlpi_addr;
            o->found = true;
            return 1;
        }
    }
    return 0;
}

// The size of the function that starts at addr, from the symbol table of the program or library
// that holds it (the full table when the file keeps one, else the dynamic one); 0 when no function
// symbol starts there.
unsigned long elf_function_size(uintptr_t addr) {
    Object o{addr};
    dl_iterate_phdr(find_object, &o);
    if (!o.found || elf_version(EV_CURRENT) == EV_NONE) return 0;
    int fd = open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    unsigned long size = 0;
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    for (int pass = 0; elf && pass < 2 && !size; pass++) {
        const Elf64_Word want = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
        for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn && !size; scn = elf_nextscn(elf, scn)) {
            GElf_Shdr sh;
            if (!gelf_getshdr(scn, &sh) || sh.sh_type != want || !sh.sh_entsize) continue;
            Elf_Data* d = elf_getdata(scn, nullptr);
            size_t n = d ? sh.sh_size / sh.sh_entsize : 0;
            for (size_t i = 0; i < n; i++) {
                GElf_Sym sym;
                if (!gelf_getsym(d, (int)i, &sym) || GELF_ST_TYPE(sym.st_info) != STT_FUNC) continue;
                if (sym.st_value && o.bias + sym.st_value == addr && sym.st_size) {
                    size = sym.st_size;
                    break;
                }
            }
        }
    }
    if (elf) elf_end(elf);
    close(fd);
    return size;
}

// Function extents already read (a machine registers the same few functions at every boot).
unsigned long function_size(const void* addr) {
    static std::mutex mu;
    static std::map<uintptr_t, unsigned long>* cache = new std::map<uintptr_t, unsigned long>;
    std::lock_guard<std::mutex> g(mu);
    auto it = cache->find((uintptr_t)addr);
    if (it != cache->end()) return it->second;
    unsigned long size = elf_function_size((uintptr_t)addr);
    (*cache)[(uintptr_t)addr] = size;
    return size;
}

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
    if (!size) size = function_size(addr);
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

// The function holding addr, from the registry or else the symbol table of the object that maps it
// (demangled), with the offset into it; the address in hex when neither knows it. Slow: for reports.
std::string kmodel_code_name(const void* p) {
    const uintptr_t addr = (uintptr_t)p;
    char buf[64];
    if (const char* n = lookup_symbol_name(addr)) return n;
    Object o{addr};
    dl_iterate_phdr(find_object, &o);
    std::string best;
    uintptr_t best_start = 0;
    if (o.found && elf_version(EV_CURRENT) != EV_NONE) {
        int fd = open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
        Elf* elf = fd >= 0 ? elf_begin(fd, ELF_C_READ, nullptr) : nullptr;
        for (Elf_Scn* scn = elf ? elf_nextscn(elf, nullptr) : nullptr; scn && best.empty(); scn = elf_nextscn(elf, scn)) {
            GElf_Shdr sh;
            if (!gelf_getshdr(scn, &sh) || (sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM) || !sh.sh_entsize) continue;
            Elf_Data* d = elf_getdata(scn, nullptr);
            size_t n = d ? sh.sh_size / sh.sh_entsize : 0;
            for (size_t i = 0; i < n; i++) {
                GElf_Sym sym;
                if (!gelf_getsym(d, (int)i, &sym) || GELF_ST_TYPE(sym.st_info) != STT_FUNC || !sym.st_value) continue;
                const uintptr_t lo = o.bias + sym.st_value;
                if (addr >= lo && addr - lo < (sym.st_size ? sym.st_size : 1)) {
                    const char* raw = elf_strptr(elf, sh.sh_link, sym.st_name);
                    if (!raw) continue;
                    int st = 0;
                    char* dem = abi::__cxa_demangle(raw, nullptr, nullptr, &st);
                    best = st == 0 && dem ? dem : raw;
                    free(dem);
                    best_start = lo;
                    break;
                }
            }
        }
        if (elf) elf_end(elf);
        if (fd >= 0) close(fd);
    }
    if (best.empty()) {
        snprintf(buf, sizeof buf, "%#lx", (unsigned long)addr);
        return buf;
    }
    snprintf(buf, sizeof buf, "+%#lx", (unsigned long)(addr - best_start));
    return best + buf;
}

// ---- indirect branch tracking ----
namespace {
std::atomic<bool> g_ibt{false};
std::mutex g_sealed_mu;
std::set<const void*> g_sealed;
// The four bytes at an address of the kernel's text: an endbr64 at the start of a function (a
// sealed one's overwritten), something else inside one.
constexpr u32 kEndbr64 = 0xfa1e0ff3u;
constexpr u32 kEndbrPoison = 0x001f0f66u;  // what sealing writes over an endbr64
constexpr u32 kOtherInsn = 0x90909090u;
u32 first_insn(const void* fn) {
    unsigned long start = 0, size = 0;
    if (!kmodel_symbol_bounds((unsigned long)fn, &start, &size) || start != (unsigned long)fn) return kOtherInsn;
    std::lock_guard<std::mutex> g(g_sealed_mu);
    return g_sealed.count(fn) ? kEndbrPoison : kEndbr64;
}
}  // namespace

bool ibt_call_target_ok(const void* fn) {
    if (!g_ibt.load()) return true;
    return fn && first_insn(fn) == kEndbr64;
}

namespace kmodel {
void set_cpu_ibt(bool on) { g_ibt.store(on); }
void seal_endbr(const void* fn, bool sealed) {
    std::lock_guard<std::mutex> g(g_sealed_mu);
    if (sealed)
        g_sealed.insert(fn);
    else
        g_sealed.erase(fn);
}
}  // namespace kmodel
