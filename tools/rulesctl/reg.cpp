// rulesctl reg: the machine's registry, read and changed by hand, and the
// agent's saved settings shown deciphered.
#include "cipher.h"
#include "command.h"

#include "common/strings.h"
#include "engine/saved_settings.h"
#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/machine/registry.h"
#include "platform/machine/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Rulesctl {

namespace {

using Platform::DWORD;
using Platform::HKEY;

const char* const kHelp = R"HELP(reg - read and change the machine's registry

  rulesctl reg query KEY [/v NAME | /ve] [/s]
      Shows the values of KEY (type and data) and the names of its subkeys.
      /v NAME   only the value NAME          /ve  only the default (unnamed) value
      /s        every subkey at every depth, each with its values

  rulesctl reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
      Creates KEY (with every missing level) and, with /v or /ve, sets a value.
      /t TYPE   REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD,
                REG_DWORD_BIG_ENDIAN, REG_QWORD, REG_BINARY or REG_NONE
      /d DATA   text for the string types (REG_MULTI_SZ: items separated by \0);
                a number for REG_DWORD, REG_DWORD_BIG_ENDIAN and REG_QWORD
                (decimal, or hexadecimal with 0x); hexadecimal digits for
                REG_BINARY and REG_NONE. Without /d the data is empty (0).
      /f        replace a value that exists (without /f that is refused)

  rulesctl reg delete KEY [/v NAME | /ve | /va] /f
      Deletes KEY with every subkey and value below it, or with /v or /ve one
      value, or with /va every value of KEY (its subkeys stay). /f confirms the
      deletion and is required. The root keys themselves cannot be deleted.

