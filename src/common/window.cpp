#include "common/window.h"

#include "platform/base/errors.h"
#include "platform/threads/thread.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace Common {

using Platform::DWORD;

// The windows of the process's objects, newest last.
struct WindowRegistry {
    struct Entry {
        CWndBase* object;
        DWORD thread;
    };

    static WindowRegistry& Instance() {
        static WindowRegistry registry;
        return registry;
    }

    void Add(CWndBase* object) {
        std::lock_guard<std::mutex> guard(lock);
        entries.push_back({object, Platform::GetCurrentThreadId()});
    }

    void Remove(CWndBase* object) {
        std::lock_guard<std::mutex> guard(lock);
        // Does nothing when the object is not listed, so the WM_NCDESTROY path and the destructor
        // can both call it.
        std::erase_if(entries, [object](const Entry& entry) { return entry.object == object; });
    }

    // Binds a new window to the newest object of the calling thread still
    // waiting for one.
    CWndBase* Bind(HWND window) {
        std::lock_guard<std::mutex> guard(lock);
        const DWORD thread = Platform::GetCurrentThreadId();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            // A window made on thread 9 passes over an object added by thread 7, and an object
            // that already has its window is skipped.
            if (it->thread == thread && it->object->window_ == nullptr) {
                it->object->window_ = window;
                return it->object;
            }
        }
        return nullptr;
    }

    CWndBase* Find(HWND window) {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->object->window_ == window)
                return it->object;
        return nullptr;
    }

    std::mutex lock;
    std::vector<Entry> entries;
};

namespace {

WORD Low(std::uintptr_t value) {
    return static_cast<WORD>(value & 0xFFFF);
}

WORD High(std::uintptr_t value) {
    // For 0x00030002 this gives 3, and Low gives 2.
    return static_cast<WORD>((value >> 16) & 0xFFFF);
}

} // namespace

LRESULT CWinMsgMap::Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Kept in a member so that Default can pass the message on with its original parameters, which
    // the typed handlers do not receive.
    current_ = Message{window,
                       message,
                       wParam,
                       lParam,
                       Low(wParam),
                       High(wParam),
                       Low(static_cast<std::uintptr_t>(lParam)),
                       High(static_cast<std::uintptr_t>(lParam))};
    const Message& m = current_;
    using namespace Platform;
    switch (message) {
    case WM_NCCREATE:
        return OnNcCreate(reinterpret_cast<const CREATESTRUCT*>(lParam));
    case WM_DESTROY:
        return OnDestroy();
    case WM_NCDESTROY:
        return OnNcDestroy();
    case WM_MOVE:
        // Positions are signed: a low word of 0xFFF6 has to arrive as -10, not 65526, for a window
        // left of the origin. The sizes in WM_SIZE stay unsigned.
        return OnMove(static_cast<short>(m.lLow), static_cast<short>(m.lHigh));
    case WM_SIZE:
        return OnSize(static_cast<UINT>(wParam), m.lLow, m.lHigh);
    case WM_ACTIVATE:
        return OnActivate(m.wLow, m.wHigh != 0, reinterpret_cast<HWND>(lParam));
    case WM_PAINT:
        return OnPaint();
    case WM_CLOSE:
        return OnClose();
    case WM_QUERYENDSESSION:
        return OnQueryEndSession();
    case WM_ENDSESSION:
        return OnEndSession(wParam != 0);
    case WM_SETTINGCHANGE:
        return OnSettingChange(static_cast<UINT>(wParam), reinterpret_cast<const char*>(lParam));
    case WM_COPYDATA:
        return OnCopyData(reinterpret_cast<HWND>(wParam), reinterpret_cast<const COPYDATASTRUCT*>(lParam));
    case WM_COMMAND:
        return OnCommand(m.wLow, m.wHigh, reinterpret_cast<HWND>(lParam));
    case WM_TIMER:
        return OnTimer(wParam);
    case WM_POWERBROADCAST:
        return OnPowerBroadcast(wParam, lParam);
    case WM_DEVICECHANGE:
        return OnDeviceChange(static_cast<UINT>(wParam), lParam);
    default:
        // The message number picks the handler: 0x0401 goes to OnUserMessage, 0x8001 to
        // OnAppMessage, and a registered message such as 0xC001 falls through to OnMessage.
        if (message >= WM_USER && message <= 0x7FFF)
            return OnUserMessage(message, wParam, lParam);
        if (message >= WM_APP && message <= 0xBFFF)
            return OnAppMessage(message, wParam, lParam);
        return OnMessage(message, wParam, lParam);
    }
}

