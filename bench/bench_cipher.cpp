// EncodeName of typical entry texts, through the engine's wrapper and the
// cipher library, as the saved-settings writer calls it for every entry, next to
// its reference: one HMAC-SHA256 of a round's input with a reused keyed context.
// A name takes four rounds, so four times the reference is the floor.
#include "engine/rules.h"

#include "bench_root.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using Bench::BenchRoot;

// The secrets file is written just before each run, so these figures include the
// first seconds after a key change, when its time stamps cannot be trusted.
void BM_EncodeName(benchmark::State& state) {
    BenchRoot root;
    root.WriteCipherKey();
    Rules::CRules engine;
    const char* texts[] = {"FILEOPENING",
                           "PC",
                           "*",
                           "C:\\PROGRAM FILES\\GAMES\\*.EXE|C:\\WINDOWS\\SOL.EXE",
                           "WORKSTATION-17",
                           "0108-17|0208-17|0308-17|0408-17|0508-17"};
    std::size_t i = 0;
    for (auto _ : state) {
        auto sealed = engine.EncodeName(texts[i++ % std::size(texts)]);
        benchmark::DoNotOptimize(sealed);
    }
}
BENCHMARK(BM_EncodeName);

void BM_DecodeName(benchmark::State& state) {
    BenchRoot root;
    root.WriteCipherKey();
    Rules::CRules engine;
    auto sealed = engine.EncodeName("C:\\PROGRAM FILES\\GAMES\\*.EXE|C:\\WINDOWS\\SOL.EXE");
    for (auto _ : state) {
        auto plain = engine.DecodeName(sealed);
        benchmark::DoNotOptimize(plain);
    }
}
BENCHMARK(BM_DecodeName);

// The reference: one MAC as a cipher round computes it (9 header bytes and half
// of a 49-byte text), the context keyed once and restarted for each MAC.
void BM_HmacReference(benchmark::State& state) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    unsigned char key[32] = {0x00, 0x11, 0x22, 0x33};
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx, key, sizeof key, params) != 1)
        state.SkipWithError("no HMAC");
    unsigned char header[9] = {1, 0, 0, 0, 49};
    const char* half = "GAMES\\*.EXE|C:\\WINDOWS\\SOL.";
    for (auto _ : state) {
        unsigned char out[32];
        std::size_t size = 0;
        EVP_MAC_init(ctx, nullptr, 0, nullptr);
        EVP_MAC_update(ctx, header, sizeof header);
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(half), 24);
        EVP_MAC_final(ctx, out, &size, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}
BENCHMARK(BM_HmacReference);

} // namespace