  rulesctl reg rules [KEY]
      Shows the agent's saved settings as a tree, every key name, value name and
      value deciphered: HKLM\Software\Morvik\Rules, or KEY (for example a user's
      HKU\<SID>\Software\Morvik\Rules). The cipher library libsealkit.so is
      loaded from the folders of $MORVIK_LIBDIR (see rulesctl --help);
      the key is the CipherKey of secrets.ini in the machine root. A name or
      text that is not in ciphered form is shown as stored, marked "(plain)".
      A store that the agent has not re-ciphered since an update (the layout
      mark 720 on the machine's key) is deciphered with the earlier cipher.

  KEY is ROOT\path\to\key, ROOT one of HKLM (HKEY_LOCAL_MACHINE), HKCU
  (HKEY_CURRENT_USER), HKU (HKEY_USERS), HKCR (HKEY_CLASSES_ROOT). Names are
  compared without regard to case. Options may also be written with "-"; each
  may be given once. In a shell, quote KEY (and data holding "\") in single
  quotes, as in the examples, or the shell eats the backslashes.

  query and rules only read: they open the registry read-only, create nothing
  (no registry.db, no key, no journal file) and work without write access to
  the machine root, also on a read-only copy of it. A root without registry.db
  is reported as such (run rulesctl init).

  How query and rules show names and data: a tab, line feed and carriage
  return as \t, \n and \r, every other control character as \xNN (two hex
  digits). A backslash is shown as it is, except where it stands before t, n,
  r, x, 0 or another backslash: there it is doubled, so that every escape reads
  back one way ("C:\temp" shows as "C:\\temp"). REG_MULTI_SZ items are shown
  separated by \0.

  Examples:
      rulesctl reg add 'HKLM\Software\Morvik\Rules' /ve /d 720 /f
      rulesctl reg add 'HKCU\Software\Test' /v Count /t REG_DWORD /d 0x10
      rulesctl reg add 'HKCU\Software\Test' /v Paths /t REG_MULTI_SZ /d 'C:\a\0D:\b'
      rulesctl reg query 'HKLM\Software' /s
      rulesctl reg delete 'HKCU\Software\Test' /f
)HELP";

// A parsed KEY. The subkey has no leading root name and no trailing backslash; an empty subkey
// means the root key itself, which RegDelete tests for before it deletes a whole key.
struct KeyPath {
    HKEY root = nullptr;
    // Messages and listings use this form even if the short one was typed: HKLM\Software is
    // reported as HKEY_LOCAL_MACHINE\Software.
    std::string rootName; // the long form
    std::string subkey;
    std::string Full() const { return subkey.empty() ? rootName : rootName + "\\" + subkey; }
};

// The key of a KEY argument; nothing, with the reason in *why, for one that
// names no root key or has an empty level (a "\\" inside it, a "\" at its end).
std::optional<KeyPath> ParseKey(const std::string& text, std::string* why) {
    struct Root {
        const char* shortName;
        const char* longName;
        HKEY key;
    };
    const Root roots[] = {
        {"HKLM", "HKEY_LOCAL_MACHINE", Platform::HKEY_LOCAL_MACHINE},
        {"HKCU", "HKEY_CURRENT_USER", Platform::HKEY_CURRENT_USER},
        {"HKU", "HKEY_USERS", Platform::HKEY_USERS},
        {"HKCR", "HKEY_CLASSES_ROOT", Platform::HKEY_CLASSES_ROOT},
    };
    std::size_t slash = text.find('\\');
    std::string head = text.substr(0, slash);
    std::string rest = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    for (const Root& root : roots)
        if (Common::EqualsNoCase(head, root.shortName) || Common::EqualsNoCase(head, root.longName)) {
            if (slash != std::string::npos &&
                (rest.empty() || rest.back() == '\\' || rest.find("\\\\") != std::string::npos ||
                 rest.front() == '\\')) {
                *why = text + " has an empty key name (a \"\\\" at its end or two together)";
                return std::nullopt;
            }
            return KeyPath{root.key, root.longName, rest};
        }
    *why = text + " does not start with a root key (HKLM, HKCU, HKU, HKCR)";
    return std::nullopt;
}

// The number is always added, so a code without a system message can still be told apart, for
// example "error (1234)".
std::string Describe(DWORD code) {
    std::string text = Platform::SystemMessage(code);
    return (text.empty() ? std::string("error") : text) + " (" + std::to_string(code) + ")";
}

struct TypeName {
    DWORD type;
    const char* name;
};
// One table for both directions: TypeText looks up the name to show, ParseType the type to store.
// A type added here becomes accepted by /t at once, so EncodeData must then have a fitting branch,
// or its data is read as hexadecimal digits.
const TypeName kTypes[] = {
    {Platform::REG_NONE, "REG_NONE"},           {Platform::REG_SZ, "REG_SZ"},
    {Platform::REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {Platform::REG_BINARY, "REG_BINARY"},
    {Platform::REG_DWORD, "REG_DWORD"},         {Platform::REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {Platform::REG_LINK, "REG_LINK"},           {Platform::REG_MULTI_SZ, "REG_MULTI_SZ"},
    {Platform::REG_QWORD, "REG_QWORD"},
};

std::string TypeText(DWORD type) {
    for (const TypeName& entry : kTypes)
        if (entry.type == type)
            return entry.name;
    // A stored type that the table does not know is shown by its number, for example REG_TYPE_99,
    // so the value still appears in the listing.
    return "REG_TYPE_" + std::to_string(type);
}

// REG_LINK is left out on purpose of the names accepted: such a value can be shown, but RegAdd
// answers /t REG_LINK as an unknown type.
std::optional<DWORD> ParseType(const std::string& text) {
    for (const TypeName& entry : kTypes)
        if (entry.type != Platform::REG_LINK && Common::EqualsNoCase(text, entry.name))
            return entry.type;
    return std::nullopt;
}

// Reads from the last byte to the first, so the first byte ends up lowest: 10 02 00 00 gives
// 0x210. The result holds eight bytes; DataText checks the exact size before it calls this.
std::uint64_t LittleEndian(const std::string& bytes) {
    std::uint64_t number = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
        number = number << 8 | static_cast<unsigned char>(bytes[i]);
    return number;
}

// A name or text on one line: control characters escaped (\t, \n, \r, \xNN) and
// a backslash doubled where it would otherwise read as the start of an escape.
// `after` is what the output shows right after the text ('\0': nothing).
std::string Escape(const std::string& text, char after = '\0') {
    using Platform::Text::kHexDigits;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The unsigned type matters for the comparisons below: where char is signed, a byte from
        // 0x80 up would be negative and would count as a control character.
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            // Always two digits, so the end of the escape is clear whatever follows: byte 7 before
            // the text "1" shows as \x071.
            out += "\\x";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0x0F];
        } else if (c == '\\') {
            // At the end of the text the decision rests on what the caller will print next, which
            // is why DataText passes a backslash for REG_MULTI_SZ items.
            char next = i + 1 < text.size() ? text[i + 1] : after;
            // The test for the zero character is needed because strchr also finds the terminator
            // of its list; without it a backslash at the very end of a text would be doubled.
            // Example: in C:\temp the backslash stands before "t" and is doubled, in C:\data it
            // stands before "d" and stays single.
            bool looksLikeEscape = std::strchr("tnrx0\\", next) != nullptr && next != '\0';
            // A control character after the backslash is itself escaped, which starts with "\".
            looksLikeEscape = looksLikeEscape || (next != '\0' && (static_cast<unsigned char>(next) < 0x20 ||
                                                                   static_cast<unsigned char>(next) == 0x7F));
            out += looksLikeEscape ? "\\\\" : "\\";
        } else {
            // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The data as reg shows it: strings up to their first zero byte, numbers in
// hexadecimal, everything else as hexadecimal bytes.
std::string DataText(DWORD type, const std::string& data) {
    // Large enough for the longest number printed here: "0x", 16 digits of a REG_QWORD and the
    // terminating zero make 19 characters.
    char number[32];
    switch (type) {
    case Platform::REG_SZ:
    case Platform::REG_EXPAND_SZ:
        // Going through c_str() ends the text at the first zero byte. This drops a stored
        // terminator, and the single zero byte that EncodeData writes for an empty string shows as
        // nothing.
        return Escape(std::string(data.c_str()));
    case Platform::REG_MULTI_SZ: {
        std::string text;
        std::size_t start = 0;
        while (start < data.size()) {
            std::size_t end = data.find('\0', start);
            // A list whose last item lacks its zero byte is still shown in full: the item then
            // runs to the end of the data.
            if (end == std::string::npos)
                end = data.size();
            // An empty item is the end mark of the list, so whatever follows it is not shown.
            if (end == start)
                break;
            // An item that ends in "\" must not run into the separator "\0".
            text += (text.empty() ? "" : "\\0") + Escape(data.substr(start, end - start), '\\');
            start = end + 1;
        }
        return text;
    }
    case Platform::REG_DWORD:
        // Data of the wrong length for its type is not forced into a number; it leaves the switch
        // and is shown byte by byte in hexadecimal, so a damaged value can be seen as it is
        // stored.
        if (data.size() != 4)
            break;
        std::snprintf(number, sizeof number, "0x%x", static_cast<unsigned>(LittleEndian(data)));
        return number;
    case Platform::REG_DWORD_BIG_ENDIAN: {
        if (data.size() != 4)
            break;
        // Reversing the bytes lets LittleEndian read them: 00 00 00 10 becomes 10 00 00 00 and
        // shows as 0x10.
        std::string swapped(data.rbegin(), data.rend());
        std::snprintf(number, sizeof number, "0x%x", static_cast<unsigned>(LittleEndian(swapped)));
        return number;
    }
    case Platform::REG_QWORD:
        if (data.size() != 8)
            break;
        std::snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(LittleEndian(data)));
        return number;
    default:
        break;
    }
    return Platform::Text::ToHex(data);
}

// Takes the whole text as one number or refuses it; *result is written only on success. A leading
// zero does not mean octal: "010" is ten.
bool ParseNumber(const std::string& text, std::uint64_t limit, std::uint64_t* result) {
    // strtoull itself would skip a leading blank and accept a sign, turning "-1" into the largest
    // 64-bit number, so these are refused before the call.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    // More than two characters are required, so a bare "0x" is read as decimal, stops at the "x"
    // and is refused below.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // error would otherwise make a good number fail.
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    // Refused are a number beyond 64 bits, trailing characters as in "12abc", a text without
    // digits and a value above the limit of the type. With the REG_DWORD limit 4294967295 is
    // accepted and 4294967296 is not.
    if (errno != 0 || end == nullptr || *end != '\0' || end == text.c_str() + (hex ? 2 : 0) || value > limit)
        return false;
    *result = value;
    return true;
}

// The bytes to store for the type and the data text; nullopt when the data does not fit the type.
std::optional<std::string> EncodeData(DWORD type, const std::string& text, const std::string& separator) {
    std::uint64_t number = 0;
    switch (type) {
    case Platform::REG_SZ:
    case Platform::REG_EXPAND_SZ:
        // As the agent writes strings: without a terminating zero, "" as one zero byte.
        return text.empty() ? std::string(1, '\0') : text;
    case Platform::REG_MULTI_SZ: {
        // Items between separators; an empty item would end the list there, so
        // none may be empty but after a separator that ends the text.
        std::string bytes;
        for (std::size_t start = 0; !text.empty();) {
            std::size_t end = text.find(separator, start);
            const std::string item =
                text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (item.empty() && (end != std::string::npos || start == 0))
                return std::nullopt;
            if (!item.empty())
                bytes += item + '\0';
            if (end == std::string::npos)
                break;
            start = end + separator.size();
        }
        return bytes + '\0';
    }
    case Platform::REG_DWORD:
    case Platform::REG_DWORD_BIG_ENDIAN: {
        if (!text.empty() && !ParseNumber(text, 0xFFFFFFFFull, &number))
            return std::nullopt;
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i)
            bytes[type == Platform::REG_DWORD ? i : 3 - i] = static_cast<char>(number >> (8 * i));
        return bytes;
    }
    case Platform::REG_QWORD: {
        if (!text.empty() && !ParseNumber(text, ~0ull, &number))
            return std::nullopt;
        std::string bytes(8, '\0');
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<char>(number >> (8 * i));
        return bytes;
    }
    default: {
        std::string bytes;
        if (!Platform::Text::FromHex(text, &bytes))
            return std::nullopt;
        return bytes;
    }
    }
}

// The options of one reg subcommand.
struct Options {
    std::string key;
    std::optional<std::string> value; // "" for /ve
    bool allValues = false;           // /va
    std::optional<std::string> type;
    std::optional<std::string> data;
    std::optional<std::string> separator; // /s of add: the REG_MULTI_SZ separator
    bool force = false;
    bool recursive = false;
};

// Matches the switch with either lead character and in any case, so "/VE" and "-ve" are the same.
// A lone "/" or "-" is no option.
bool IsOption(const std::string& arg, const char* name) {
    return arg.size() > 1 && (arg[0] == '/' || arg[0] == '-') && Common::EqualsNoCase(arg.substr(1), name);
}

// Parses the arguments; `allowed` lists the options the subcommand takes.
std::optional<Options> ParseSwitches(const std::vector<std::string>& args, const std::string& allowed,
                                     std::string* error);

// The entry point for the subcommands. ParseSwitches reports a repeated option by an exception,
// the other mistakes by nullopt; here both become nullopt with *error set, so callers have one
// case to handle.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, const std::string& allowed,
                                    std::string* error) {
    try {
        return ParseSwitches(args, allowed, error);
    } catch (const std::invalid_argument& repeated) {
        *error = repeated.what();
        return std::nullopt;
    }
}

std::optional<Options> ParseSwitches(const std::vector<std::string>& args, const std::string& allowed,
                                     std::string* error) {
    Options options;
    std::vector<std::string> seen;
    auto accepts = [&](const char* name) {
        if (allowed.find(std::string(" ") + name + " ") == std::string::npos)
            return false;
        std::string switchName = std::string("/") + name;
        if (std::find(seen.begin(), seen.end(), switchName) != seen.end())
            throw std::invalid_argument(switchName + " is given more than once");
        seen.push_back(switchName);
        return true;
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto takeValue = [&](std::optional<std::string>& target, const char* name) {
            if (i + 1 >= args.size()) {
                *error = std::string("/") + name + " needs an argument";
                return false;
            }
            target = args[++i];
            return true;
        };
        if (IsOption(arg, "s") && allowed.find(" s: ") != std::string::npos && accepts("s:")) {
            if (!takeValue(options.separator, "s"))
                return std::nullopt;
        } else if (IsOption(arg, "v") && accepts("v")) {
            if (!takeValue(options.value, "v"))
                return std::nullopt;
        } else if (IsOption(arg, "ve") && accepts("ve")) {
            options.value = std::string();
        } else if (IsOption(arg, "va") && accepts("va")) {
            options.allValues = true;
        } else if (IsOption(arg, "t") && accepts("t")) {
            if (!takeValue(options.type, "t"))
                return std::nullopt;
        } else if (IsOption(arg, "d") && accepts("d")) {
            if (!takeValue(options.data, "d"))
                return std::nullopt;
        } else if (IsOption(arg, "f") && accepts("f")) {
            options.force = true;
        } else if (IsOption(arg, "s") && accepts("s")) {
            options.recursive = true;
        } else if (options.key.empty() && !arg.empty() && arg[0] != '/' && arg[0] != '-') {
            options.key = arg;
        } else {
            *error = "unexpected argument " + arg;
            return std::nullopt;
        }
    }
    if (std::find(seen.begin(), seen.end(), "/v") != seen.end() &&
        std::find(seen.begin(), seen.end(), "/ve") != seen.end()) {
        *error = "/v and /ve cannot be combined";
        return std::nullopt;
    }
    if (options.value && options.allValues) {
        *error = "/va cannot be combined with /v or /ve";
        return std::nullopt;
    }
    if (options.key.empty()) {
        *error = "a KEY is needed";
        return std::nullopt;
    }
    return options;
}

std::string RegistryFile() {
    return Platform::RootPath("registry.db").string();
}

// The registry lives in the machine root; a root that does not exist, or one
// without a registry, is named as such instead of surfacing as a store that
// cannot be opened. `mustExist`: a command that only reads or deletes never
// makes a registry.
bool CheckRoot(bool mustExist) {
    const std::string root = Platform::MachineRoot().string();
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0) {
        // Kept in a variable at once, because building the message may call functions that change
        // errno.
        int error = errno;
        Fail(kExitFailed, "the machine root " + root + " " +
                              (error == ENOENT ? std::string("does not exist")
                                               : "cannot be reached: " + ErrnoText(error)) +
                              " (use --root DIR or set MORVIK_ROOT)");
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        Fail(kExitFailed,
             "the machine root " + root + " is not a folder (use --root DIR or set MORVIK_ROOT)");
        return false;
    }
    // RegAdd stops here: it needs the folder but may go on without a registry file.
    if (!mustExist)
        return true;
    if (::stat(RegistryFile().c_str(), &info) != 0) {
        int error = errno;
        if (error == ENOENT)
            Fail(kExitFailed, "no registry in " + root + " (run rulesctl init)");
        else
            Fail(kExitFailed, "cannot read " + RegistryFile() + ": " + ErrnoText(error));
        return false;
    }
    return true;
}

