// The pipe library's objects for tests, made and advised as the module makes
// them (ProgID, OleRun, the interface, the connection point), with a sink that
// records every event as a line: "connected 1", "message 2 text",
// "disconnected" (no number for a client pipe's events).
#pragma once

#include "common/strings.h"
#include "ipc/pipe_library.h"
#include "platform/loader/com.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

// A text for a call, freed with the object.
class Bstr {
public:
    // The text is UTF-16 inside, so a narrow string is converted first; the other constructor
    // copies its text as it is.
    explicit Bstr(std::string_view utf8) : text_(Platform::SysAllocString(Common::Utf8ToUtf16(utf8))) {}
    explicit Bstr(std::u16string_view text) : text_(Platform::SysAllocString(text)) {}
    ~Bstr() { Platform::SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    // Lends the pointer without giving it up: a Bstr made in a call's argument list lives until
    // the call returns, and the callee must not free it.
    operator Platform::BSTR() const { return text_; } // NOLINT

private:
    Platform::BSTR text_;
};

// A reference-counted event sink that turns each event into a line of text. Invoke appends under
// mutex_ and wakes WaitFor, so a test can wait on one thread while events come in on another.
class RecordingSink final : public Platform::IDispatch {
public:
    explicit RecordingSink(const Platform::IID& events) : events_(events) {}

