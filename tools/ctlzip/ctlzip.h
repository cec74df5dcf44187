// Ctlzip.dll (libctlzip.so): the zip work of rulesctl that needs libzip, in a
// library of its own, so that only the commands that write or decipher
// archives load libzip (and the libraries it pulls in): rulesctl loads it
// through the platform loader when `package` or `open` runs.
//
// Every function returns 0 on success; otherwise a code and, in `error`
// (`size` bytes, always terminated), what went wrong, naming the file.
#pragma once

#include <cstddef>

extern "C" {

// Writes the zip `output` from `count` inputs: the host path of a file or a
// folder, and the member name to store it under (a folder with everything
// below it; a link below a folder is refused, as are two members whose names
// differ only in case). The output is replaced only when complete.
using CtlzipPackageFunction = int (*)(const char* output, const char* const* paths, const char* const* names,
                                      int count, char* error, std::size_t size);

// Codes of ctlzip_decipher besides 0 and 1 (other failures).
enum CtlzipDecipherResult { kCtlzipNoPassword = 2, kCtlzipWrongPassword = 3 };

// When some member of `archive` is enciphered: writes `output`, the same
// archive with every member deciphered but still compressed, its name, sizes,
// checksum and attributes as the archive gives them, so that the unzip
// component applies its own checks to it; *enciphered = 1. Otherwise writes
// nothing and *enciphered = 0.
using CtlzipDecipherFunction = int (*)(const char* archive, const char* password, const char* output,
                                       int* enciphered, char* error, std::size_t size);
}