// A store error, with the file it concerns.
std::string StoreError(DWORD code) {
    return Describe(code) + " (registry " + RegistryFile() + ")";
}

// Commands that only read open the registry read-only: nothing is ever created.
bool StartReading() {
    // The mode is set before CheckRoot and before the callers' first RegOpenKey, so no registry
    // call of query or rules runs without it. RegAdd and RegDelete must not go through here, as
    // they write.
    Platform::SetRegistryReadOnly(true);
    return CheckRoot(true);
}

// An open key that closes itself.
class Key {
public:
    // Copying is ruled out below because two objects holding the same handle would both close it.
    // Use each object for one open only: a second call through Out() would overwrite the first
    // handle without closing it.
    Key() = default;
    ~Key() {
        if (key_ != nullptr)
            Platform::RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* Out() { return &key_; }
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

std::string ValueLabel(const std::string& name) {
    return name.empty() ? "(Default)" : Escape(name);
}

// `path` is shown escaped.
void PrintKey(HKEY key, const std::string& path, const std::optional<std::string>& only, bool recursive) {
    std::cout << path << "\n";
    std::vector<Platform::RegValueEntry> values;
    if (Platform::RegListValues(key, &values) == Platform::ERROR_SUCCESS)
        for (const Platform::RegValueEntry& value : values)
            if (!only || Common::EqualsNoCase(*only, value.name))
                std::cout << "    " << ValueLabel(value.name) << "    " << TypeText(value.type) << "    "
                          << DataText(value.type, value.data) << "\n";
    std::vector<std::string> subkeys;
    if (Platform::RegListSubkeys(key, &subkeys) != Platform::ERROR_SUCCESS)
        return;
    if (!recursive) {
        if (!subkeys.empty())
            std::cout << "\n";
        for (const std::string& name : subkeys)
            std::cout << path << "\\" << Escape(name) << "\n";
        return;
    }
    for (const std::string& name : subkeys) {
        Key child;
        // A subkey that cannot be opened is left out and the listing goes on with the next. The
        // Key object is made anew in each pass, so a branch is closed before its neighbour is
        // opened.
        if (Platform::RegOpenKey(key, name, Platform::KEY_READ, child.Out()) != Platform::ERROR_SUCCESS)
            continue;
        std::cout << "\n";
        PrintKey(child.Get(), path + "\\" + Escape(name), only, true);
    }
}

int RegQuery(const std::vector<std::string>& args) {
    std::string error;
    auto options = ParseOptions(args, " v ve s ", &error);
    if (!options)
        return Fail(kExitUsage, "reg query: " + error);
    auto path = ParseKey(options->key, &error);
    if (!path)
        return Fail(kExitUsage, "reg query: " + error);
    if (!StartReading())
        return kExitFailed;
    Key key;
    DWORD code = Platform::RegOpenKey(path->root, path->subkey, Platform::KEY_READ, key.Out());
    if (code == Platform::ERROR_FILE_NOT_FOUND)
        return Fail(kExitFailed, "reg query: the key " + path->Full() + " does not exist");
    if (code != Platform::ERROR_SUCCESS)
        return Fail(kExitFailed, "reg query: cannot open " + path->Full() + ": " + StoreError(code));
    if (options->value && !options->recursive) {
        std::vector<Platform::RegValueEntry> values;
        code = Platform::RegListValues(key.Get(), &values);
        if (code != Platform::ERROR_SUCCESS)
            return Fail(kExitFailed, "reg query: cannot read " + path->Full() + ": " + StoreError(code));
        auto found = std::find_if(values.begin(), values.end(), [&](const Platform::RegValueEntry& value) {
            return Common::EqualsNoCase(value.name, *options->value);
        });
        // A key without a default value shows it as not set.
        if (found == values.end() && options->value->empty()) {
            std::cout << Escape(path->Full()) << "\n    (Default)    REG_SZ    (value not set)\n";
            return kExitOk;
        }
        if (found == values.end())
            return Fail(kExitFailed, "reg query: the value " + ValueLabel(*options->value) +
                                         " does not exist in " + path->Full());
        std::cout << Escape(path->Full()) << "\n    " << ValueLabel(found->name) << "    "
                  << TypeText(found->type) << "    " << DataText(found->type, found->data) << "\n";
        return kExitOk;
    }
    PrintKey(key.Get(), Escape(path->Full()), options->value, options->recursive);
    return kExitOk;
}

int RegAdd(const std::vector<std::string>& args) {
    std::string error;
    auto options = ParseOptions(args, " v ve t d f s: ", &error);
    if (!options)
        return Fail(kExitUsage, "reg add: " + error);
    auto path = ParseKey(options->key, &error);
    if (!path)
        return Fail(kExitUsage, "reg add: " + error);
    if (!options->value && (options->type || options->data))
        return Fail(kExitUsage, "reg add: /t and /d need a value: /v NAME, or /ve for the default value");
    DWORD type = Platform::REG_SZ;
    if (options->type) {
        auto parsed = ParseType(*options->type);
        if (!parsed)
            return Fail(kExitUsage, "reg add: unknown type " + *options->type + " (see rulesctl help reg)");
        type = *parsed;
    }
    if (options->separator && options->separator->size() != 1)
        return Fail(kExitUsage, "reg add: /s wants one character, not " + *options->separator);
    if (options->separator && type != Platform::REG_MULTI_SZ)
        return Fail(kExitUsage, "reg add: /s is the separator of REG_MULTI_SZ data only");
    auto bytes = EncodeData(type, options->data.value_or(""), options->separator.value_or("\\0"));
    if (!bytes)
        return Fail(kExitUsage,
                    "reg add: the data " + options->data.value_or("") + " is not a valid " + TypeText(type));
    if (!CheckRoot(false))
        return kExitFailed;
    Key key;
    DWORD code = Platform::RegCreateKey(path->root, path->subkey, Platform::KEY_ALL_ACCESS, key.Out());
    if (code != Platform::ERROR_SUCCESS)
        return Fail(kExitFailed, "reg add: cannot create " + path->Full() + ": " + StoreError(code));
    if (!options->value)
        return kExitOk;
    if (!options->force && Platform::RegQueryValue(key.Get(), *options->value, nullptr, nullptr, nullptr) ==
                               Platform::ERROR_SUCCESS)
        return Fail(kExitFailed, "reg add: the value " + ValueLabel(*options->value) + " exists in " +
                                     path->Full() + "; add /f to replace it");
    code = Platform::RegSetValue(key.Get(), *options->value, type,
                                 reinterpret_cast<const Platform::BYTE*>(bytes->data()),
                                 static_cast<DWORD>(bytes->size()));
    if (code != Platform::ERROR_SUCCESS)
        return Fail(kExitFailed,
                    "reg add: cannot write " + ValueLabel(*options->value) + ": " + StoreError(code));
    return kExitOk;
}

int RegDelete(const std::vector<std::string>& args) {
    std::string error;
    auto options = ParseOptions(args, " v ve va f ", &error);
    if (!options)
        return Fail(kExitUsage, "reg delete: " + error);
    auto path = ParseKey(options->key, &error);
    if (!path)
        return Fail(kExitUsage, "reg delete: " + error);
    if (!options->force)
        return Fail(kExitUsage, "reg delete: add /f to confirm the deletion");
    bool wholeKey = !options->value && !options->allValues;
    if (wholeKey && path->subkey.empty())
        return Fail(kExitFailed, "reg delete: the root key " + path->rootName + " cannot be deleted");
    if (!CheckRoot(true))
        return kExitFailed;
    if (wholeKey) {
        std::size_t slash = path->subkey.rfind('\\');
        std::string parentPath = slash == std::string::npos ? std::string() : path->subkey.substr(0, slash);
        std::string leaf = slash == std::string::npos ? path->subkey : path->subkey.substr(slash + 1);
        Key parent;
        DWORD code = Platform::RegOpenKey(path->root, parentPath, Platform::KEY_ALL_ACCESS, parent.Out());
        if (code == Platform::ERROR_SUCCESS)
            code = Platform::RegDeleteTree(parent.Get(), leaf);
        if (code == Platform::ERROR_FILE_NOT_FOUND)
            return Fail(kExitFailed, "reg delete: the key " + path->Full() + " does not exist");
        if (code != Platform::ERROR_SUCCESS)
            return Fail(kExitFailed, "reg delete: cannot delete " + path->Full() + ": " + StoreError(code));
        return kExitOk;
    }
    Key key;
    DWORD code = Platform::RegOpenKey(path->root, path->subkey, Platform::KEY_ALL_ACCESS, key.Out());
    if (code == Platform::ERROR_FILE_NOT_FOUND)
        return Fail(kExitFailed, "reg delete: the key " + path->Full() + " does not exist");
    if (code != Platform::ERROR_SUCCESS)
        return Fail(kExitFailed, "reg delete: cannot open " + path->Full() + ": " + StoreError(code));
    std::vector<std::string> names;
    if (options->allValues) {
        code = Platform::RegListValueNames(key.Get(), &names);
        if (code != Platform::ERROR_SUCCESS)
            return Fail(kExitFailed,
                        "reg delete: cannot list the values of " + path->Full() + ": " + StoreError(code));
    } else {
        names.push_back(*options->value);
    }
    for (const std::string& name : names) {
        code = Platform::RegDeleteValue(key.Get(), name);
        if (code == Platform::ERROR_FILE_NOT_FOUND && !options->allValues)
            return Fail(kExitFailed,
                        "reg delete: the value " + ValueLabel(name) + " does not exist in " + path->Full());
        if (code != Platform::ERROR_SUCCESS && code != Platform::ERROR_FILE_NOT_FOUND)
            return Fail(kExitFailed,
                        "reg delete: cannot delete " + ValueLabel(name) + ": " + StoreError(code));
    }
    return kExitOk;
}

// A stored name or text, deciphered; what is not in ciphered form is shown as stored.
std::string Plain(const Cipher& cipher, const std::string& stored) {
    std::string plain;
    if (cipher.Decode(stored, &plain))
        return Escape(plain);
    return Escape(stored) + " (plain)";
}

// Prints one key's values, then its subkeys, each level four blanks deeper. RegRules starts at
// depth 1 because the key's own path stands unindented above.
void PrintRules(const Cipher& cipher, HKEY key, int depth) {
    std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
    std::vector<Platform::RegValueEntry> values;
    Platform::RegListValues(key, &values);
    std::vector<std::pair<std::string, std::string>> lines;
    for (const Platform::RegValueEntry& value : values) {
        // The default value holds the layout mark, which is never ciphered.
        std::string name = value.name.empty() ? "(Default)" : Plain(cipher, value.name);
        std::string data;
        if (value.type == Platform::REG_SZ || value.type == Platform::REG_EXPAND_SZ) {
            std::string text(value.data.c_str());
            data = value.name.empty() ? Escape(text) : Plain(cipher, text);
        } else {
            // Only string data goes through the cipher; other types are shown with their type name
            // and in the form reg query uses.
            data = TypeText(value.type) + " " + DataText(value.type, value.data);
        }
        lines.emplace_back(name, data);
    }
    // Sorted by the deciphered name, since the order of the ciphered names would look random to
    // the reader. This is why the lines are collected first and printed afterwards.
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
        return Common::CompareNoCase(a.first, b.first) < 0;
    });
    for (const auto& [name, data] : lines)
        std::cout << indent << name << " = " << data << "\n";

