#include "pipe_session.h"

#include "common/strings.h"
#include "platform/base/com_error.h"
#include "platform/base/errors.h"
#include "platform/loader/com.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace Rulesctl {

namespace {

using namespace Platform;

std::string Why(HRESULT hr) {
    return ComError(hr).ErrorMessage();
}

} // namespace

std::string JsonString(std::string_view text) {
    // The texts are in the machine's ANSI code page (a rule text may be Latin-1):
    // JSON wants UTF-8.
    return nlohmann::json(Common::Utf16ToUtf8(Platform::AnsiToUtf16(text))).dump();
}

PipeSession::PipeSession() {
    // Kept because only a successful CoInitialize may be balanced by CoUninitialize.
    initialised_ = Succeeded(CoInitialize(nullptr));
}

PipeSession::~PipeSession() {
    // The connection point holds a pointer to this object, so it is told to let go first.
    if (point_)
        point_->Unadvise(cookie_);
    // Released by hand because the members' own destructors run after this body, when COM is
    // already shut down.
    point_.Reset();
    pipe_.Reset();
    serverObject_.Reset();
    if (initialised_)
        CoUninitialize();
}

std::string PipeSession::Create(const char16_t* progId, const IID& iid, const IID& events, void** object) {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(progId, &clsid);
    if (Failed(hr))
        return "the pipe library is not registered in this machine root (rulesctl init registers it)";
    ComPtr<IUnknown> unknown;
    ComPtr<IConnectionPointContainer> container;
    // The chain stops at the first failure with hr holding that step's code, so the message tells
    // of the step that failed.
    if (Failed(hr = CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IUnknown, unknown.OutVoid())) ||
        Failed(hr = OleRun(unknown.Get())) || Failed(hr = unknown->QueryInterface(iid, object)) ||
        Failed(hr = unknown->QueryInterface(IID_IConnectionPointContainer, container.OutVoid())) ||
        Failed(hr = container->FindConnectionPoint(events, point_.Out())))
        return "the pipe library failed: " + Why(hr);
    // Set before Advise, which may ask this sink for the event interface during the call;
    // QueryInterface recognises it by comparing with events_.
    events_ = events;
    if (Failed(hr = point_->Advise(this, &cookie_)))
        return "the pipe library failed: " + Why(hr);
    return {};
}

std::string PipeSession::Connect(const std::string& name) {
    if (std::string why =
            Create(IPCLib::kPipeProgIdW, IPCLib::IID_IPipe, IPCLib::DIID__IPipeEvents, pipe_.OutVoid());
        !why.empty())
        return why;
    BSTR text = SysAllocString(Common::Utf8ToUtf16(name));
    pipe_->SetName(text);
    SysFreeString(text);
    const HRESULT hr = pipe_->Connect();
    // The Win32 code arrives wrapped as an HRESULT: 2, file not found, is 0x80070002.
    if (hr == HResultFromWin32(ERROR_FILE_NOT_FOUND))
        return "the agent is not running in this machine root (nobody serves the pipe " + name + ")";
    if (Failed(hr))
        return "cannot connect to the pipe " + name + ": " + Why(hr);
    return {};
}

std::string PipeSession::Serve(const std::string& name) {
    // Set before the sink is advised, so that Invoke reads the client number from the first event
    // on.
    server_ = true;
    if (std::string why = Create(IPCLib::kMultiPipeServerProgIdW, IPCLib::IID_IMultiPipeServer,
                                 IPCLib::DIID__IMultiPipeServerEvents, serverObject_.OutVoid());
        !why.empty())
        return why;
    BSTR text = SysAllocString(Common::Utf8ToUtf16(name));
    serverObject_->SetName(text);
    SysFreeString(text);
    const HRESULT hr = serverObject_->Start();
    if (hr == HResultFromWin32(ERROR_PIPE_BUSY))
        return "another process already serves the pipe " + name;
    if (Failed(hr))
        return "cannot serve the pipe " + name + ": " + Why(hr);
    return {};
}

bool PipeSession::Send(const std::string& text) {
    // A session that serves has no pipe_, so it gets false here instead of a call through null.
    if (!pipe_)
        return false;
    BSTR message = SysAllocString(Common::Utf8ToUtf16(text));
    const HRESULT hr = pipe_->Send(message);
    SysFreeString(message);
    return Succeeded(hr);
}

std::optional<PipeEvent> PipeSession::Next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the wait and after each wake-up, so a queued event is
    // returned even when the deadline has passed, and a spurious wake-up does not end the wait.
    if (!arrived_.wait_until(lock, deadline, [this] { return !events_queue_.empty(); }))
        return std::nullopt;
    PipeEvent event = std::move(events_queue_.front());
    events_queue_.pop_front();
    return event;
}

// Events queued before this call do not trigger the callback; they are found only through Next.
void PipeSession::OnArrival(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

HRESULT PipeSession::QueryInterface(const IID& iid, void** object) {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == events_) {
        *object = static_cast<IDispatch*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT PipeSession::Invoke(DISPID member, const IID&, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                            unsigned*) {
    PipeEvent event;
    // Arguments come last first: a server's events start with the client.
    if (server_ && params != nullptr && params->cArgs > 0 && params->rgvarg[params->cArgs - 1].vt == VT_I4)
        event.client = params->rgvarg[params->cArgs - 1].lVal;
    // A server's member 3 with the arguments 7 and a text arrives as rgvarg[1] = 7 and rgvarg[0] =
    // the text, giving client 7. In a client session the client stays -1.
    if (member == 2) {
        event.ended = true;
    } else if (member == 3 && params != nullptr && params->cArgs > 0 && params->rgvarg[0].vt == VT_BSTR) {
        event.text = Common::Utf16ToUtf8(BstrView(params->rgvarg[0].bstrVal));
    } else {
        // Other members, and a member 3 without a string, are dropped without waking a reader.
        return S_OK;
    }
    // The callback is copied under the lock but run outside it, so it can call Next or OnArrival
    // without a deadlock on mutex_.
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        events_queue_.push_back(std::move(event));
        wake = wake_;
    }
    arrived_.notify_all();
    if (wake)
        wake();
    return S_OK;
}

std::string MessageLine(const Rules::XmlElement& message, bool json) {
    Common::CMessageHeader header;
    // An empty message and one whose envelope does not open both leave data empty and take the
    // branch below.
    const Rules::XmlElement data =
        message.IsEmpty() ? Rules::XmlElement() : Rules::OpenEnvelope(message, header);
    if (data.IsEmpty()) {
        const std::string text = message.Serialise();
        return json ? "{\"invalid\":" + JsonString(text) + "}" : "not a message: " + text;
    }
    std::uint32_t kind = 0;
    const Rules::XmlElement action = Rules::ActionOf(data, kind);
    std::string line = json ? "{\"kind\":" + std::to_string(kind) +
                                  ",\"source\":" + std::to_string(header.source) +
                                  ",\"destination\":" + std::to_string(header.destination)
                            : std::to_string(kind) + " from " + std::to_string(header.source) + " to " +
                                  std::to_string(header.destination) + ":";
    // With kind 5, source 3, destination 31 and one child A holding x, the text form is "5 from 3
    // to 31: A=x". In JSON the three numbers stand bare and the child's value is a string.
    for (Rules::XmlElement field = action.Child(); !field.IsEmpty(); field = field.NextSibling()) {
        const std::string name(field.Name());
        const std::string text = field.Text().value_or(Common::CAnsiString()).str();
        line += json ? "," + JsonString(name) + ":" + JsonString(text) : " " + name + "=" + text;
    }
    return json ? line + "}" : line;
}

} // namespace Rulesctl
