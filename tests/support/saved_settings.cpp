/*
 * Reads the engine's ciphered registry settings back as plain text, either as one map of
 * everything below a key or as a single value. The map is built by deciphering the names and data
 * that the registry lists. The single lookup enciphers the plain names to reach the value, then
 * deciphers only its datum.
 */
#include "support/saved_settings.h"

#include "common/list.h"

#include <vector>

namespace TestSupport {

using Common::CAnsiString;

SavedSettings DecipheredSettings(Rules::CRules& engine, Common::CRegistry& key) {
    SavedSettings saved;
    auto addValues = [&](Common::CRegistry& at, const std::string& prefix) {
        Common::CMyList<CAnsiString> names;
        at.ListValues(names);
        for (std::size_t i = 0; i < names.Count(); ++i) {
            const CAnsiString& name = *names.GetAt(i);
            saved[prefix + engine.DecodeName(name).str()] =
                engine.DecodeName(at.ReadString(name.str())).str();
        }
    };
    addValues(key, "");
    Common::CMyList<CAnsiString> subkeys;
    key.ListSubkeys(subkeys);
    for (std::size_t i = 0; i < subkeys.Count(); ++i) {
        const CAnsiString& path = *subkeys.GetAt(i);
        Common::CMyList<CAnsiString> parts;
        path.Split("\\", parts);
        std::string plain;
        // Each part of a subkey's path is deciphered by itself and gets its backslash back, so two
        // parts A and B give the prefix "A\B\" for their values.
        for (std::size_t p = 0; p < parts.Count(); ++p)
            plain += engine.DecodeName(*parts.GetAt(p)).str() + "\\";
        Common::CRegistry sub;
        sub.Open(key.Handle(), path.str(), 0, Common::KEY_ALL_ACCESS);
        addValues(sub, plain);
    }
    return saved;
}

std::optional<std::string> SavedMachineValue(Rules::CRules& engine,
                                             std::initializer_list<const char*> names) {
    if (names.size() == 0)
        return std::nullopt;
    try {
        std::string path = "Software\\Morvik\\Rules";
        // The last name is the value, those before it the subkeys: {"PC", "FILEOPENING", "*"}
        // reads "*" below PC\FILEOPENING.
        std::vector<const char*> subkeys(names.begin(), names.end() - 1);
        for (const char* subkey : subkeys)
            path += "\\" + engine.EncodeName(subkey).str();
        Common::CRegistry key;
        key.Open(Common::HKEY_LOCAL_MACHINE, path, 0, Common::KEY_READ);
        return engine.DecodeName(key.ReadString(engine.EncodeName(*(names.end() - 1)).str())).str();
    } catch (const Common::CStructException&) {
        return std::nullopt;
    }
}

} // namespace TestSupport
