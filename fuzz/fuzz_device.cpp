// The transport-filter device's requests on arbitrary input: a run of opens,
// closes and control requests (any code, any list bytes, any input and output
// sizes and null buffers), as a client could send them through device I/O
// control. The device component is built into the target and called through
// its three exports.
//
// What must hold: every code of the device's table answers 0 and any other code
// 1; a list request writes nothing to the output; a poll with nothing waiting
// returns no bytes and leaves the output alone, and a poll that returns a line
// returns it with its NUL within the output's size; every open of the living
// device is the same device, and the last close ends it. The start request is
// left out: it starts the filter's thread and control socket, which the tests
// of the device drive.
#include "platform/files/device_interface.h"
#include "support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
void* DEV_Open(const char* name, std::uint32_t* error);
std::uint32_t DEV_Control(void* device, std::uint32_t code, const void* input, std::uint32_t inputSize,
                          void* output, std::uint32_t outputSize, std::uint32_t* returned);
void DEV_Close(void* device);
}

namespace {

using FuzzSupport::Check;

constexpr std::uint32_t kListCodes[] = {0x96010004, 0x96010008, 0x9601000C, 0x96010010, 0x96010018};
constexpr std::uint32_t kPlainCodes[] = {0x96010014, 0x9601001C, 0x96010028};
constexpr std::uint32_t kPoll = 0x96010023;
constexpr std::uint32_t kStart = 0x96010024;
constexpr std::uint8_t kUntouched = 0xA5;

bool InTable(std::uint32_t code) {
    return code == kPoll || code == kStart ||
           std::count(std::begin(kListCodes), std::end(kListCodes), code) ||
           std::count(std::begin(kPlainCodes), std::end(kPlainCodes), code);
}

void CheckPoll(void* device, FuzzedDataProvider& input) {
    const bool nullOutput = input.ConsumeProbability<float>() < 0.1f;
    const std::uint32_t size = input.ConsumeIntegralInRange<std::uint32_t>(0, 64);
    std::vector<std::uint8_t> output(size + 8, kUntouched);
    std::uint32_t returned = 12345;
    const std::uint32_t error =
        DEV_Control(device, kPoll, nullptr, 0, nullOutput ? nullptr : output.data(), size, &returned);
    Check(error == 0, "a poll failed");
    Check(returned <= size, "a poll returned more than its output holds");
    if (returned > 0) {
        Check(!nullOutput, "a poll returned bytes without an output");
        Check(output[returned - 1] == 0 && std::memchr(output.data(), 0, returned - 1) == nullptr,
              "a polled line does not end in its NUL");
    }
    Check(std::all_of(output.begin() + returned, output.end(), [](auto b) { return b == kUntouched; }),
          "a poll wrote past what it returned");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::MakeRoot("[System]\nFamily=9x\nComputerName=WS-FUZZ\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<void*> opens;
    std::uint32_t error = 0;
    void* first = DEV_Open("CNFLTR", &error);
    Check(first != nullptr, "the device does not open");
    opens.push_back(first);
    // A fresh device has nothing waiting.
    CheckPoll(first, input);

    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
        switch (input.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            if (opens.size() < 4) {
                void* another = DEV_Open("CNFLTR", &error);
                Check(another == first, "a second open of a living device gives another device");
                opens.push_back(another);
            }
            break;
        case 1:
            if (opens.size() > 1) {
                DEV_Close(opens.back());
                opens.pop_back();
            }
            break;
        case 2:
            CheckPoll(first, input);
            break;
        default: {
            const std::uint8_t pick = input.ConsumeIntegral<std::uint8_t>();
            std::uint32_t code = pick < 128   ? kListCodes[pick % std::size(kListCodes)]
                                 : pick < 192 ? kPlainCodes[pick % std::size(kPlainCodes)]
                                              : input.ConsumeIntegral<std::uint32_t>();
            if (code == kPoll || code == kStart)
                code = kPlainCodes[1];
            const bool nullInput = input.ConsumeProbability<float>() < 0.1f;
            std::string list = input.ConsumeRandomLengthString(512);
            // A null input with a size is read as no input.
            const std::uint32_t inputSize =
                nullInput ? input.ConsumeIntegral<std::uint16_t>() : static_cast<std::uint32_t>(list.size());
            std::vector<std::uint8_t> output(16, kUntouched);
            std::uint32_t returned = 12345;
            error = DEV_Control(first, code, nullInput ? nullptr : list.data(), inputSize, output.data(),
                                static_cast<std::uint32_t>(output.size()), &returned);
            Check(error == (InTable(code) ? 0u : 1u), "a request answered outside the table");
            Check(returned == 0, "a request without output returned bytes");
            Check(std::all_of(output.begin(), output.end(), [](auto b) { return b == kUntouched; }),
                  "a request without output wrote to it");
            break;
        }
        }
    }
    // Only a poll returns lines, and only the filter's drops queue them: with the
    // filter never started there is still nothing waiting.
    CheckPoll(first, input);
    while (opens.size() > 1) {
        DEV_Close(opens.back());
        opens.pop_back();
    }
    DEV_Close(first);
    return 0;
}