    // Answers to the event interface's own id as well, since events of a dispatch interface arrive
    // through IDispatch::Invoke and need no separate vtable.
    Platform::HRESULT QueryInterface(const Platform::IID& iid, void** object) override {
        if (iid == Platform::IID_IUnknown || iid == Platform::IID_IDispatch || iid == events_) {
            *object = static_cast<Platform::IDispatch*>(this);
            AddRef();
            return Platform::S_OK;
        }
        *object = nullptr;
        return Platform::E_NOINTERFACE;
    }
    Platform::ULONG AddRef() override { return ++references_; }
    Platform::ULONG Release() override {
        // The count is kept in a local because the members are gone after the delete.
        const Platform::ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    Platform::HRESULT GetTypeInfoCount(unsigned*) override { return Platform::E_NOTIMPL; }
    Platform::HRESULT GetTypeInfo(unsigned, Platform::LCID, void**) override { return Platform::E_NOTIMPL; }
    Platform::HRESULT GetIDsOfNames(const Platform::IID&, char16_t**, unsigned, Platform::LCID,
                                    Platform::DISPID*) override {
        return Platform::E_NOTIMPL;
    }
    Platform::HRESULT Invoke(Platform::DISPID member, const Platform::IID&, Platform::LCID, Platform::WORD,
                             Platform::DISPPARAMS* params, Platform::VARIANT*, Platform::EXCEPINFO*,
                             unsigned*) override {
        // Index 0 is a blank so that the event's number serves as the index: 1 is connected, 2
        // disconnected, 3 message.
        static const char* const kNames[] = {"", "connected", "disconnected", "message"};
        if (member < 1 || member > 3)
            return Platform::DISP_E_MEMBERNOTFOUND;
        // Walking the array from its end restores the declared order: for a message with rgvarg[0]
        // = "text" and rgvarg[1] = 2, the loop reads index 1, then 0, and gives "message 2 text".
        // An argument that is neither VT_I4 nor VT_BSTR adds nothing.
        std::string line = kNames[member];
        // Arguments come last first.
        for (unsigned i = params->cArgs; i-- > 0;) {
            const Platform::VARIANT& value = params->rgvarg[i];
            if (value.vt == Platform::VT_I4)
                line += " " + std::to_string(value.lVal);
            else if (value.vt == Platform::VT_BSTR)
                line += " " + Common::Utf16ToUtf8(Platform::BstrView(value.bstrVal));
        }
        // Called without mutex_ held, so the callback may call Lines() without deadlock; it does
        // not find this line there yet, and waiting for it here would only time out.
        if (onEvent)
            onEvent(line);
        {
            // The inner scope drops the lock before the notification, so that a woken waiter can
            // take it at once.
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
        return Platform::S_OK;
    }

    std::vector<std::string> Lines() {
        // Returns a copy made under the lock, which later events do not change.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Waits until the line was recorded (count times); false after the time-out.
    bool WaitFor(const std::string& line, int count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // Counts over the whole recording, so a line that came before the call counts too and none
        // is used up: to wait for a second "connected 1", pass count 2, not 1 again.
        return changed_.wait_for(lock, timeout, [&] {
            int seen = 0;
            for (const std::string& recorded : lines_)
                seen += recorded == line ? 1 : 0;
            return seen >= count;
        });
    }

    // Runs inside Invoke, before the line is recorded (set before advising).
    std::function<void(const std::string&)> onEvent;

private:
    // Private, so that the sink cannot live on the stack or be deleted directly; it goes through
    // Release.
    ~RecordingSink() = default;

    const Platform::IID events_;
    // Starts at one for the creator, which must give that reference back with Release.
    std::atomic<Platform::ULONG> references_{1};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// One library object with its advised sink; unadvised and released when it goes.
template <class Interface>
class PipeObject {
public:
    PipeObject(const char16_t* progId, const Platform::IID& iid, const Platform::IID& events)
        : sink_(new RecordingSink(events)) {
        Platform::CLSID clsid;
        Platform::CheckResult(Platform::CLSIDFromProgID(progId, &clsid));
        Platform::ComPtr<Platform::IUnknown> unknown;
        Platform::CheckResult(Platform::CoCreateInstance(clsid, nullptr, Platform::CLSCTX_ALL,
                                                         Platform::IID_IUnknown, unknown.OutVoid()));
        // The object is put into the running state before its working interface is asked for.
        Platform::CheckResult(Platform::OleRun(unknown.Get()));
        Platform::CheckResult(unknown->QueryInterface(iid, object_.OutVoid()));
        Platform::ComPtr<Platform::IConnectionPointContainer> container;
        Platform::CheckResult(
            unknown->QueryInterface(Platform::IID_IConnectionPointContainer, container.OutVoid()));
        Platform::CheckResult(container->FindConnectionPoint(events, point_.Out()));
        // Advising comes last, when object_ is already set; the cookie is what Unadvise needs
        // later to end this very connection.
        Platform::CheckResult(point_->Advise(sink_, &cookie_));
    }
    ~PipeObject() {
        // After an earlier Release() point_ is empty and the connection is not ended twice. The
        // sink's own reference goes last, so the sink outlives the unadvising and the release of
        // the object.
        if (point_)
            point_->Unadvise(cookie_);
        point_.Reset();
        object_.Reset();
        sink_->Release();
    }
    PipeObject(const PipeObject&) = delete;
    PipeObject& operator=(const PipeObject&) = delete;

    Interface* operator->() const { return object_.Get(); }
    RecordingSink& Sink() const { return *sink_; }
    // Releases the library object now (the sink stays for inspection).
    void Release() {
        // From here on operator-> has no object to call, while Sink() stays valid until the
        // destructor.
        if (point_)
            point_->Unadvise(cookie_);
        point_.Reset();
        object_.Reset();
    }

private:
    // Holds the reference the sink was created with, hence the plain pointer and the explicit
    // Release in the destructor.
    RecordingSink* sink_;
    Platform::ComPtr<Interface> object_;
    Platform::ComPtr<Platform::IConnectionPoint> point_;
    Platform::DWORD cookie_ = 0;
};

// The interface id must be that of the template argument, because QueryInterface fills object_
// through an untyped pointer.
struct PipeClient : PipeObject<IPCLib::IPipe> {
    PipeClient() : PipeObject(IPCLib::kPipeProgIdW, IPCLib::IID_IPipe, IPCLib::DIID__IPipeEvents) {}
};

struct PipeServer : PipeObject<IPCLib::IMultiPipeServer> {
    PipeServer()
        : PipeObject(IPCLib::kMultiPipeServerProgIdW, IPCLib::IID_IMultiPipeServer,
                     IPCLib::DIID__IMultiPipeServerEvents) {}
};

} // namespace TestSupport
