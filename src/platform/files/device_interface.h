// What a device component exports, so that CreateFile of a device name opens
// it (platform/files/devices.h): the library found for the device NAME by the loader
// ("NAME.dll", libname.so) exports these three functions, with C linkage.
//
//   void* DEV_Open(const char* name, uint32_t* error)
//       A new open of the device; null with a Windows error code in *error.
//   uint32_t DEV_Control(void* device, uint32_t code, const void* input, uint32_t inputSize,
//                        void* output, uint32_t outputSize, uint32_t* returned)
//       One control request: 0 or a Windows error code; *returned the bytes
//       written to output.
//   void DEV_Close(void* device)
//       The open ends.
//
// The platform calls them from any thread, one open from several at once.
#pragma once

#include <cstdint>

extern "C" {
typedef void* (*DEV_Open_t)(const char* name, std::uint32_t* error);
typedef std::uint32_t (*DEV_Control_t)(void* device, std::uint32_t code, const void* input,
                                       std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                                       std::uint32_t* returned);
typedef void (*DEV_Close_t)(void* device);
}
