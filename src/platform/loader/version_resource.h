// Version resources of executable files. A program built with the CMake
// function morvik_version_block carries its version block in the ELF section
// ".morvik_version"; a file without that section has no version resource.
//
// The block (every number little-endian, every part starting at a multiple of
// 4 bytes from the block's start):
//
//   header   "MVVB"                 magic
//            u16 format             1
//            u16 count              number of entries
//            u32 size               size of the whole block in bytes
//   entries  u16 key length         bytes of the key, without terminator
//            u16 type               0 binary data, 1 text (UTF-16LE, with a
//                                   terminating zero character)
//            u32 value length       bytes of the value, terminator included
//            key                    the value's path, e.g.
//                                   "\StringFileInfo\040904b0\FileVersion" or
//                                   "\VarFileInfo\Translation", zero-padded
//            value                  zero-padded
//
// "\VarFileInfo\Translation" holds pairs of u16 numbers: language, code page.
#pragma once

#include "platform/base/types.h"

#include <string>

namespace Platform {

constexpr char kVersionSectionName[] = ".morvik_version";
// Larger blocks are taken as damaged.
constexpr DWORD kMaxVersionBlockSize = 64 * 1024;

// The size of the file's version block; 0 with the last error when it has none:
// ERROR_FILE_NOT_FOUND (and the other open errors), ERROR_BAD_EXE_FORMAT for a
// file that is not a readable ELF64 file of this machine's byte order,
// ERROR_RESOURCE_TYPE_NOT_FOUND without the section, ERROR_INVALID_DATA for a
// damaged block.
DWORD GetFileVersionInfoSize(const char* path);

// Reads the block into the buffer; fails with the last error as above, or
// ERROR_INSUFFICIENT_BUFFER when size is smaller than the block.
bool GetFileVersionInfo(const char* path, DWORD size, void* buffer);

// Finds a value by its path (compared without regard to case) in a block read
// by GetFileVersionInfo: a pointer to its bytes and their number (text values
// count their terminator). False when the path is not there.
bool VerQueryValue(const void* block, const char* subBlock, const void** value, DWORD* length);

// The full path of the running program.
std::string ExecutablePath();

} // namespace Platform
