/*
 * Provides file and network drivers that note each call they get in a journal instead of passing
 * it on. Both drivers of a pair share one journal, so a test sees the order of calls across the
 * two. InstallRecordingDrivers builds the pair and hands it to the engine; the test then reads the
 * journal as calls or as lines of text. A mutex guards the list of calls.
 */
#include "support/recording_drivers.h"

#include "engine/rules.h"
#include "policies/categories.h"

#include <utility>

namespace TestSupport {

// A file entry shows its exclusions even when they are empty, as in "file AddEntry 1 [*.txt] []";
// a network entry has the one bracket only.
std::string DriverJournal::Call::Text() const {
    std::string text = driver == Driver::File ? "file " : "network ";
    switch (operation) {
    case Operation::Load:
        return text + "Load";
    case Operation::Unload:
        return text + "Unload";
    case Operation::Clear:
        return text + "Clear";
    case Operation::AddEntry:
        text += "AddEntry " + std::to_string(type) + " [" + list + "]";
        if (driver == Driver::File)
            text += " [" + exclusions + "]";
        return text;
    }
    return text;
}

// The call is taken by value and moved in, so the lock is held just for the append.
void DriverJournal::Record(Call call) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(std::move(call));
}

// Hands out a copy, so the caller can go through it while the drivers record more.
std::vector<DriverJournal::Call> DriverJournal::Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

std::vector<std::string> DriverJournal::Lines() const {
    // Works on the copy from Calls(), so the lock is free while the texts are built.
    std::vector<std::string> lines;
    for (const Call& call : Calls())
        lines.push_back(call.Text());
    return lines;
}

// Leaves out Load, Unload and Clear, for tests that compare only what was added.
std::vector<std::string> DriverJournal::Entries() const {
    std::vector<std::string> lines;
    for (const Call& call : Calls())
        if (call.operation == Operation::AddEntry)
            lines.push_back(call.Text());
    return lines;
}

void DriverJournal::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
}

namespace {

using Driver = DriverJournal::Driver;
using Operation = DriverJournal::Operation;

// The type and the texts keep their defaults, as these operations have none.
DriverJournal::Call Plain(Driver driver, Operation operation) {
    DriverJournal::Call call;
    call.driver = driver;
    call.operation = operation;
    return call;
}

} // namespace

RecordingFileDriver::RecordingFileDriver(Common::CLogFile& log, Rules::Drivers::_IDriverAudit& sink,
                                         std::shared_ptr<DriverJournal> journal)
    : CFileSystemDriver(log, sink), journal_(std::move(journal)) {}

void RecordingFileDriver::Load() {
    journal_->Record(Plain(Driver::File, Operation::Load));
}

void RecordingFileDriver::Unload() {
    journal_->Record(Plain(Driver::File, Operation::Unload));
}

void RecordingFileDriver::Clear() {
    ClearFlags();
    journal_->Record(Plain(Driver::File, Operation::Clear));
}

void RecordingFileDriver::AddEntry(std::int32_t type, const Common::CAnsiString& patterns,
                                   const Common::CAnsiString& exclusions) {
    // This type also changes the driver's own state, besides being recorded like the others.
    if (type == Rules::kFileTypeRemovable)
        SetRemovableProtection();
    // The values follow the order of the fields in Call: driver, operation, type, list,
    // exclusions.
    journal_->Record({Driver::File, Operation::AddEntry, type, patterns.str(), exclusions.str()});
}

RecordingNetworkDriver::RecordingNetworkDriver(Common::CLogFile& log, Rules::Drivers::_IDriverAudit& sink,
                                               std::shared_ptr<DriverJournal> journal)
    : CNetworkDriver(log, sink), journal_(std::move(journal)) {}

void RecordingNetworkDriver::Load() {
    journal_->Record(Plain(Driver::Network, Operation::Load));
}

void RecordingNetworkDriver::Unload() {
    journal_->Record(Plain(Driver::Network, Operation::Unload));
}

void RecordingNetworkDriver::Clear() {
    internetClosed_.store(false);
    journal_->Record(Plain(Driver::Network, Operation::Clear));
}

void RecordingNetworkDriver::AddEntry(std::int32_t type, const Common::CAnsiString& list) {
    // Web on means closed here. The last of the two types wins: on, then off, leaves the flag
    // false; other types do not touch it, and Clear resets it.
    if (type == Rules::kNetTypeWebOn)
        internetClosed_.store(true);
    else if (type == Rules::kNetTypeWebOff)
        internetClosed_.store(false);
    journal_->Record({Driver::Network, Operation::AddEntry, type, list.str(), std::string()});
}

// The pair owns the drivers, while the pointers in drivers only observe them and are valid as long
// as the pair's owner keeps them. A driver not asked for stays null in the pair.
Rules::Drivers::DriverPair MakeRecordingPair(Common::CLogFile& log, Rules::Drivers::_IDriverAudit& sink,
                                             RecordingDrivers& drivers, bool withFile, bool withNetwork) {
    Rules::Drivers::DriverPair pair;
    if (withFile) {
        auto file = std::make_unique<RecordingFileDriver>(log, sink, drivers.journal);
        // Taken before the move, which leaves file empty.
        drivers.file = file.get();
        pair.file = std::move(file);
    }
    if (withNetwork) {
        auto network = std::make_unique<RecordingNetworkDriver>(log, sink, drivers.journal);
        drivers.network = network.get();
        pair.network = std::move(network);
    }
    return pair;
}

RecordingDrivers InstallRecordingDrivers(Rules::CRules& engine, bool withFile, bool withNetwork) {
    RecordingDrivers drivers;
    // The engine is also the audit sink of both drivers, so it must outlive them.
    engine.SetDrivers(MakeRecordingPair(engine.Log(), engine, drivers, withFile, withNetwork));
    return drivers;
}

} // namespace TestSupport
