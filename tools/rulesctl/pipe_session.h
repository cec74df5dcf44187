// rulesctl as one of the agent's modules on the pipes: a client pipe or a
// server of the pipe library, whose messages wait in a queue for the command,
// and the one-line forms in which the commands print messages.
#pragma once

#include "ipc/envelope.h"
#include "ipc/pipe_library.h"
#include "platform/loader/com.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Rulesctl {

// What arrived on a pipe: a message text, or the end of a connection.
struct PipeEvent {
    bool ended = false;
    std::int32_t client = -1;
    std::string text;
};

class PipeSession final : public Platform::IDispatch {
public:
    // Initialises COM for the thread; the objects come later.
    PipeSession();
    ~PipeSession();
    PipeSession(const PipeSession&) = delete;
    PipeSession& operator=(const PipeSession&) = delete;

    // Connects to the pipe as its client, or serves it; "" or why not, for a person.
    std::string Connect(const std::string& name);
    std::string Serve(const std::string& name);
    // Sends a text to the server (as a client); false when it did not go.
    bool Send(const std::string& text);

    // The next event, waiting until the deadline; none when the time ran out.
    std::optional<PipeEvent> Next(std::chrono::steady_clock::time_point deadline);
    // Called on the library's thread after each event is queued, for a
    // command that waits on something else too (a thread's message queue).
    void OnArrival(std::function<void()> wake);

    // The sink of the library's events.
    Platform::HRESULT QueryInterface(const Platform::IID& iid, void** object) override;
    Platform::ULONG AddRef() override { return 2; } // lives as long as the command
    Platform::ULONG Release() override { return 1; }
    Platform::HRESULT GetTypeInfoCount(unsigned*) override { return Platform::E_NOTIMPL; }
    Platform::HRESULT GetTypeInfo(unsigned, Platform::LCID, void**) override { return Platform::E_NOTIMPL; }
    Platform::HRESULT GetIDsOfNames(const Platform::IID&, char16_t**, unsigned, Platform::LCID,
                                    Platform::DISPID*) override {
        return Platform::E_NOTIMPL;
    }
    Platform::HRESULT Invoke(Platform::DISPID member, const Platform::IID&, Platform::LCID, Platform::WORD,
                             Platform::DISPPARAMS* params, Platform::VARIANT*, Platform::EXCEPINFO*,
                             unsigned*) override;

private:
    // Makes the object of the ProgID and advises this sink; "" or why not.
    std::string Create(const char16_t* progId, const Platform::IID& iid, const Platform::IID& events,
                       void** object);

    bool initialised_ = false;
    bool server_ = false;
    Platform::IID events_{};
    Platform::ComPtr<IPCLib::IPipe> pipe_;
    Platform::ComPtr<IPCLib::IMultiPipeServer> serverObject_;
    Platform::ComPtr<Platform::IConnectionPoint> point_;
    Platform::DWORD cookie_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<PipeEvent> events_queue_;
    std::function<void()> wake_;
};

// A message as one line: "KIND from SOURCE to DESTINATION: Name=text ..." (the
// Action element's children), "not a message: TEXT" for anything else. With
// json, one JSON object: {"kind":..,"source":..,"destination":..,"Name":"text",...}.
std::string MessageLine(const Rules::XmlElement& message, bool json);

// The text (in the machine's ANSI code page) as a JSON string in UTF-8, quotes included.
std::string JsonString(std::string_view text);

} // namespace Rulesctl
