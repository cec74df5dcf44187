// The module's post office. CMorvikIPC owns the pipes to the other modules of
// the agent, hands every message that arrives to its events sink (the engine),
// sends the engine's messages to a product through that product's pipe (or,
// when a client pipe is down, into the product's queue file), reconnects lost
// client pipes and drains the module's own queue file every 10 seconds.
// CRulesIPC says which pipes the rules module has.
//
// Locks, always taken in this order: eventLock (the calls into the events sink,
// one at a time), then the engine's lock, then clientLock, serverLock, indexLock.
// The engine sends from inside OnMessage, so no thread waits for eventLock while
// it holds a pipe lock. Every failure is caught and logged where it happens;
// none reaches the library's threads or the timer's.
#pragma once

#include "common/log.h"
#include "common/strings.h"
#include "common/sync.h"
#include "common/timer.h"
#include "ipc/envelope.h"
#include "ipc/pipe_adapters.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace Rules {

using Platform::DWORD;

// What the endpoint tells the engine. The client number is the server's number
// for the client, or -1 for a client pipe and a queued message.
class IMorvikIPCEvents {
public:
    // 1 asks the endpoint to drop the connection the message came through.
    virtual std::int32_t OnMessage(const XmlElement& message, const PeerRef& source, std::int32_t client) = 0;
    virtual void OnConnected(const PeerRef& peer, std::int32_t client) = 0;
    virtual void OnDisconnected(const PeerRef& peer, std::int32_t client) = 0;

protected:
    ~IMorvikIPCEvents() = default;
};

// The kinds of pipe a peer is reached through.
inline constexpr std::int32_t kClientPipe = 1;
inline constexpr std::int32_t kServerPipe = 2;

