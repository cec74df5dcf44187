#include "ipc/endpoint.h"

#include "common/exception.h"
#include "ipc/queue.h"
#include "platform/base/errors.h"
#include "platform/files/security.h"

#include <utility>
#include <vector>

namespace Rules {

using Common::CScopedLock;
using Common::CStructException;

namespace {

// The code a failure carries: a system error's code, a COM error's HRESULT, or
// the thread's last error for anything else.
DWORD CodeOfCurrentFailure() {
    // Rethrows the exception being handled in order to sort it by type. It may be called only from
    // within a catch block: without a current exception, a bare throw ends the program.
    try {
        throw;
    } catch (const CStructException& error) {
        return error.Code();
    } catch (const Platform::ComError& error) {
        return static_cast<DWORD>(error.Error());
    } catch (...) {
        return Platform::GetLastError();
    }
}

} // namespace

// The timer is set up here but not started. The first ConnectPass, called from StartPipes, does
// that.
CMorvikIPC::CMorvikIPC() : timer_(std::make_unique<Common::CTimer>(*this)) {
    timer_->SetId(kTimerId);
    timer_->SetInterval(kTimerPeriod);
}

// The timer goes first, so that no new pass is scheduled while the pipe tables are being emptied.
CMorvikIPC::~CMorvikIPC() {
    StopTimer();
    UnloadClientPipes();
    UnloadServerPipes();
}

void CMorvikIPC::LogFailure(const CStructException& error) {
    if (log_ != nullptr)
        log_->LogException(error);
}

// Runs a call and turns whatever it throws into a log entry built from the failure's code. The
// caller goes on as if the call had returned, so a result it sets keeps its initial value.
template <class Call>
void CMorvikIPC::Guarded(const char* context, Call&& call) {
    try {
        call();
    } catch (...) {
        Common::CSystemException error(CodeOfCurrentFailure());
        if (context != nullptr)
            error.AddContext("%s", context);
        LogFailure(error);
    }
}

void CMorvikIPC::OnTimer(DWORD id) {
    if (id == kTimerId)
        ConnectPass();
}

// A simple pipe has one peer, so -1 takes the place of a client number. A pipe that is not in the
// index, for example one already unloaded, is ignored.
void CMorvikIPC::OnPipeConnected(COM::CPipeSimple* pipe) {
    PeerRef peer;
    if (!Lookup(pipe, &peer) || events_ == nullptr)
        return;
    CScopedLock lock(eventLock_);
    Guarded(nullptr, [&] { events_->OnConnected(peer, -1); });
}

void CMorvikIPC::StartPipes() {
    comInitialised_ = Platform::Succeeded(Platform::CoInitialize(nullptr));
    if (log_ != nullptr)
        log_->Write("Creating communication pipes.");
    // Fills the tables that the next two steps walk through, so it has to run before them.
    CreatePipes();
    if (log_ != nullptr)
        log_->Write("Loading pipe servers.");
    {
        CScopedLock lock(serverLock_);
        for (auto& [product, server] : serverPipes_) {
            // Each server has its own try block: one that can't start is logged under its product
            // number and the others still start.
            try {
                server->Start();
            } catch (...) {
                Common::CSystemException error(CodeOfCurrentFailure());
                error.AddContext("Loading multipipe server %u", static_cast<unsigned>(product));
                LogFailure(error);
            }
        }
    }
    if (log_ != nullptr)
        log_->Write("Connecting pipe clients.");
    ConnectPass();
}

void CMorvikIPC::ConnectPass() {
    timer_->Stop();
    {
        CScopedLock lock(clientLock_);
        for (auto& [product, pipe] : clientPipes_) {
            if (pipe == nullptr || pipe->IsConnected() != 0)
                continue;
            try {
                pipe->Connect();
            } catch (...) {
                // The next tick tries again; a peer that is down is no news.
            }
        }
    }
    // Without clientLock: a queued message reaches the engine, which may send.
    try {
        DrainQueue(
            ownProduct_,
            [this](const XmlElement& message, const PeerRef& peer, std::int32_t client) {
                Dispatch(message, peer, client);
            },
            log_);
    } catch (...) {
    }
    std::lock_guard lock(timerMutex_);
    if (!timerStopped_)
        timer_->Start(Common::CTimer::ModePeriodic);
}

// Setting the flag before stopping covers both cases: a pass that has already restarted the timer
// is undone by Stop, and a later one sees the flag and leaves the timer off. Stop is called
// without the mutex, which a running pass may need in order to finish.
void CMorvikIPC::StopTimer() {
    {
        std::lock_guard lock(timerMutex_);
        timerStopped_ = true;
    }
    timer_->Stop();
}

// Returns the sink's answer, or 0 when there is no sink or the sink threw. Route takes 1 as the
// request to drop the sender, so a failure in the sink never disconnects a peer.
std::int32_t CMorvikIPC::Dispatch(const XmlElement& message, const PeerRef& peer, std::int32_t client) {
    if (events_ == nullptr)
        return 0;
    std::int32_t result = 0;
    CScopedLock lock(eventLock_);
    Guarded(nullptr, [&] { result = events_->OnMessage(message, peer, client); });
    return result;
}

void CMorvikIPC::Route(const CAnsiString& text, const PeerRef& peer, std::int32_t client) {
    if (log_ != nullptr)
        log_->Printf("Routing message %s", LoggedMessage(text.str()).c_str());
    const XmlElement message = ParseMessage(text);
    if (Dispatch(message, peer, client) != 1)
        return;
    // eventLock is released: the sender is dropped under the pipe's own lock.
    if (peer.kind == kClientPipe) {
        CScopedLock lock(clientLock_);
        auto found = clientPipes_.find(peer.product);
        if (found != clientPipes_.end() && found->second != nullptr)
            Guarded(nullptr, [&] { found->second->Close(); });
    } else if (peer.kind == kServerPipe) {
        CScopedLock lock(serverLock_);
        auto found = serverPipes_.find(peer.product);
        if (found != serverPipes_.end() && found->second != nullptr)
            Guarded(nullptr, [&] { found->second->CloseClient(client); });
    }
}

// Copies the entry out, so indexLock_ is released before the caller takes eventLock_. The pipe's
// address serves only as a key and is not dereferenced.
bool CMorvikIPC::Lookup(const void* pipe, PeerRef* peer) {
    CScopedLock lock(indexLock_);
    auto found = pipeIndex_.find(pipe);
    if (found == pipeIndex_.end())
        return false;
    *peer = found->second;
    return true;
}

void CMorvikIPC::OnPipeDisconnected(COM::CPipeSimple* pipe) {
    PeerRef peer;
    if (!Lookup(pipe, &peer) || events_ == nullptr)
        return;
    CScopedLock lock(eventLock_);
    Guarded(nullptr, [&] { events_->OnDisconnected(peer, -1); });
}

void CMorvikIPC::OnPipeMessage(COM::CPipeSimple* pipe, const CAnsiString& text) {
    PeerRef peer;
    if (Lookup(pipe, &peer))
        Route(text, peer, -1);
}

bool CMorvikIPC::LookupClient(COM::CPipeMultiServer* server, Platform::LONG client, PeerRef* peer) {
    if (!Lookup(server, peer))
        return false;
    DWORD uid = 0;
    peer->user = server != nullptr && server->ClientUser(client, &uid) ? std::int64_t{uid} : -1;
    return true;
}

bool CMorvikIPC::MaySpeak(const PeerRef&, COM::CPipeMultiServer*, Platform::LONG) {
    return true;
}

void CMorvikIPC::LogRefused(const PeerRef& peer) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(refusedMutex_);
        auto found = refusedLogged_.find(peer.user);
        if (found != refusedLogged_.end() && now - found->second < std::chrono::minutes(1))
            return;
        // The users seen refused are few; forget those of long ago when they are not.
        if (refusedLogged_.size() >= 1024)
            std::erase_if(refusedLogged_,
                          [&](const auto& entry) { return now - entry.second >= std::chrono::minutes(1); });
        refusedLogged_[peer.user] = now;
    }
    if (log_ != nullptr)
        log_->Printf("Refused the messages of user %lld on the pipe of product %u: not an administrator "
                     "(logged once a minute).",
                     static_cast<long long>(peer.user), static_cast<unsigned>(peer.product));
}

