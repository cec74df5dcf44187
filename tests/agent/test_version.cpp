#include "agent/version.h"
#include "common/exception.h"
#include "platform/base/errors.h"
#include "platform/loader/version_resource.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace Rules;
using Common::CAnsiString;

namespace {

struct CompareCase {
    const char* a;
    const char* b;
    int expected;
};

TEST(CompareVersions, ComparesNumbersPairByPair) {
    // Text between the numbers does not count, so "build 2 rev 7" equals "2.7". When one side runs
    // out of numbers first it is the smaller, even against a zero: "1.0" is below "1.0.0" and ""
    // is below "0". A number too large for an int stops at 2147483647.
    const CompareCase cases[] = {
        {"1.0", "1.0.0", -1},
        {"2", "10", -1},
        {"1.10", "1.9", 1},
        {"", "", 0},
        {"", "0", -1},
        {"build 2 rev 7", "2.7", 0},
        {"4.1.0.3", "4.1", 1},
        {"0.0.0", "0.0.1", -1},
        {"no digits", "", 0},
        {"v1-2", "1.2", 0},
        {"99999999999", "2147483647", 0},
        {"7.2", "7.2\n", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareVersions(c.a, c.b), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
        // Swapping the sides must turn the sign around, and equal stays equal.
        EXPECT_EQ(CompareVersions(c.b, c.a), -c.expected) << '"' << c.b << "\" vs \"" << c.a << '"';
    }
}

// This program is built with a version block (tests/CMakeLists.txt).
TEST(VersionData, ReadsTheBlockOfABuiltProgram) {
    CVersionData data;
    ASSERT_EQ(LoadVersionData(Platform::ExecutablePath().c_str(), data), 0u);
    // Stored as 16-bit strings: readable, not just their first character.
    EXPECT_EQ(GetVersionString(data, "FileVersion").str(), "7.2.0.15");
    EXPECT_EQ(GetVersionString(data, "OriginalFilename").str(), "test_agent");
    // "|" and line breaks come back as single spaces.
    EXPECT_EQ(GetVersionString(data, "FileDescription").str(), "Rules version block test");
    // Names are looked up without regard to case, and a name the block lacks gives an empty string
    // instead of an error.
    EXPECT_EQ(GetVersionString(data, "fileversion").str(), "7.2.0.15");
    EXPECT_TRUE(GetVersionString(data, "ProductName").IsEmpty());
    // The banner joins the description, the original file name and the version with single spaces.
    EXPECT_EQ(ProgramBanner().str(), "Rules version block test test_agent 7.2.0.15");

    // A later load reuses the buffer that is large enough.
    const Platform::BYTE* buffer = data.buffer.get();
    ASSERT_EQ(LoadVersionData(Platform::ExecutablePath().c_str(), data), 0u);
    EXPECT_EQ(data.buffer.get(), buffer);
}

// A minimal ELF64 file with a section-name table and, when given, the version section.
std::string MakeElf(const std::vector<unsigned char>* block) {
    // The length 11 is given because the literal starts with a zero byte, at which a plain
    // conversion would stop. It places ".shstrtab" at offset 1 and the version section's name at
    // offset 11, the two sh_name values used below.
    const std::string names = std::string("\0.shstrtab\0", 11) + Platform::kVersionSectionName + '\0';
    std::string body = names;
    // Taken before the block is appended, so it is the place in the file where the block will
    // start.
    std::size_t blockOffset = sizeof(Elf64_Ehdr) + body.size();
    if (block != nullptr)
        body.append(reinterpret_cast<const char*>(block->data()), block->size());
    // The section header table follows the body and has to start at a multiple of 8.
    while ((sizeof(Elf64_Ehdr) + body.size()) % 8 != 0)
        body += '\0';

    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shoff = sizeof(Elf64_Ehdr) + body.size();
    // Section 0 is the empty entry that ELF reserves, 1 the name table and 2 the version section,
    // which is left out without a block.
    header.e_shnum = block != nullptr ? 3 : 2;
    header.e_shstrndx = 1;

    // The vector zeroes its elements, which is what section 0 and the unset fields need.
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    sections[1].sh_name = 1;
    sections[1].sh_type = SHT_STRTAB;
    sections[1].sh_offset = sizeof(Elf64_Ehdr);
    sections[1].sh_size = names.size();
    if (block != nullptr) {
        sections[2].sh_name = 11;
        sections[2].sh_type = SHT_PROGBITS;
        sections[2].sh_offset = blockOffset;
        sections[2].sh_size = block->size();
    }
    // Header, body and section table must be joined in this order, as e_shoff and the section
    // offsets were worked out for it.
    std::string file(reinterpret_cast<const char*>(&header), sizeof(header));
    file += body;
    file.append(reinterpret_cast<const char*>(sections.data()), sections.size() * sizeof(Elf64_Shdr));
    return file;
}

// The value holds raw bytes, terminators included. In these tests type 1 goes with 16-bit strings
// and type 0 with 8-bit strings and the translation table.
struct BlockEntry {
    std::string key;
    std::uint16_t type;
    std::string value;
};

void Put16(std::vector<unsigned char>& out, std::size_t v) {
    out.push_back(static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}

// Low half first, so the four bytes come out in little-endian order.
void Put32(std::vector<unsigned char>& out, std::size_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// Counts from the start of the block, so keys and values are aligned relative to the block and not
// to the file.
void Pad(std::vector<unsigned char>& out) {
    while (out.size() % 4 != 0)
        out.push_back(0);
}

// Writes a 12-byte head, then for each entry 8 bytes of lengths and type, the key and the value,
// both padded to 4. The total size at offset 8 is known only at the end, so a zero holds its place
// until then. A lone translation entry gives 12 + 8 + 24 + 4 = 48.
std::vector<unsigned char> MakeBlock(const std::vector<BlockEntry>& entries) {
    std::vector<unsigned char> out = {'M', 'V', 'V', 'B'};
    Put16(out, 1);
    Put16(out, entries.size());
    Put32(out, 0);
    for (const auto& e : entries) {
        Put16(out, e.key.size());
        Put16(out, e.type);
        Put32(out, e.value.size());
        out.insert(out.end(), e.key.begin(), e.key.end());
        Pad(out);
        out.insert(out.end(), e.value.begin(), e.value.end());
        Pad(out);
    }
    std::vector<unsigned char> size;
    Put32(size, out.size());
    std::copy(size.begin(), size.end(), out.begin() + 8);
    return out;
}

// Read as two little-endian 16-bit numbers, these bytes give 0409 and 04b0, the digits in the
// string keys below.
const std::string kTranslation("\x09\x04\xB0\x04", 4);

class VersionFiles : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& content) {
        root.WriteFile(name, content);
        return (root / name).string();
    }
    TestSupport::TempRoot root;
};

TEST_F(VersionFiles, FilesWithoutABlockReturnTheErrorWithoutRaising) {
    auto valid = MakeBlock({{"\\VarFileInfo\\Translation", 0, kTranslation}});
    auto damaged = valid;
    // The block is 48 bytes long, so changing the lowest size byte makes it claim 255.
    damaged[8] = 0xFF; // declared size beyond the section
    struct Case {
        std::string name;
        std::string content;
        DWORD expected;
    };
    const Case cases[] = {
        {"text.exe", "just some text", Platform::ERROR_BAD_EXE_FORMAT},
        {"nosection.exe", MakeElf(nullptr), Platform::ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"damaged.exe", MakeElf(&damaged), Platform::ERROR_INVALID_DATA},
        {"cut.exe", MakeElf(&valid).substr(0, 200), Platform::ERROR_BAD_EXE_FORMAT},
    };
    // A fresh CVersionData for each case keeps one result out of the next. After a refused load a
    // look-up must still work and find nothing.
    for (const auto& c : cases) {
        CVersionData data;
        EXPECT_EQ(LoadVersionData(Write(c.name, c.content).c_str(), data), c.expected) << c.name;
        EXPECT_TRUE(GetVersionString(data, "FileVersion").IsEmpty()) << c.name;
    }
    CVersionData data;
    EXPECT_EQ(LoadVersionData((root / "missing.exe").c_str(), data), Platform::ERROR_FILE_NOT_FOUND);
}

// Unlike the unreadable files above, a well-formed block without the translation entry raises,
// although it does hold a version string.
TEST_F(VersionFiles, MissingTranslationTableRaisesInvalidData) {
    auto block = MakeBlock({{"\\StringFileInfo\\040904b0\\FileVersion", 0, std::string("1.0\0", 4)}});
    CVersionData data;
    try {
        LoadVersionData(Write("notable.exe", MakeElf(&block)).c_str(), data);
        FAIL() << "no exception";
    } catch (const Common::CSystemException& e) {
        EXPECT_EQ(e.Code(), Platform::ERROR_INVALID_DATA);
        EXPECT_EQ(e.Context().str(), "File version: %s: Getting version data..\n");
    }
}

TEST_F(VersionFiles, EightBitAndShortValuesAreTakenAsTheyAre) {
    // Type 0 values are read byte by byte, type 1 values as 16-bit units. The last value is a
    // terminator alone and reads as empty.
    auto block = MakeBlock({
        {"\\VarFileInfo\\Translation", 0, kTranslation},
        {"\\StringFileInfo\\040904b0\\FileVersion", 0, std::string("3.1 beta\0", 9)},
        {"\\StringFileInfo\\040904b0\\OriginalFilename", 1, std::string("7\0\0\0", 4)},
        {"\\StringFileInfo\\040904b0\\FileDescription", 1, std::string("A\0|\0B\0\0\0", 8)},
        {"\\StringFileInfo\\040904b0\\Comments", 1, std::string("\0\0", 2)},
    });
    CVersionData data;
    ASSERT_EQ(LoadVersionData(Write("eight.exe", MakeElf(&block)).c_str(), data), 0u);
    EXPECT_EQ(GetVersionString(data, "FileVersion").str(), "3.1 beta");
    EXPECT_EQ(GetVersionString(data, "OriginalFilename").str(), "7");
    EXPECT_EQ(GetVersionString(data, "FileDescription").str(), "A B");
    EXPECT_TRUE(GetVersionString(data, "Comments").IsEmpty());
}

// Every cut and every damaged byte of a good file gives an answer, never a crash
// or a read outside the file.
TEST_F(VersionFiles, DamagedFilesAreRefusedCleanly) {
    // The zero byte before the 2 is written \000 because an octal escape takes up to three digits;
    // "\02" would be one character.
    auto block = MakeBlock({
        {"\\VarFileInfo\\Translation", 0, kTranslation},
        {"\\StringFileInfo\\040904b0\\FileVersion", 1, std::string("1\0.\0002\0\0\0", 8)},
    });
    const std::string good = MakeElf(&block);
    const std::string path = (root / "damaged.exe").string();
    // Both an error code and a CStructException count as an answer. Another exception type would
    // escape and fail the test.
    auto load = [&](const std::string& content) {
        root.WriteFile("damaged.exe", content);
        CVersionData data;
        try {
            if (LoadVersionData(path.c_str(), data) == 0)
                GetVersionString(data, "FileVersion");
        } catch (const Common::CStructException&) {
        }
    };
    for (std::size_t length = 0; length < good.size(); ++length)
        load(good.substr(0, length));
    for (std::size_t i = 0; i < good.size(); ++i) {
        std::string damaged = good;
        // XOR with 0xFF flips all eight bits, so the byte differs from the good one whatever its
        // value.
        damaged[i] = static_cast<char>(damaged[i] ^ 0xFF);
        load(damaged);
    }
    // Loading the intact file shows that the loops above started from one that is really accepted.
    CVersionData data;
    root.WriteFile("damaged.exe", good);
    ASSERT_EQ(LoadVersionData(path.c_str(), data), 0u);
    EXPECT_EQ(GetVersionString(data, "FileVersion").str(), "1.2");
}

} // namespace