    std::vector<std::string> subkeys;
    Platform::RegListSubkeys(key, &subkeys);
    // Both forms are needed: the plain one for sorting and display, the stored one to open the
    // subkey, as the registry knows it only by that name.
    std::vector<std::pair<std::string, std::string>> children; // (plain, stored)
    for (const std::string& stored : subkeys)
        children.emplace_back(Plain(cipher, stored), stored);
    std::stable_sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
        return Common::CompareNoCase(a.first, b.first) < 0;
    });
    for (const auto& [plain, stored] : children) {
        // The name is printed before the key is opened, so a subkey that cannot be opened still
        // appears in the tree, with nothing below it.
        std::cout << indent << plain << "\\\n";
        Key child;
        if (Platform::RegOpenKey(key, stored, Platform::KEY_READ, child.Out()) == Platform::ERROR_SUCCESS)
            PrintRules(cipher, child.Get(), depth + 1);
    }
}

int RegRules(const std::vector<std::string>& args) {
    if (args.size() > 2)
        return Fail(kExitUsage, "reg rules: unexpected argument " + args[2]);
    std::string text = args.size() == 2 ? args[1] : std::string("HKLM\\Software\\Morvik\\Rules");
    std::string error;
    auto path = ParseKey(text, &error);
    if (!path)
        return Fail(kExitUsage, "reg rules: " + error);
    if (!StartReading())
        return kExitFailed;
    // The cipher library reads its key from secrets.ini (mode 0600): a file this
    // user cannot read is named with its cause rather than as a missing key.
    const std::string secrets = Platform::RootPath("secrets.ini").string();
    if (int fd = ::open(secrets.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::close(fd);
    } else {
        int error = errno;
        return Fail(kExitFailed, "reg rules: cannot read the cipher key from " + secrets + ": " +
                                     ErrnoText(error) +
                                     (error == EACCES ? " (run as its owner, or as root)" : std::string()));
    }
    Cipher cipher;
    std::string reason;
    if (!cipher.Load(&reason))
        return Fail(kExitFailed, "reg rules: " + reason);
    std::string probe;
    if (!cipher.Encode("probe", &probe))
        return Fail(kExitFailed, "reg rules: no cipher key: " + secrets +
                                     " has no CipherKey in its [Secrets] section (run rulesctl init)");
    // A store the agent has not re-ciphered since its update (the earlier
    // layout mark on the machine's key) is read with the earlier cipher, which
    // differs from the current one on texts of more than 64 bytes.
    {
        Key machine;
        std::string mark;
        if (Platform::RegOpenKey(Platform::HKEY_LOCAL_MACHINE, Rules::SavedSettings::kRulesKeyPath,
                                 Platform::KEY_READ, machine.Out()) == Platform::ERROR_SUCCESS &&
            Platform::RegGetValue(machine.Get(), "", nullptr, &mark) == Platform::ERROR_SUCCESS &&
            mark == Rules::SavedSettings::kEarlierLayoutMark) {
            if (!cipher.UseVersion1())
                return Fail(kExitFailed,
                            "reg rules: the store was saved by the earlier settings cipher (layout " + mark +
                                "), which libsealkit.so lacks");
            std::cerr << "rulesctl: reg rules: the store was saved by the earlier settings cipher (layout "
                      << mark << "): shown with it; the agent re-ciphers it at its next start.\n";
        }
    }
    Key key;
    DWORD code = Platform::RegOpenKey(path->root, path->subkey, Platform::KEY_READ, key.Out());
    if (code == Platform::ERROR_FILE_NOT_FOUND)
        return Fail(kExitFailed, "reg rules: the key " + path->Full() + " does not exist");
    if (code != Platform::ERROR_SUCCESS)
        return Fail(kExitFailed, "reg rules: cannot open " + path->Full() + ": " + StoreError(code));
    std::cout << Escape(path->Full()) << "\n";
    PrintRules(cipher, key.Get(), 1);
    return kExitOk;
}

// The subcommands take reg's own switches (/v NAME, /ve, /t, /d, /s, /f, also
// written with "-"): CLI11 hands them over as they are, in their order, and
// ParseOptions reads them.
Action DefineReg(CLI::App& reg) {
    reg.require_subcommand(1);
    struct Subcommand {
        const char* name;
        int (*run)(const std::vector<std::string>&);
    };
    // Static because the returned action keeps pointers to these entries and runs after this
    // function has returned.
    static const Subcommand subcommands[] = {
        {"query", &RegQuery}, {"add", &RegAdd}, {"delete", &RegDelete}, {"rules", &RegRules}};
    std::vector<std::pair<CLI::App*, const Subcommand*>> chosen;
    for (const Subcommand& subcommand : subcommands) {
        CLI::App* sub = AddSubcommand(reg, subcommand.name, kHelp);
        sub->ignore_case();
        // Without this CLI11 would reject reg's own switches as unknown; with it they are kept and
        // can be fetched by remaining().
        sub->allow_extras();
        chosen.emplace_back(sub, &subcommand);
    }
    return [chosen] {
        for (const auto& [sub, subcommand] : chosen) {
            if (!sub->parsed())
                continue;
            std::vector<std::string> args = sub->remaining();
            // The name goes in front because the handlers expect it there: ParseSwitches starts
            // reading at index 1, and RegRules counts it among its arguments.
            args.insert(args.begin(), subcommand->name);
            return subcommand->run(args);
        }
        // require_subcommand already asks for a subcommand during parsing; this keeps the action's
        // result defined if none was marked as parsed.
        return Fail(kExitUsage, "reg: a subcommand is needed: query, add, delete or rules");
    };
}

// Built during static initialisation, before main, and not used by name anywhere here. kHelp is a
// plain pointer to a literal and so is set before any such object is constructed.
const Registrar registrar({"reg", "read and change the registry; show the saved settings deciphered", kHelp,
                           &DefineReg});

} // namespace

} // namespace Rulesctl
