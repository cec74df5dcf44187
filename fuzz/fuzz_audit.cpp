// The audit writer on arbitrary driver report text (lines "code|field|...",
// any bytes), with the engine's entry stores as its look-ups, as the engine
// hands a driver's report over. The category it returns must be one of the
// table's, and whatever the text holds, each audit file may only grow by whole
// record lines "user|scope|MM/dd/yyyy HH:mm:ss|detail" with a scope the writer
// knows, so that the report built from the files can be read line by line.
#include "agent/layout.h"
#include "audit/audit_writer.h"
#include "engine/rules.h"
#include "ipc/xml_records.h"
#include "platform/base/time.h"
#include "platform/machine/os_version.h"
#include "policies/categories.h"
#include "policies/entry.h"
#include "support.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using FuzzSupport::Check;

fs::path auditFolder;
Rules::CRules* engine = nullptr;
Rules::CAuditWriter* writer = nullptr;
std::array<std::uintmax_t, 10> sizes{};
Platform::ClockTime now = std::chrono::system_clock::from_time_t(1700000000);
std::size_t inputs = 0;

std::uintmax_t SizeOf(int i) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(auditFolder / ("Audit" + std::to_string(i) + ".arl"), ec);
    return ec ? 0 : size;
}

// The bytes the file gained since the last look.
std::string Appended(int i) {
    std::string text = FuzzSupport::ReadFile(auditFolder / ("Audit" + std::to_string(i) + ".arl"));
    return text.size() > sizes[i] ? text.substr(sizes[i]) : std::string();
}

void CheckRecords(const std::string& added) {
    std::size_t start = 0;
    while (start < added.size()) {
        std::size_t end = added.find('\n', start);
        Check(end != std::string::npos, "an audit file ends in the middle of a record", added);
        std::string line = added.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        Check(line.find('\r') == std::string::npos, "a record holds a CR", line);
        std::size_t a = line.find('|'), b = line.find('|', a + 1), c = line.find('|', b + 1);
        Check(c != std::string::npos && line.find('|', c + 1) == std::string::npos,
              "a record without its four fields", line);
        std::string scope = line.substr(a + 1, b - a - 1);
        Check(scope == "0" || scope == "1" || scope == "2" || scope == "3", "a record of no known scope",
              line);
        Check(c - b - 1 == 19, "a record without its date and time", line);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const fs::path& root = FuzzSupport::MakeRoot("[System]\nFamily=NT\nComputerName=WS-FUZZ\n");
    Platform::ReloadMachineFacts();
    Rules::ReloadInstallationLayout();
    Rules::InitAgentFolder();
    Rules::InitBaseFolder();
    Rules::DeriveFolders();
    Platform::SetClockForTesting([] { return now; });
    engine = new Rules::CRules();
    Common::CXMLUserInfo user;
    user.name = "ALICE";
    user.sid = "S-1-5-21-1-2-3-1001";
    engine->SetCurrentUser(user);
    struct Line {
        const char* section;
        const char* target;
        const char* value;
    };
    for (const Line& line :
         {Line{"FILEOPENING", "*", "C:\\DATA\\*.DOC"}, Line{"FILEOPENING", "ALICE", "*.EXE"},
          Line{"BLOCKEDPORTS", "*", "135"}, Line{"BLOCKEDIPS", "ALICE", "*.EXAMPLE"},
          Line{"INTERNET", "*", "0108-17"}, Line{"SETUP", "*", "*SETUP*.EXE"}})
        engine->Stores().Insert(
            Rules::MakeEntry(1, line.section, line.target, line.value,
                             std::string(line.target) == "*" ? Rules::kScopeMachine : Rules::kScopeUser));
    writer = new Rules::CAuditWriter(*engine, engine->Log(), engine->Lock());
    writer->OpenAuditFiles();
    auditFolder = root / "drives/c/Program Files/Morvik/Audit";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A second per input, so that the same event twice still gives a record.
    now += std::chrono::seconds(1);
    // The files start again now and then, so that a long run does not fill the disk.
    if (++inputs % 1000 == 0) {
        writer->CloseAuditFiles();
        for (int i = 0; i < 10; ++i)
            fs::remove(auditFolder / ("Audit" + std::to_string(i) + ".arl"));
        writer->OpenAuditFiles();
    }
    for (int i = 0; i < 10; ++i)
        sizes[i] = SizeOf(i);
    std::int32_t category =
        writer->RecordAuditEvents(std::string_view(reinterpret_cast<const char*>(data), size));
    Check(category >= 0 && category <= Rules::kCategoryNone, "a category outside the table");
    for (int i = 0; i < 10; ++i)
        CheckRecords(Appended(i));
    return 0;
}
