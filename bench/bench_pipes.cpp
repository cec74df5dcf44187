// A request and its answer through the pipe library (a client pipe here, a
// multi-client server in another process answering from its event sink), next
// to the floor it stands on: a raw Unix-socket ping-pong between two processes
// with the same frames. Goal: at most twice the floor.
#include "ipc/pipe_library.h"
#include "platform/loader/com.h"

#include "raw_echo.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

using namespace Platform;

namespace {

// A logon announcement and a policy-status answer, as the console connector
// and the module exchange them.
const std::u16string kRequest =
    u"<Message><Header><Source>32</Source><Destination>3</Destination></Header><Data><Action ID=\"32000\">"
    u"<Name>jdoe</Name><Domain>OFFICE</Domain><SID>S-1-5-21-1004336348-1177238915-682003330-1001</SID>"
    u"<SessionID>1</SessionID></Action></Data></Message>";
// Its length sets the size of the raw reply: 165 UTF-16 units make 330 bytes, and the four added
// below give 334.
const std::u16string kAnswer =
    u"<Message><Header><Source>3</Source><Destination>32</Destination></Header><Data><Action ID=\"3000\">"
    u"<Version>7.2.1</Version><Status>1</Status></Action></Data></Message>";

// An event sink that calls a function for every message event.
class Sink final : public IDispatch {
public:
    using Handler = void (*)(void* context, LONG client, BSTR text);
    Sink(const IID& events, Handler handler, void* context)
        : events_(events), handler_(handler), context_(context) {}

    // The events interface is answered with the IDispatch pointer, because its events come in
    // through Invoke. An unknown interface clears the output pointer before the call fails.
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == events_) {
            *object = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The fixed counts never reach zero, so Release frees nothing. The sinks are a local in the
    // server process and a member of Setup, and their owners decide when they end.
    ULONG AddRef() override { return 2; } // lives as long as the run
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(unsigned*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(unsigned, LCID, void**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, char16_t**, unsigned, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID member, const IID&, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   unsigned*) override {
        // DISPPARAMS holds arguments in reverse order, so the text, which comes last, is at index
        // 0. With two arguments the client number is at index 1; with any other count the handler
        // gets -1. Other members are accepted and ignored.
        if (member == 3 && params->cArgs >= 1)
            handler_(context_, params->cArgs == 2 ? params->rgvarg[1].lVal : -1, params->rgvarg[0].bstrVal);
        return S_OK;
    }

private:
    const IID events_;
    Handler handler_;
    // Not owned; it must stay valid for as long as events can arrive.
    void* context_;
};

// Creates the object for a ProgID, fetches the wanted interface and subscribes the sink to its
// events. The result is empty if any step fails, so a caller never gets an object without its
// events.
template <class Interface>
ComPtr<Interface> Create(const char16_t* progId, const IID& iid, const IID& events, Sink* sink) {
    CLSID clsid;
    ComPtr<IUnknown> unknown;
    ComPtr<Interface> object;
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    // The order matters: each step uses what the one before it filled in, and the || chain stops
    // at the first failure. The cookie is not kept, so nothing here can unsubscribe later and the
    // sink has to outlive the object.
    if (Failed(CLSIDFromProgID(progId, &clsid)) ||
        Failed(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.OutVoid())) ||
        Failed(OleRun(unknown.Get())) || Failed(unknown->QueryInterface(iid, object.OutVoid())) ||
        Failed(unknown->QueryInterface(IID_IConnectionPointContainer, container.OutVoid())) ||
        Failed(container->FindConnectionPoint(events, point.Out())) || Failed(point->Advise(sink, &cookie)))
        return {};
    return object;
}

// The client's side: the answers arrive on the library's thread.
struct Answers {
    std::mutex mutex;
    std::condition_variable arrived;
    // Guarded by the mutex. It is never reset, so waiters compare it with a value counted up from
    // an earlier reading.
    std::size_t count = 0;

