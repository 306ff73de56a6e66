// Symbol registry: code address -> name, for "%ps".
#pragma once
#include "platform/types.h"

// Registers [addr, addr + size) under name. Size 0: the extent of the function that starts at
// addr, from the program's symbol table (1 byte when the table has no such function).
void register_symbol(const void* addr, unsigned long size, const char* name);
void unregister_symbol(const void* addr);
// The name of the symbol containing addr, or null.
const char* lookup_symbol_name(unsigned long addr);
#define KSYM_NAME_LEN 512
// Writes the bare symbol name (no offset), or the address in hex when there is none.
int sprint_symbol_no_offset(char* buffer, unsigned long address);

// Indirect branch tracking. On a CPU that enforces it, an indirect call must land on an endbr64;
// the kernel overwrites that instruction at boot in every function it never calls through a
// pointer (it seals them), and a call through a pointer to one faults. Whether fn may be called
// through a pointer here: always without tracking; with it, when fn's first instruction is an
// endbr64 (in the model: unless the test sealed fn).
bool ibt_call_target_ok(const void* fn);
