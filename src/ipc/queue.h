// The file queue: a message for a product whose pipe is down is appended to that
// product's queue file, "<product code>.xad" in the executable's folder, which the
// product's module empties from time to time. Every reader and writer of a queue
// file, in any module, holds the named mutex "<file name>_MUTEX" for its whole
// work on the file.
//
// The file is the UTF-8 byte-order mark, the declaration and a line feed, then
// one top element named after the product code whose children are the queued
// Message elements, oldest first, each ending with TimeStamp (UTC, 100-ns units
// since 1601) and Product. It is replaced in one step (temporary file, then
// rename), so a writer that dies leaves the old file or the new one.
//
// A product that stays down must not fill the disk: past machine.ini [Queue]
// MaxBytes (default kDefaultQueueBytes) the oldest messages are dropped, with a
// log line, and the newest is always kept.
#pragma once

#include "common/log.h"
#include "ipc/envelope.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Rules {

// Some thousand small messages. Every message rewrites and syncs the whole
// file, so the bound is also what one message costs once it is reached.
inline constexpr std::size_t kDefaultQueueBytes = 256 * 1024;
// A queue file longer than this is not read (as if it were not XML).
inline constexpr std::size_t kMaxQueueFileBytes = 64 * 1024 * 1024;

// The bound of every queue file: machine.ini [Queue] MaxBytes when it is a
// positive number (at most kMaxQueueFileBytes), else kDefaultQueueBytes.
std::size_t QueueBound();

// The queue file of the product: its Windows path, and the name of its mutex.
// Empty when the product has no code.
CAnsiString QueueFilePath(std::uint32_t product);
CAnsiString QueueMutexName(std::uint32_t product);

// Appends a copy of the message, stamped with the time and the product, to the
// product's queue file. A file that cannot be read or is not a queue of the
// product is replaced. Failures are not reported; the log (optional) hears of
// messages dropped to keep the bound.
void QueueMessage(std::uint32_t product, const XmlElement& message, Common::CLogFile* log = nullptr);

// Called for each queued message, in file order, with the product read from the
// message (kind 0) and the client number -1.
using QueueDispatch =
    std::function<void(const XmlElement& message, const PeerRef& peer, std::int32_t client)>;

// Hands every message of the product's queue file to the function, in file
// order, under the file's mutex, and leaves the file as it is. The number of
// messages, or -1 when there is no file or it is not a queue of the product.
long PeekQueue(std::uint32_t product, const QueueDispatch& visit);

// Dispatches every message of the product's queue file, then deletes the file.
// A missing file, or one that is not a queue of the product, is left alone.
// Messages queued for the product by the dispatch itself stay in the file.
// Every function here waits at most 5 s for the file's mutex; one not taken in
// that time leaves the file for the next call (and the log, when given, says so).
void DrainQueue(std::uint32_t product, const QueueDispatch& dispatch, Common::CLogFile* log = nullptr);

} // namespace Rules