void CMorvikIPC::OnClientConnected(COM::CPipeMultiServer* server, Platform::LONG client) {
    PeerRef peer;
    if (!LookupClient(server, client, &peer) || events_ == nullptr)
        return;
    CScopedLock lock(eventLock_);
    Guarded(nullptr, [&] { events_->OnConnected(peer, client); });
}

void CMorvikIPC::OnClientDisconnected(COM::CPipeMultiServer* server, Platform::LONG client) {
    PeerRef peer;
    if (!Lookup(server, &peer) || events_ == nullptr)
        return;
    CScopedLock lock(eventLock_);
    Guarded(nullptr, [&] { events_->OnDisconnected(peer, client); });
}

void CMorvikIPC::OnServerMessage(COM::CPipeMultiServer* server, Platform::LONG client,
                                 const CAnsiString& text) {
    PeerRef peer;
    if (!LookupClient(server, client, &peer))
        return;
    // Refused before it is logged or parsed: the engine never sees it.
    if (!MaySpeak(peer, server, client)) {
        LogRefused(peer);
        return;
    }
    Route(text, peer, client);
}

std::uint32_t CMorvikIPC::SendToProduct(const XmlElement& message, std::uint32_t product,
                                        std::int32_t client) {
    {
        CScopedLock lock(clientLock_);
        auto found = clientPipes_.find(product);
        if (found != clientPipes_.end()) {
            if (COM::CPipeSimple* pipe = found->second) {
                Guarded(nullptr, [&] {
                    if (pipe->IsConnected() != 0)
                        pipe->Send(SerialiseMessage(message));
                    else
                        QueueMessage(product, message, log_);
                });
            }
            return 1;
        }
    }
    CScopedLock lock(serverLock_);
    auto found = serverPipes_.find(product);
    if (found == serverPipes_.end())
        return 0;
    if (COM::CPipeMultiServer* server = found->second) {
        Guarded(nullptr, [&] {
            const CAnsiString text = SerialiseMessage(message);
            if (client == -1) {
                if (log_ != nullptr)
                    log_->Printf("Send message to all: %s", LoggedMessage(text.str()).c_str());
                server->SendAll(text);
            } else {
                if (log_ != nullptr)
                    log_->Printf("Send message to [%d]: %s", static_cast<int>(client),
                                 LoggedMessage(text.str()).c_str());
                server->SendTo(client, text);
            }
        });
    }
    return 1;
}

