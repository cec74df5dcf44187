// CWndBase: a window object whose messages are dispatched to virtual handlers
// (its CWinMsgMap part). CreateHiddenWindow registers the object's class and
// creates its window, which nothing shows; the window belongs to the calling
// thread and its messages arrive there while that thread takes its messages.
//
// A process-wide window registry binds each new window to its object: the
// object is entered with its thread before the window is made, and the class's
// procedure binds the first message of the new window to the newest entry of
// that thread, then hands the window to the dispatching procedure.
#pragma once

#include "common/strings.h"
#include "platform/messages/window.h"

namespace Common {

using Platform::HWND;
using Platform::LPARAM;
using Platform::LRESULT;
using Platform::UINT;
using Platform::WORD;
using Platform::WPARAM;

class CWinRoot {
public:
    virtual ~CWinRoot() = default;
};

class CWinMsgMap {
public:
    // The message being handled, with the low and high words of each parameter.
    struct Message {
        HWND window = nullptr;
        UINT message = 0;
        WPARAM wParam = 0;
        LPARAM lParam = 0;
        WORD wLow = 0;
        WORD wHigh = 0;
        WORD lLow = 0;
        WORD lHigh = 0;
    };

    virtual ~CWinMsgMap() = default;

    // Calls the handler of the message (after storing it as the current one).
    LRESULT Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    const Message& CurrentMessage() const { return current_; }

protected:
    // The platform's default answer to the current message.
    LRESULT Default();

    // One handler per message the machine delivers; each passes the message to
    // the default procedure unless a derived class overrides it.
    virtual LRESULT OnNcCreate(const Platform::CREATESTRUCT* /*create*/) { return Default(); }
    virtual LRESULT OnDestroy() { return Default(); }
    virtual LRESULT OnNcDestroy() { return Default(); }
    virtual LRESULT OnMove(int /*x*/, int /*y*/) { return Default(); }
    virtual LRESULT OnSize(UINT /*type*/, int /*width*/, int /*height*/) { return Default(); }
    virtual LRESULT OnActivate(UINT /*state*/, bool /*minimized*/, HWND /*other*/) { return Default(); }
    virtual LRESULT OnPaint() { return Default(); }
    virtual LRESULT OnClose() { return Default(); }
    virtual LRESULT OnQueryEndSession() { return Default(); }
    virtual LRESULT OnEndSession(bool /*ending*/) { return Default(); }
    virtual LRESULT OnSettingChange(UINT /*flag*/, const char* /*section*/) { return Default(); }
    virtual LRESULT OnCopyData(HWND /*from*/, const Platform::COPYDATASTRUCT* /*data*/) { return Default(); }
    virtual LRESULT OnCommand(UINT /*id*/, UINT /*code*/, HWND /*control*/) { return Default(); }
    virtual LRESULT OnTimer(WPARAM /*id*/) { return Default(); }
    virtual LRESULT OnPowerBroadcast(WPARAM /*event*/, LPARAM /*data*/) { return Default(); }
    // WM_DEVICECHANGE: the event and its record (a DEV_BROADCAST_HDR or 0).
    virtual LRESULT OnDeviceChange(UINT /*event*/, LPARAM /*record*/) { return Default(); }
    // WM_USER to 0x7FFF.
    virtual LRESULT OnUserMessage(UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/) {
        return Default();
    }
    // WM_APP to 0xBFFF.
    virtual LRESULT OnAppMessage(UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/) { return Default(); }
    // Every other message (registered ones from 0xC000 up included): completes
    // the window's creation on WM_CREATE, else the default procedure.
    virtual LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    // WM_CREATE, with the creation data given to the window; -1 destroys it.
    virtual LRESULT OnCreate(void* /*createData*/) { return 0; }

private:
    Message current_;
};

class CWndBase : public CWinRoot, public CWinMsgMap {
public:
    CWndBase() = default;
    // Destroys the window when the calling thread owns it; always leaves the
    // window registry.
    ~CWndBase() override;
    CWndBase(const CWndBase&) = delete;
    CWndBase& operator=(const CWndBase&) = delete;

    // 0 when the window exists (made now or before), else the platform's error.
    // A class already registered (1410) is used as it is.
    Platform::DWORD CreateHiddenWindow();

    HWND Window() const { return window_; }
    void SetClassName(const CAnsiString& name) { className_ = name; }
    void SetWindowName(const CAnsiString& name) { windowName_ = name; }
    const CAnsiString& ClassName() const { return className_; }

private:
    friend struct WindowRegistry;
    static LRESULT ClassProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT DispatchingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    Platform::HINSTANCE instance_ = nullptr;
    HWND window_ = nullptr;
    CAnsiString className_;
    CAnsiString windowName_;
    CAnsiString menuName_;
    UINT classStyle_ = 0;
    Platform::HICON icon_ = nullptr;
    Platform::HICON smallIcon_ = nullptr;
    Platform::HCURSOR cursor_ = nullptr;
    Platform::HBRUSH background_ = nullptr;
    Platform::DWORD exStyle_ = 0;
    Platform::DWORD style_ = 0;
    int x_ = Platform::CW_USEDEFAULT;
    int y_ = Platform::CW_USEDEFAULT;
    int width_ = Platform::CW_USEDEFAULT;
    int height_ = Platform::CW_USEDEFAULT;
    Platform::HMENU menu_ = nullptr;
};

} // namespace Common
