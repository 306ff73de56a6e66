// Symbol registry: code address -> name, for "%ps".
#pragma once
#include "platform/types.h"

// Registers [addr, addr + size) under name; size 1 when unknown.
void register_symbol(const void* addr, unsigned long size, const char* name);
void unregister_symbol(const void* addr);
// The name of the symbol containing addr, or null.
const char* lookup_symbol_name(unsigned long addr);
#define KSYM_NAME_LEN 512
// Writes the bare symbol name (no offset), or the address in hex when there is none.
int sprint_symbol_no_offset(char* buffer, unsigned long address);