// An entry among the client pipes decides the answer, even if it is null or not connected. The
// servers are asked only when there is none. clientLock_ is still held when serverLock_ is taken,
// so code that needs both must keep this order.
bool CMorvikIPC::IsPeerConnected(std::uint32_t product) {
    CScopedLock clients(clientLock_);
    auto pipe = clientPipes_.find(product);
    if (pipe != clientPipes_.end())
        return pipe->second != nullptr && pipe->second->IsConnected() != 0;
    CScopedLock servers(serverLock_);
    auto server = serverPipes_.find(product);
    return server != serverPipes_.end() && server->second != nullptr && server->second->HasClients() != 0;
}

// From here on the pipe's events get through, because Lookup knows it. The table takes over the
// caller's reference, which UnloadClientPipes releases.
void CMorvikIPC::RegisterClient(std::uint32_t product, COM::CPipeSimple* pipe) {
    CScopedLock lock(clientLock_);
    clientPipes_[product] = pipe;
    CScopedLock index(indexLock_);
    pipeIndex_[pipe] = PeerRef{product, kClientPipe};
}

void CMorvikIPC::RegisterServer(std::uint32_t product, COM::CPipeMultiServer* server) {
    CScopedLock lock(serverLock_);
    serverPipes_[product] = server;
    CScopedLock index(indexLock_);
    pipeIndex_[server] = PeerRef{product, kServerPipe};
}

