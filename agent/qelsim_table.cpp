/*
 * Reads and writes partition tables through a libfdisk context that lives for one call. Reading
 * and writing both end in the same listing step, which turns the library's partitions into plain
 * entries sorted by start, so callers hold no libfdisk objects. Errors travel as text, with an
 * empty string for success. Once a device is assigned, each path out deassigns it before the
 * context is released.
 */
#include "agent/qelsim_table.h"

#include <libfdisk/libfdisk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qelsim {
namespace {

// Owns the context, so each early return releases it. The pointer is null when allocation failed,
// and users must test it first.
struct Context {
    struct fdisk_context* cxt = fdisk_new_context();
    ~Context() {
        if (cxt) fdisk_unref_context(cxt);
    }
};

// libfdisk returns negative errno values; either sign is accepted.
std::string why(int r) { return strerror(r < 0 ? -r : r); }

// Clears *t first, so nothing from an earlier call survives. A disk without a label is a success
// with an empty label, not an error.
std::string list(struct fdisk_context* cxt, PartitionTable* t) {
    t->label.clear();
    t->parts.clear();
    if (!fdisk_has_label(cxt)) return "";
    t->label = fdisk_label_get_name(fdisk_get_label(cxt, nullptr));
    struct fdisk_table* tb = nullptr;
    int r = fdisk_get_partitions(cxt, &tb);
    if (r < 0) return "cannot list the partitions: " + why(r);
    for (size_t i = 0; i < fdisk_table_get_nents(tb); i++) {
        struct fdisk_partition* pa = fdisk_table_get_partition(tb, i);
        // Containers only wrap the logical partitions, which are listed themselves; keeping both
        // would cover the same sectors twice.
        if (!pa || !fdisk_partition_is_used(pa) || fdisk_partition_is_container(pa) || !fdisk_partition_has_start(pa))
            continue;
        // libfdisk numbers from 0, so partno 0 becomes number 1. The values are copied because
        // `pa` belongs to the table released below.
        t->parts.push_back({(uint64_t)fdisk_partition_get_start(pa), (uint64_t)fdisk_partition_get_size(pa),
                            fdisk_partition_get_partno(pa) + 1});
    }
    fdisk_unref_table(tb);
    // Table numbers need not follow disk order, so after sorting an entry's index says nothing
    // about its number.
    std::sort(t->parts.begin(), t->parts.end(), [](const TableEntry& a, const TableEntry& b) { return a.start < b.start; });
    return "";
}

}  // namespace

std::string read_table(const std::string& path, PartitionTable* t) {
    Context c;
    if (!c.cxt) return "cannot read the partition table of " + path + ": out of memory";
    fdisk_disable_dialogs(c.cxt, 1);
    int r = fdisk_assign_device(c.cxt, path.c_str(), 1);
    if (r < 0) return "cannot read the partition table of " + path + ": " + why(r);
    // TableEntry counts 512-byte sectors and list() copies libfdisk's values unscaled, so another
    // sector size would give wrong offsets.
    if (fdisk_get_sector_size(c.cxt) != 512) {
        fdisk_deassign_device(c.cxt, 1);
        return "cannot read the partition table of " + path + ": sectors of " +
               std::to_string(fdisk_get_sector_size(c.cxt)) + " bytes";
    }
    std::string e = list(c.cxt, t);
    // A GPT whose headers libfdisk could not take (the backup header at the disk's end is gone:
    // the image was cut short) is seen through its protective MBR: one partition of type 0xee.
    // That is no table to back up by, so the disk is refused rather than read as MBR.
    bool protective = false;
    // TableEntry keeps no partition type, so the partitions are fetched again to look for 0xee. A
    // GPT that was read properly has the label "gpt" and skips this.
    if (e.empty() && t->label == "dos") {
        struct fdisk_table* tb = nullptr;
        if (fdisk_get_partitions(c.cxt, &tb) == 0) {
            for (size_t i = 0; i < fdisk_table_get_nents(tb); i++) {
                struct fdisk_partition* pa = fdisk_table_get_partition(tb, i);
                struct fdisk_parttype* ty = pa ? fdisk_partition_get_type(pa) : nullptr;
                if (ty && fdisk_parttype_get_code(ty) == 0xee) protective = true;
            }
            fdisk_unref_table(tb);
        }
    }
    fdisk_deassign_device(c.cxt, 1);
    if (protective) {
        // Emptied so that the caller is not left with the one protective partition as if it were
        // real.
        t->label.clear();
        t->parts.clear();
    }
    if (protective)
        return path + ": the disk has a GPT (its MBR is the protective one) whose headers cannot be read; an image "
                      "cut short loses the backup header at its end: give the whole disk, or --image a partition of it";
    return e.empty() ? "" : path + ": " + e;
}

