// The settings cipher: every name and value that the engine keeps in the
// registry passes through Sealkit.dll, loaded on first use and kept loaded.

#include "common/exception.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "platform/base/errors.h"

#include <cstring>
#include <string>

namespace Rules {

CRules::CipherFunction CRules::CipherExport(bool encrypt) {
    std::atomic<CipherFunction>& slot = encrypt ? encrypt_ : decrypt_;
    CipherFunction function = slot.load(std::memory_order_acquire);
    if (function != nullptr)
        return function;
    std::lock_guard<std::mutex> guard(cipherMutex_);
    function = slot.load(std::memory_order_relaxed);
    if (function != nullptr)
        return function;
    bool first = encrypt_.load(std::memory_order_relaxed) == nullptr &&
                 decrypt_.load(std::memory_order_relaxed) == nullptr;
    try {
        function = cipherLibrary_.GetFunctionAs<CipherFunction>(encrypt ? "_EncryptDB_C" : "_DecryptDB_C");
    } catch (...) {
        return nullptr;
    }
    if (first) {
        // The library is process-wide and looks at its key file only now and then;
        // an engine starts from the key file as it is now. A library without the
        // reload export is used as it is.
        try {
            cipherLibrary_.GetFunctionAs<int (*)()>("_ReloadKey_C")();
        } catch (...) {
        }
    }
    slot.store(function, std::memory_order_release);
    return function;
}

CAnsiString CRules::RunCipher(CipherFunction cipher, const CAnsiString& text, std::size_t outputSize) {
    if (cipher == nullptr)
        return CAnsiString();
    try {
        // The output is written straight into the result's buffer (its terminator
        // included), then cut at the first zero byte.
        std::string output(outputSize - 1, '\0');
        if (cipher(text.c_str(), output.data()) != 0)
            return CAnsiString();
        output.resize(std::strlen(output.c_str()));
        return CAnsiString(std::move(output));
    } catch (...) {
        return CAnsiString();
    }
}

CAnsiString CRules::EncodeName(const CAnsiString& text) {
    return RunCipher(CipherExport(true), text, 2 * text.Length() + 1);
}

CAnsiString CRules::DecodeName(const CAnsiString& text) {
    return RunCipher(CipherExport(false), text, text.Length() / 2 + 1);
}

CRules::CipherFunction CRules::EarlierDecryptExport() {
    // Used by the re-ciphering of a store of the earlier layout only, once per
    // start at most: looked up each time.
    if (CipherExport(false) == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(cipherMutex_);
    try {
        return cipherLibrary_.GetFunctionAs<CipherFunction>("_DecryptDBv1_C");
    } catch (...) {
        return nullptr;
    }
}

CAnsiString CRules::ReadEncodedValue(Common::CRegistry& key, const CAnsiString& name) {
    CAnsiString text;
    ReadSealedValue(key, name, text);
    return text;
}

CRules::SealedRead CRules::ReadSealedValue(Common::CRegistry& key, const CAnsiString& name,
                                           CAnsiString& text) {
    text = CAnsiString();
    if (!key.IsOpen())
        return SealedRead::Failed;
    const CAnsiString sealedName = EncodeName(name);
    if (sealedName.IsEmpty())
        return SealedRead::Failed;
    CAnsiString stored;
    try {
        stored = key.ReadString(sealedName.str());
    } catch (const Common::CStructException& error) {
        // A value or a key that is not there (deleted meanwhile) is absent;
        // anything else is a failure to read.
        const DWORD code = error.Code();
        return code == Platform::ERROR_FILE_NOT_FOUND || code == Platform::ERROR_KEY_DELETED
                   ? SealedRead::Absent
                   : SealedRead::Failed;
    } catch (...) {
        return SealedRead::Failed;
    }
    if (stored.IsEmpty())
        return SealedRead::Found;
    // Only an empty text ciphers to an empty one. A datum that a working
    // cipher cannot read is no value of ours (damaged): it counts as absent,
    // so that the settings are rebuilt from their backup.
    text = DecodeName(stored);
    if (!text.IsEmpty())
        return SealedRead::Found;
    return CipherWorks() ? SealedRead::Absent : SealedRead::Failed;
}

void CRules::WriteEncodedValue(Common::CRegistry& key, const CAnsiString& name, const CAnsiString& text) {
    if (!key.IsOpen())
        return;
    try {
        const CAnsiString sealedName = EncodeName(name);
        const CAnsiString sealedText = EncodeName(text);
        // An empty name is the key's default value (the layout mark of the
        // machine rules key): a failing cipher writes nothing.
        if (sealedName.IsEmpty() || (sealedText.IsEmpty() && !text.IsEmpty()))
            return;
        key.WriteString(sealedName.str(), sealedText);
    } catch (...) {
    }
}

bool CRules::CipherWorks() {
    static constexpr const char* kProbe = "VERSION";
    const CAnsiString sealed = EncodeName(kProbe);
    return !sealed.IsEmpty() && DecodeName(sealed) == kProbe;
}

} // namespace Rules
