// The platform's own exports in the loader's system tables (KERNEL32.DLL,
// SHELL32.DLL, ADVAPI32.DLL, IPHLPAPI.DLL). The loader calls this once, before
// its first look into a table; the body lives above every facility whose
// functions it hands out (system_tables.cpp), so that none of them depends on
// the loader.
#pragma once

namespace Platform {

void RegisterPlatformExports();

} // namespace Platform
