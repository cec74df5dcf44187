#include "ipc/queue.h"

#include "agent/layout.h"
#include "agent/products.h"
#include "common/datetime.h"
#include "common/sync.h"
#include "platform/base/atomic_file.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/machine/paths.h"
#include "platform/machine/profile.h"

#include <fstream>
#include <optional>
#include <string>

namespace Rules {

namespace {

using Common::CAnsiString;

// The longest wait for a queue file's mutex: a holder that keeps it longer costs
// this pass (logged), never the thread.
constexpr DWORD kQueueMutexWaitMs = 5000;

// The named mutex of a queue file, held for a scope. Re-entrant for its thread.
class QueueLock {
public:
    explicit QueueLock(const CAnsiString& name, Common::CLogFile* log = nullptr) {
        const DWORD created = mutex_.Create(name.c_str(), false);
        if (created != Platform::ERROR_SUCCESS && created != Platform::ERROR_ALREADY_EXISTS) {
            if (log != nullptr)
                log->Printf("WARNING: The mutex %s cannot be opened (%lu): the queue file is left alone.",
                            name.c_str(), static_cast<unsigned long>(created));
            return;
        }
        const DWORD wait = kQueueMutexWaitMs;
        const DWORD waited = mutex_.Lock(&wait);
        held_ = waited == 0 || waited == 0x80; // 0x80: its last owner died holding it
        if (!held_ && log != nullptr)
            log->Printf(
                "WARNING: The mutex %s was not taken in %lu ms: the queue file waits for the next pass.",
                name.c_str(), static_cast<unsigned long>(wait));
    }
    ~QueueLock() {
        if (held_)
            mutex_.Unlock();
    }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;
    bool Held() const { return held_; }

private:
    Common::CMutexSynchronizer mutex_;
    bool held_ = false;
};

// The whole file at the host path; none when it cannot be read or is too long.
std::optional<std::string> ReadQueueFile(const std::filesystem::path& host) {
    std::ifstream in(host, std::ios::binary);
    if (!in)
        return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxQueueFileBytes)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), size))
        return std::nullopt;
    return bytes;
}

// The queue's top element in a parsed file: the document's top element when it
// is named after the code, else the first element of that name among its
// children or among the document's top-level nodes.
XmlElement QueueTop(const XmlElement& document, const CAnsiString& code) {
    const XmlElement top = document.DocumentTop();
    if (top && Common::EqualsNoCase(top.Name(), code))
        return top;
    if (XmlElement inner = top.Child(code))
        return inner;
    return document.Child(code);
}

std::int64_t NowAsFileTime() {
    const Platform::FILETIME utc = Common::CTimeStamp::Now().utc;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(utc.dwHighDateTime) << 32) |
                                     utc.dwLowDateTime);
}

// Drops the oldest messages until the document fits the bound, keeping the
// newest; returns the text to write and counts what went.
std::string FitToBound(XmlElement& top, std::size_t bound, std::size_t& dropped) {
    std::string text = top.SerialiseDocument();
    dropped = 0;
    std::size_t size = text.size();
    while (size > bound) {
        XmlElement oldest = top.Child("Message");
        if (!oldest || !oldest.NextSibling("Message"))
            break;
        size -= oldest.Serialise().size();
        top.RemoveChild(oldest);
        ++dropped;
    }
    if (dropped > 0)
        text = top.SerialiseDocument();
    return text;
}

bool HostPathOf(const CAnsiString& windowsPath, std::filesystem::path& host) {
    Platform::ResolvedPath resolved;
    if (Platform::ResolvePath(windowsPath.str(), resolved) != Platform::ERROR_SUCCESS)
        return false;
    host = resolved.host;
    return true;
}

} // namespace

std::size_t QueueBound() {
    const long value = CAnsiString(Platform::MachineValue("Queue", "MaxBytes")).ToLong();
    if (value <= 0)
        return kDefaultQueueBytes;
    return std::min<std::size_t>(static_cast<std::size_t>(value), kMaxQueueFileBytes);
}

CAnsiString QueueFilePath(std::uint32_t product) {
    const CAnsiString code = ProductCode(product);
    if (code.IsEmpty())
        return {};
    return ExeFolder().Combine(code + ".xad");
}

CAnsiString QueueMutexName(std::uint32_t product) {
    const CAnsiString code = ProductCode(product);
    if (code.IsEmpty())
        return {};
    return CAnsiString::Formatted("%s_MUTEX", (code + ".xad").c_str());
}

