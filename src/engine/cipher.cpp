// The settings cipher: every name and value that the engine keeps in the
// registry passes through Sealkit.dll, loaded on first use and kept loaded.

#include "common/exception.h"
#include "common/registry.h"
#include "engine/rules.h"

#include <vector>

namespace Rules {

namespace {
using CipherFunction = int (*)(const char* input, char* output);
}

CAnsiString CRules::RunCipher(const char* function, const CAnsiString& text, std::size_t outputSize) {
    try {
        CipherFunction cipher = nullptr;
        {
            std::lock_guard<std::mutex> guard(cipherMutex_);
            cipher = cipherLibrary_.GetFunctionAs<CipherFunction>(function);
        }
        std::vector<char> output(outputSize, '\0');
        if (cipher(text.c_str(), output.data()) != 0)
            return CAnsiString();
        output.back() = '\0';
        return CAnsiString(output.data());
    } catch (...) {
        return CAnsiString();
    }
}

CAnsiString CRules::EncodeName(const CAnsiString& text) {
    return RunCipher("_EncryptDB_C", text, 2 * text.Length() + 1);
}

CAnsiString CRules::DecodeName(const CAnsiString& text) {
    return RunCipher("_DecryptDB_C", text, text.Length() / 2 + 1);
}

CAnsiString CRules::ReadEncodedValue(Common::CRegistry& key, const CAnsiString& name) {
    if (!key.IsOpen())
        return CAnsiString();
    try {
        return DecodeName(key.ReadString(EncodeName(name).str()));
    } catch (...) {
        return CAnsiString();
    }
}

void CRules::WriteEncodedValue(Common::CRegistry& key, const CAnsiString& name, const CAnsiString& text) {
    if (!key.IsOpen())
        return;
    try {
        key.WriteString(EncodeName(name).str(), EncodeName(text));
    } catch (...) {
    }
}

} // namespace Rules