// The wrappers leave the tables (and the index, so that a late event of theirs
// is ignored) under the lock, and are detached outside it: detaching waits for
// an event still running in the wrapper, which may itself wait for the lock.
void CMorvikIPC::UnloadClientPipes() {
    std::map<std::uint32_t, COM::CPipeSimple*> pipes;
    {
        CScopedLock lock(clientLock_);
        pipes.swap(clientPipes_);
        CScopedLock index(indexLock_);
        for (auto& [product, pipe] : pipes)
            pipeIndex_.erase(pipe);
    }
    for (auto& [product, pipe] : pipes) {
        if (pipe == nullptr)
            continue;
        // A failed Detach is logged and does not skip the Release below it, nor the pipes that
        // follow.
        try {
            pipe->Detach();
        } catch (...) {
            Common::CSystemException error(CodeOfCurrentFailure());
            error.AddContext("Unloading pipe %u", static_cast<unsigned>(product));
            LogFailure(error);
        }
        pipe->Release();
    }
}

// Works like UnloadClientPipes, with serverLock_ guarding the table that is swapped out.
void CMorvikIPC::UnloadServerPipes() {
    std::map<std::uint32_t, COM::CPipeMultiServer*> servers;
    {
        CScopedLock lock(serverLock_);
        servers.swap(serverPipes_);
        CScopedLock index(indexLock_);
        for (auto& [product, server] : servers)
            pipeIndex_.erase(server);
    }
    for (auto& [product, server] : servers) {
        if (server == nullptr)
            continue;
        try {
            server->Detach();
        } catch (...) {
            Common::CSystemException error(CodeOfCurrentFailure());
            error.AddContext("Unloading multipipe %u", static_cast<unsigned>(product));
            LogFailure(error);
        }
        server->Release();
    }
}

bool CRulesIPC::MaySpeak(const PeerRef& peer, COM::CPipeMultiServer* server, Platform::LONG client) {
    if (peer.product != kPeerConsole)
        return true;
    if (peer.user < 0)
        return false;
    if (Platform::IsAgentUser(static_cast<unsigned>(peer.user)))
        return true;
    // A group named that the host does not have admits nobody.
    unsigned group = 0;
    return Platform::ConsoleGroupId(&group) && server != nullptr && server->ClientInGroup(client, group);
}

// Sets up one server for the console, one for rules messages and one client pipe to the agent
// core. Nothing is started or connected yet: StartPipes does that next. The rules pipe is the one
// on which a second instance delivers its package.
void CRulesIPC::CreatePipes() {
    struct ServerRow {
        const char* name;
        std::uint32_t product;
        Platform::LONG option;
    };
    for (const ServerRow& row :
         {ServerRow{kCenterPipe, kPeerConsole, 0}, ServerRow{kRulesPipe, kPeerRules, 1}}) {
        auto* server = new COM::CPipeMultiServer;
        // Registration comes last, so a table receives only a fully configured server. If a step
        // fails, the server is detached and released here, and the loop goes on with the next row.
        try {
            server->Create();
            server->SetOwner(this);
            server->SetName(row.name);
            server->SetOption(row.option);
            RegisterServer(row.product, server);
        } catch (...) {
            server->Detach();
            server->Release();
            Common::CSystemException error(CodeOfCurrentFailure());
            error.AddContext("Creating multi server pipe.");
            LogFailure(error);
        }
    }
    auto* pipe = new COM::CPipeSimple;
    try {
        pipe->Create();
        pipe->SetOwner(this);
        pipe->SetName(kAgentPipe);
        RegisterClient(kPeerAgentCore, pipe);
    } catch (...) {
        pipe->Detach();
        pipe->Release();
        Common::CSystemException error(CodeOfCurrentFailure());
        error.AddContext("Creating simple pipe.");
        LogFailure(error);
    }
}

} // namespace Rules