void QueueMessage(std::uint32_t product, const XmlElement& message, Common::CLogFile* log) {
    const CAnsiString code = ProductCode(product);
    if (code.IsEmpty() || message.IsEmpty())
        return;
    QueueLock lock(QueueMutexName(product), log);
    if (!lock.Held())
        return;
    const CAnsiString path = QueueFilePath(product);
    std::filesystem::path host;
    if (!HostPathOf(path, host))
        return;

    XmlElement top;
    std::optional<std::string> old = ReadQueueFile(host);
    if (old)
        top = QueueTop(XmlElement::ParseDocument(*old, kMaxQueueFileBytes), code);
    const bool created = !old.has_value();
    if (!top)
        top = XmlElement::NewTopElement(code);

    XmlElement queued = top.AppendCopy(message);
    queued.AppendChild("TimeStamp")
        .AppendText(CAnsiString::Formatted("%lld", static_cast<long long>(NowAsFileTime())));
    queued.AppendChild("Product").AppendText(
        CAnsiString::Formatted("%lu", static_cast<unsigned long>(product)));

    const std::size_t bound = QueueBound();
    std::size_t dropped = 0;
    const std::string text = FitToBound(top, bound, dropped);
    // Only the mutex's owner writes the file: a temporary file beside it is
    // what a writer killed before its rename left.
    Platform::RemoveStaleTemporaries(host);
    if (Platform::ReplaceFileAtomically(host, text) != Platform::ERROR_SUCCESS)
        return;
    if (created)
        Platform::SetFileAttributes(path.str(), Platform::FILE_ATTRIBUTE_HIDDEN);
    if (dropped > 0 && log != nullptr)
        log->Printf("Queue file %s over %lu bytes: %lu oldest message(s) dropped.", path.c_str(),
                    static_cast<unsigned long>(bound), static_cast<unsigned long>(dropped));
}

namespace {

// The queue of the product read under its mutex (held by the caller): the
// file's bytes and its top element; the top is empty when there is none.
struct ReadQueue {
    std::filesystem::path host;
    std::string bytes;
    XmlElement top;
};

ReadQueue ReadQueueOf(std::uint32_t product, const CAnsiString& code) {
    ReadQueue queue;
    if (!HostPathOf(QueueFilePath(product), queue.host))
        return queue;
    std::optional<std::string> bytes = ReadQueueFile(queue.host);
    if (!bytes)
        return queue;
    queue.bytes = std::move(*bytes);
    queue.top = QueueTop(XmlElement::ParseDocument(queue.bytes, kMaxQueueFileBytes), code);
    return queue;
}

// Hands each Message child of the top to the function; returns how many.
std::size_t Visit(const XmlElement& top, const QueueDispatch& visit) {
    std::size_t count = 0;
    for (XmlElement message = top.Child("Message"); message; message = message.NextSibling("Message")) {
        PeerRef peer;
        if (std::optional<CAnsiString> number = message.Child("Product").Text())
            peer.product = static_cast<std::uint32_t>(number->ToInt());
        ++count;
        visit(message, peer, -1);
    }
    return count;
}

} // namespace

long PeekQueue(std::uint32_t product, const QueueDispatch& visit) {
    const CAnsiString code = ProductCode(product);
    if (code.IsEmpty())
        return -1;
    QueueLock lock(QueueMutexName(product));
    if (!lock.Held())
        return -1;
    const ReadQueue queue = ReadQueueOf(product, code);
    if (!queue.top)
        return -1;
    return static_cast<long>(Visit(queue.top, visit));
}

void DrainQueue(std::uint32_t product, const QueueDispatch& dispatch, Common::CLogFile* log) {
    const CAnsiString code = ProductCode(product);
    if (code.IsEmpty())
        return;
    QueueLock lock(QueueMutexName(product), log);
    if (!lock.Held())
        return;
    try {
        const ReadQueue queue = ReadQueueOf(product, code);
        if (!queue.top)
            return;
        const std::size_t count = Visit(queue.top, dispatch);

        // A dispatch that queued for this product (this thread holds the mutex,
        // so nobody else could) changed the file: keep what it added.
        const std::optional<std::string> now = ReadQueueFile(queue.host);
        if (now && *now != queue.bytes) {
            XmlElement newer = QueueTop(XmlElement::ParseDocument(*now, kMaxQueueFileBytes), code);
            for (std::size_t i = 0; i < count && newer; ++i)
                newer.RemoveChild(newer.Child("Message"));
            if (newer && newer.Child("Message")) {
                Platform::ReplaceFileAtomically(queue.host, newer.SerialiseDocument());
                return;
            }
        }
        Platform::DeleteFile(QueueFilePath(product).str());
    } catch (...) {
        // A failure ends the work; the file stays when it comes before the deletion.
    }
}

} // namespace Rules
