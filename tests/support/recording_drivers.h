// Recording stand-ins for the file and network driver clients: every Load,
// Unload, Clear and AddEntry they get is written, in order across both, into
// one shared journal. Tests put them into a rules engine's driver pair to see
// what the engine and its appliers asked of the drivers.
#pragma once

#include "drivers/audit_sink.h"
#include "drivers/factory.h"
#include "drivers/file_system_driver.h"
#include "drivers/network_driver.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Rules {
class CRules;
}

namespace TestSupport {

// The lines a driver reports to the engine, kept in order.
class RecordingAuditSink : public Rules::Drivers::_IDriverAudit {
public:
    void OnDriverMessage(const char* event) override {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.emplace_back(event);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    // The lines so far, which are then forgotten.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> taken;
        taken.swap(lines_);
        return taken;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

class DriverJournal {
public:
    enum class Driver { File, Network };
    enum class Operation { Load, Unload, Clear, AddEntry };

    struct Call {
        Driver driver = Driver::File;
        Operation operation = Operation::Load;
        std::int32_t type = 0;  // AddEntry only
        std::string list;       // AddEntry only
        std::string exclusions; // AddEntry of the file driver only

        // "file Load", "network Clear", "file AddEntry 4 [F:\*] [0]",
        // "network AddEntry 2 [1.2.3.4|10.*]".
        std::string Text() const;
    };

    void Record(Call call);
    std::vector<Call> Calls() const;
    // Every call as its text, in order.
    std::vector<std::string> Lines() const;
    // Only the AddEntry calls, as their texts.
    std::vector<std::string> Entries() const;
    void Reset();

private:
    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

class RecordingFileDriver : public Rules::Drivers::CFileSystemDriver {
public:
    RecordingFileDriver(Common::CLogFile& log, Rules::Drivers::_IDriverAudit& sink,
                        std::shared_ptr<DriverJournal> journal);

    void Load() override;
    void Unload() override;
    // Turns removable-media protection off, as the real clients do.
    void Clear() override;
    // Type 4 turns removable-media protection on, as in the real clients.
    void AddEntry(std::int32_t type, const Common::CAnsiString& patterns,
                  const Common::CAnsiString& exclusions) override;

private:
    std::shared_ptr<DriverJournal> journal_;
};

class RecordingNetworkDriver : public Rules::Drivers::CNetworkDriver {
public:
    RecordingNetworkDriver(Common::CLogFile& log, Rules::Drivers::_IDriverAudit& sink,
                           std::shared_ptr<DriverJournal> journal);

    void Load() override;
    void Unload() override;
    void Clear() override;
    // Type 4 closes the web, type 5 and Clear open it again.
    void AddEntry(std::int32_t type, const Common::CAnsiString& list) override;
    bool IsInternetClosed() override { return internetClosed_.load(); }

private:
    std::shared_ptr<DriverJournal> journal_;
    std::atomic<bool> internetClosed_{false};
};

// A pair of recording drivers writing into one journal; either may be left out.
struct RecordingDrivers {
    std::shared_ptr<DriverJournal> journal = std::make_shared<DriverJournal>();
    RecordingFileDriver* file = nullptr;       // owned by the pair it was put into
    RecordingNetworkDriver* network = nullptr; // owned by the pair it was put into
};

// Makes the recording drivers and returns them as a pair (for driver-level tests).
Rules::Drivers::DriverPair MakeRecordingPair(Common::CLogFile& log, Rules::Drivers::_IDriverAudit& sink,
                                             RecordingDrivers& drivers, bool withFile = true,
                                             bool withNetwork = true);

// Replaces the engine's driver pair with recording drivers that log to the
// engine's log and report to the engine.
RecordingDrivers InstallRecordingDrivers(Rules::CRules& engine, bool withFile = true,
                                         bool withNetwork = true);

} // namespace TestSupport
