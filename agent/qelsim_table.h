// Partition tables of the disks the job backs up, read and written with util-linux's libfdisk:
// an image's own MBR or GPT is what the job uses, and a generated disk gets a real table.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qelsim {

struct TableEntry {
    uint64_t start, sectors;  // 512-byte sectors
    size_t number;            // 1-based, as the table numbers it
};

struct PartitionTable {
    std::string label;  // "dos", "gpt", ... ("" when the disk has none)
    std::vector<TableEntry> parts;  // in order of start, containers (extended) left out
};

// Reads the table of an image file, opened read-only. "" or the error.
std::string read_table(const std::string& path, PartitionTable* t);
// Writes a new `label` ("dos" or "gpt") table with n partitions of even size from sector 2048
// into the file (which must already have its size), then reads it back into *t. "" or the error.
std::string write_table(const std::string& path, const std::string& label, int n, PartitionTable* t);
// "MBR (dos), 2 partitions" and the like.
std::string describe(const PartitionTable& t);

}  // namespace qelsim