class CMorvikIPC : public Common::ITimerEvents,
                   public COM::IPipeSimpleEvents,
                   public COM::IPipeMultiServerEvents {
public:
    static constexpr DWORD kTimerId = 1000;
    static constexpr DWORD kTimerPeriod = 10000;

    CMorvikIPC();
    virtual ~CMorvikIPC();
    CMorvikIPC(const CMorvikIPC&) = delete;
    CMorvikIPC& operator=(const CMorvikIPC&) = delete;

    // Set by the owner before StartPipes.
    void SetEvents(IMorvikIPCEvents* events) { events_ = events; }
    // The log, once it is open; without one nothing is logged.
    void SetLog(Common::CLogFile* log) { log_ = log; }
    // The product whose queue file this endpoint drains (0: none).
    void SetOwnProduct(std::uint32_t product) { ownProduct_ = product; }
    std::uint32_t OwnProduct() const { return ownProduct_; }

    // Id 1000: the connect pass. Other ids: nothing.
    void OnTimer(DWORD id) override;
    // Makes the pipes of the module and registers them (RegisterClient, RegisterServer).
    virtual void CreatePipes() = 0;
    // A client pipe connected: OnConnected with client -1 (the client-pipe
    // wrapper does not pass the library's connected event on).
    virtual void OnPipeConnected(COM::CPipeSimple* pipe);

    // Initialises COM for the calling thread, creates the pipes, starts the
    // servers and runs the first connect pass (which starts the timer).
    void StartPipes();
    // Sends the message to the product: through its client pipe (queued when the
    // pipe is down), or through its server to one client (-1: all of them). 1
    // when the product has a pipe, whether or not the text got through; 0 when
    // it has none.
    std::uint32_t SendToProduct(const XmlElement& message, std::uint32_t product, std::int32_t client);
    // The product's client pipe is connected, or its server has a client.
    bool IsPeerConnected(std::uint32_t product);
    // Detach and release every client pipe, or every server.
    void UnloadClientPipes();
    void UnloadServerPipes();
    // Stops the timer for good (the connect pass in progress does not restart it).
    void StopTimer();
    // COM was initialised by StartPipes: the owner uninitialises it at stop.
    bool ComInitialised() const { return comInitialised_; }

    // The library's events, through the wrappers.
    void OnPipeDisconnected(COM::CPipeSimple* pipe) override;
    void OnPipeMessage(COM::CPipeSimple* pipe, const CAnsiString& text) override;
    void OnClientConnected(COM::CPipeMultiServer* server, Platform::LONG client) override;
    void OnClientDisconnected(COM::CPipeMultiServer* server, Platform::LONG client) override;
    void OnServerMessage(COM::CPipeMultiServer* server, Platform::LONG client,
                         const CAnsiString& text) override;

protected:
    // Whether what the server's client sends may reach the engine (peer.user is
    // its uid, -1 when the library cannot tell). Every client by default.
    virtual bool MaySpeak(const PeerRef& peer, COM::CPipeMultiServer* server, Platform::LONG client);
    // Enter a created pipe into the tables (for CreatePipes).
    void RegisterClient(std::uint32_t product, COM::CPipeSimple* pipe);
    void RegisterServer(std::uint32_t product, COM::CPipeMultiServer* server);
    Common::CLogFile* Log() const { return log_; }
    // Logs the failure's report when there is a log.
    void LogFailure(const Common::CStructException& error);

private:
    // Calls OnMessage under eventLock; a failure is logged and gives 0.
    std::int32_t Dispatch(const XmlElement& message, const PeerRef& peer, std::int32_t client);
    // A text that came through a pipe: parsed, dispatched, and the sender
    // dropped when the engine answers 1.
    void Route(const CAnsiString& text, const PeerRef& peer, std::int32_t client);
    void ConnectPass();
    bool Lookup(const void* pipe, PeerRef* peer);
    // The server's peer with the client's uid filled in.
    bool LookupClient(COM::CPipeMultiServer* server, Platform::LONG client, PeerRef* peer);
    // One log line per peer user and minute for the messages MaySpeak refused.
    void LogRefused(const PeerRef& peer);
    // Runs the call; a failure becomes a logged system error with the context.
    template <class Call>
    void Guarded(const char* context, Call&& call);

    std::map<std::uint32_t, COM::CPipeSimple*> clientPipes_;
    std::map<std::uint32_t, COM::CPipeMultiServer*> serverPipes_;
    std::map<const void*, PeerRef> pipeIndex_;
    IMorvikIPCEvents* events_ = nullptr;
    Common::CLogFile* log_ = nullptr;
    Common::CCSSynchronizer clientLock_;
    Common::CCSSynchronizer serverLock_;
    Common::CCSSynchronizer indexLock_;
    Common::CCSSynchronizer eventLock_;
    bool comInitialised_ = false;
    std::uint32_t ownProduct_ = 0;
    std::mutex timerMutex_;
    bool timerStopped_ = false;
    std::unique_ptr<Common::CTimer> timer_;
    std::mutex refusedMutex_;
    std::map<std::int64_t, std::chrono::steady_clock::time_point> refusedLogged_; // by peer uid
};

// The rules module's pipes.
class CRulesIPC : public CMorvikIPC {
public:
    static constexpr const char* kCenterPipe = "Morvik.Rules.Center"; // the console connector's server
    static constexpr const char* kRulesPipe = "Morvik.Rules.Rules";   // a second instance's server
    static constexpr const char* kAgentPipe = "Morvik.Agent.Rules";   // the agent core, as its client

    CRulesIPC() { SetOwnProduct(kPeerRules); }
    void CreatePipes() override;

protected:
    // The console connector's pipe admits the members of the users group, who
    // may hear the status and their messages; what its clients send reaches the
    // engine only from root, the agent's own user and the members of
    // machine.ini [Security] ConsoleGroup. The second instance's pipe admits
    // the agent's own user alone (at connect).
    bool MaySpeak(const PeerRef& peer, COM::CPipeMultiServer* server, Platform::LONG client) override;
};

} // namespace Rules