std::string write_table(const std::string& path, const std::string& label, int n, PartitionTable* t) {
    Context c;
    if (!c.cxt) return "cannot write a partition table: out of memory";
    fdisk_disable_dialogs(c.cxt, 1);
    int r = fdisk_assign_device(c.cxt, path.c_str(), 0);
    if (r < 0) return "cannot write a partition table into " + path + ": " + why(r);
    // Passing 0 lets libfdisk sync the device on closing, unlike the read-only path, which passes
    // 1.
    auto done = [&](const std::string& e) {
        fdisk_deassign_device(c.cxt, 0);
        return e;
    };
    // This and the steps below change only the context's memory; the file is written by
    // fdisk_write_disklabel.
    r = fdisk_create_disklabel(c.cxt, label.c_str());
    if (r < 0) return done("cannot make a " + label + " partition table: " + why(r));
    // Fixed identifiers (libfdisk picks random ones), so that two disks made alike are alike.
    r = fdisk_set_disklabel_id_from_string(c.cxt, label == "gpt" ? "5A3E1C2D-7B4F-4E8A-9C1D-2F3E4A5B6C00" : "0x5a3e1c2d");
    if (r < 0) return done("cannot set the partition table's identifier: " + why(r));
    fdisk_set_first_lba(c.cxt, 2048);
    // GPT keeps its backup table in the last 33 sectors; leave the last MiB to either label.
    const uint64_t first = 2048, total = (uint64_t)fdisk_get_nsectors(c.cxt);
    // Asks for 1 MiB at each end and 1 MiB per partition: n = 2 needs 8192 sectors, or 4 MiB. This
    // also keeps the subtraction below from wrapping. n must be at least 1, as it is a divisor.
    if (total < first + 2048 + (uint64_t)n * 2048) return done("the disk is too small for " + std::to_string(n) + " partitions");
    // For 100 MiB (204800 sectors) and n = 3, 200704 / 3 is 66901, rounded down to 65536, so the
    // partitions start at 2048, 67584 and 133120.
    const uint64_t sectors = ((total - first - 2048) / (uint64_t)n) & ~2047ull;  // whole MiB each
    for (int i = 0; i < n; i++) {
        struct fdisk_partition* pa = fdisk_new_partition();
        fdisk_partition_set_start(pa, first + sectors * (uint64_t)i);
        fdisk_partition_set_size(pa, sectors);
        fdisk_partition_set_partno(pa, (size_t)i);
        if (label == "gpt") {
            char uuid[48];
            // The last byte is the partition's number, from 01, which keeps it apart from the
            // disk's own identifier ending in 00.
            snprintf(uuid, sizeof uuid, "5A3E1C2D-7B4F-4E8A-9C1D-2F3E4A5B6C%02X", i + 1);
            fdisk_partition_set_uuid(pa, uuid);
        }
        size_t partno = 0;
        r = fdisk_add_partition(c.cxt, pa, &partno);
        // Released before r is tested, so a failed add does not leak it.
        fdisk_unref_partition(pa);
        if (r < 0) return done("cannot add partition " + std::to_string(i + 1) + ": " + why(r));
    }
    r = fdisk_write_disklabel(c.cxt);
    if (r < 0) return done("cannot write the partition table into " + path + ": " + why(r));
    std::string e = list(c.cxt, t);
    return done(e);
}

// Only "dos" and "gpt" get other names; any other label is shown as libfdisk names it.
std::string describe(const PartitionTable& t) {
    if (t.label.empty()) return "no partition table";
    std::string kind = t.label == "dos" ? "MBR" : t.label == "gpt" ? "GPT" : t.label;
    return kind + " partition table, " + std::to_string(t.parts.size()) + " partition(s)";
}

}  // namespace qelsim