LRESULT CWinMsgMap::OnMessage(UINT message, WPARAM /*wParam*/, LPARAM lParam) {
    // WM_CREATE has no case in Dispatch, so an override of OnMessage that does not call this one
    // loses OnCreate. Windows made by CreateHiddenWindow pass a null parameter.
    if (message == Platform::WM_CREATE) {
        const auto* create = reinterpret_cast<const Platform::CREATESTRUCT*>(lParam);
        return OnCreate(create != nullptr ? create->lpCreateParams : nullptr);
    }
    return Default();
}

LRESULT CWinMsgMap::Default() {
    return Platform::DefWindowProc(current_.window, current_.message, current_.wParam, current_.lParam);
}

CWndBase::~CWndBase() {
    if (window_ != nullptr) {
        DWORD process = 0;
        // The platform lets only the creating thread destroy a window. Messages sent during this
        // call still find the object, but its derived part is gone, so they reach no derived
        // handler.
        if (Platform::GetWindowThreadProcessId(window_, &process) == Platform::GetCurrentThreadId())
            Platform::DestroyWindow(window_);
    }
    WindowRegistry::Instance().Remove(this);
}

DWORD CWndBase::CreateHiddenWindow() {
    if (window_ != nullptr)
        return Platform::ERROR_SUCCESS;
    Platform::WNDCLASS windowClass;
    windowClass.style = classStyle_;
    windowClass.lpfnWndProc = &CWndBase::ClassProcedure;
    windowClass.cbClsExtra = 4;
    windowClass.cbWndExtra = 4;
    windowClass.hInstance = instance_;
    windowClass.hIcon = icon_;
    windowClass.hCursor = cursor_;
    windowClass.hbrBackground = background_;
    windowClass.lpszMenuName = menuName_.IsEmpty() ? nullptr : menuName_.c_str();
    windowClass.lpszClassName = className_.c_str();
    if (Platform::RegisterClass(windowClass) == 0) {
        const DWORD error = Platform::GetLastError();
        // An existing class is accepted so that several objects can share a class name; the
        // settings of the first registration then stay in force.
        if (error != Platform::ERROR_CLASS_ALREADY_EXISTS)
            return error;
    }
    WindowRegistry& registry = WindowRegistry::Instance();
    // Has to come before CreateWindowEx, which sends the first messages before it returns, when
    // Bind must already find this object. Add has released the registry lock by then; Bind takes
    // the same non-recursive lock.
    registry.Add(this);
    HWND window = Platform::CreateWindowEx(exStyle_, className_.c_str(), windowName_.c_str(), style_, x_, y_,
                                           width_, height_, nullptr, menu_, instance_, nullptr);
    if (window == nullptr) {
        const DWORD error = Platform::GetLastError();
        registry.Remove(this);
        // Bind may have set this before creation failed; null lets a later call try again.
        window_ = nullptr;
        // A handler that refuses the creation may leave no error code, and 0 would read as
        // success.
        return error != 0 ? error : Platform::ERROR_INVALID_FUNCTION;
    }
    return Platform::ERROR_SUCCESS;
}

LRESULT CWndBase::ClassProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Binds on whatever message comes first, since WM_NCCREATE is not the first one for every
    // window.
    CWndBase* object = WindowRegistry::Instance().Bind(window);
    if (object == nullptr)
        return Platform::DefWindowProc(window, message, wParam, lParam);
    // Changes this window only. The class keeps ClassProcedure, so the next window made from it is
    // bound in the same way.
    Platform::SetWindowLongPtr(window, Platform::GWLP_WNDPROC,
                               reinterpret_cast<Platform::LONG_PTR>(&CWndBase::DispatchingProcedure));
    // The message that caused the binding is handed on, so the object misses none.
    return DispatchingProcedure(window, message, wParam, lParam);
}

LRESULT CWndBase::DispatchingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The registry lock is held only for the search, so a handler can create or destroy windows
    // without blocking on it.
    CWndBase* object = WindowRegistry::Instance().Find(window);
    if (object == nullptr)
        return 0;
    // The object is still used after WM_NCDESTROY has been handled, so OnNcDestroy must not delete
    // it.
    const LRESULT result = object->Dispatch(window, message, wParam, lParam);
    if (message == Platform::WM_NCDESTROY) {
        // The window is gone: the object may make another.
        WindowRegistry::Instance().Remove(object);
        object->window_ = nullptr;
    }
    return result;
}

} // namespace Common