    static void OnMessage(void* context, LONG, BSTR) {
        auto* self = static_cast<Answers*>(context);
        {
            std::lock_guard lock(self->mutex);
            ++self->count;
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        self->arrived.notify_one();
    }
};

// Runs in the server process for each message event and sends the fixed answer to the client that
// asked. The context is the address of the server pointer, not the pointer itself, because the
// sink must exist before the server does.
void Answer(void* context, LONG client, BSTR) {
    BSTR answer = SysAllocString(std::u16string_view(kAnswer));
    (*static_cast<IPCLib::IMultiPipeServer**>(context))->SendTo(client, answer);
    SysFreeString(answer);
}

// A machine root with the pipe server in a child process, and a child that
// answers raw frames; both made once for the whole run.
class Setup {
public:
    Setup() {
        // mkdtemp writes the final name over the X characters in place, so root_ is taken from the
        // string only afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "morvik-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        root_ = pattern;
        ::setenv("MORVIK_ROOT", root_.c_str(), 1);
        ::setenv("MORVIK_LIBDIR", MORVIK_BENCH_LIBDIR, 1);
        if (IPCLib::RegisterPipeLibrary() != 0)
            std::abort();

        int ready[2];
        if (::pipe(ready) != 0)
            std::abort();
        // The fork comes after the environment is set, so the child inherits the same root, and
        // before this process calls CoInitialize or creates its client, since a fork copies only
        // the calling thread.
        serverChild_ = ::fork();
        if (serverChild_ == 0) {
            CoInitialize(nullptr);
            IPCLib::IMultiPipeServer* server = nullptr; // set before any client comes
            Sink sink(IPCLib::DIID__IMultiPipeServerEvents, &Answer, &server);
            ComPtr<IPCLib::IMultiPipeServer> created = Create<IPCLib::IMultiPipeServer>(
                IPCLib::kMultiPipeServerProgIdW, IPCLib::IID_IMultiPipeServer,
                IPCLib::DIID__IMultiPipeServerEvents, &sink);
            // Filled in before Start, so the handler finds a server when the first message
            // arrives.
            server = created.Get();
            BSTR name = SysAllocString(u"Bench.Pipe");
            const bool started = server != nullptr && Succeeded(server->SetName(name)) &&
                                 Succeeded(server->SetOption(1)) && Succeeded(server->Start());
            char one = started ? 'r' : 'x';
            Bench::WriteAll(ready[1], &one, 1);
            // Keeps the sink and the server alive and stops the child from returning into the
            // benchmark program; the destructor of Setup ends it with SIGKILL.
            for (;;)
                ::pause();
        }
        char one = 0;
        // Blocks until the child reports, so Connect is not tried before the server's Start has
        // returned.
        Bench::ReadAll(ready[0], &one, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        CoInitialize(nullptr);
        if (one == 'r') {
            client_ = Create<IPCLib::IPipe>(IPCLib::kPipeProgIdW, IPCLib::IID_IPipe,
                                            IPCLib::DIID__IPipeEvents, &clientSink_);
            BSTR name = SysAllocString(u"Bench.Pipe");
            // A client that cannot connect is dropped, so a null Client() covers every failed
            // setup and the benchmark needs one check.
            if (client_ && (Failed(client_->SetName(name)) || Failed(client_->Connect())))
                client_.Reset();
            SysFreeString(name);
        }
    }

    ~Setup() {
        // The client goes first, while its server still runs and its sink still exists.
        client_.Reset();
        for (pid_t child : {serverChild_}) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    IPCLib::IPipe* Client() const { return client_.Get(); }
    Answers& TheAnswers() { return answers_; }
    const Bench::RawEcho& Raw() const { return raw_; }

private:
    std::filesystem::path root_;
    pid_t serverChild_ = -1;
    Answers answers_;
    // Declared after answers_, whose address it takes, and before client_, which sends it events;
    // members are destroyed in reverse order.
    Sink clientSink_{IPCLib::DIID__IPipeEvents, &Answers::OnMessage, &answers_};
    ComPtr<IPCLib::IPipe> client_;
    Bench::RawEcho raw_{4 + kRequest.size() * 2, 4 + kAnswer.size() * 2};
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

void BM_PipeRequestAndAnswer(benchmark::State& state) {
    IPCLib::IPipe* client = TheSetup().Client();
    if (client == nullptr) {
        state.SkipWithError("no pipe server in the child process");
        return;
    }
    Answers& answers = TheSetup().TheAnswers();
    BSTR request = SysAllocString(std::u16string_view(kRequest));
    std::size_t expected;
    {
        std::lock_guard lock(answers.mutex);
        // The benchmark function can be entered several times while the count runs on, so the
        // start is read here. With 120 answers already counted, the first pass waits for 121.
        expected = answers.count;
    }
    for (auto _ : state) {
        if (Failed(client->Send(request))) {
            state.SkipWithError("the pipe failed");
            break;
        }
        ++expected;
        // Locked only after Send, so the library's thread can count the answer meanwhile. An
        // answer that arrives before the wait is not lost, because the condition is tested before
        // sleeping.
        std::unique_lock lock(answers.mutex);
        if (!answers.arrived.wait_for(lock, std::chrono::seconds(5),
                                      [&] { return answers.count >= expected; })) {
            state.SkipWithError("the server did not answer");
            // Leaves by break rather than return, so the request string is still freed below.
            break;
        }
    }
    SysFreeString(request);
}
BENCHMARK(BM_PipeRequestAndAnswer);

void BM_RawSocketPingPong(benchmark::State& state) {
    const Bench::RawEcho& raw = TheSetup().Raw();
    // RoundTrip gets no lengths, so both buffers must have the sizes given to raw_.
    std::string request(4 + kRequest.size() * 2, '\0');
    std::string reply(4 + kAnswer.size() * 2, '\0');
    for (auto _ : state) {
        if (!raw.RoundTrip(request.data(), reply.data())) {
            state.SkipWithError("the echo process did not answer");
            return;
        }
    }
}
BENCHMARK(BM_RawSocketPingPong);

} // namespace
