// Message queues, window classes and windows of the machine.
//
// Every thread that asks for messages (GetMessage, PeekMessage, PostQuitMessage,
// MessageQueueDescriptor), sends one (SendMessage) or creates a window gets a
// message queue; it goes with the thread. A queue is an eventfd underneath, so a
// thread can wait on its queue beside other handles and descriptors
// (MsgWaitForMultipleObjects, or MessageQueueDescriptor with
// WaitForObjectsAndDescriptors).
//
// A window belongs to the thread that created it: its messages are delivered on
// that thread only, sent ones while that thread is inside GetMessage,
// PeekMessage or a send of its own. A thread that sends to itself calls the
// window procedure directly.
//
// Every top-level window is also reachable by the other processes of the same
// machine root: it listens on a Unix socket in the root's windows/ folder, whose
// name carries the process, the window's number, its class and its title
// (windows/<pid>+<number>+<class>+<title>, each text field kept as it is when
// it is made of letters, digits, " ", "-", "_" and ".", with %XX for other
// bytes, or "#" and a 64-bit hash of its lower-case form when the name would be
// too long). FindWindow reads names, never connects. Only the machine root's
// users reach a window: the socket file is owned by the machine's users group
// with mode 0660 (0600 without that group), and both ends check the other's
// credentials: root, the same user, or a member of machine.ini [Security]
// UsersGroup. Across processes only the messages whose parameters the system
// defines carry data: WM_COPYDATA (the COPYDATASTRUCT and its bytes),
// WM_DEVICECHANGE (the DEV_BROADCAST record of the device events), WM_SETTINGCHANGE
// (the section text); every other message carries its two numbers. A window's
// socket goes with the window; one whose process has gone is skipped and
// removed by whoever comes across it.
#pragma once

#include "platform/base/handle.h"
#include "platform/base/types.h"

#include <cstdint>
#include <string>

namespace Platform {

using UINT = unsigned int;
using ATOM = WORD;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;

// A window: a number that names a window of this or another process of the
// machine root; never dereferenced.
struct HWND__;
using HWND = HWND__*;
// Handles the window class record carries for its callers; the machine draws
// nothing, so they are kept and handed back only.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HMENU__;
using HMENU = HMENU__*;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using WNDENUMPROC = bool (*)(HWND, LPARAM);

// Every top-level window of the machine root.
inline HWND const HWND_BROADCAST = reinterpret_cast<HWND>(std::uintptr_t{0xFFFF});

constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

// --- Messages -----------------------------------------------------------------

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_WININICHANGE = 0x001A;
constexpr UINT WM_SETTINGCHANGE = WM_WININICHANGE;
constexpr UINT WM_COPYDATA = 0x004A;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

struct POINT {
    LONG x = 0;
    LONG y = 0;
};

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
    POINT pt;
};

// WM_COPYDATA: wParam is the sending window, lParam points at this record.
struct COPYDATASTRUCT {
    ULONG_PTR dwData = 0;
    DWORD cbData = 0;
    void* lpData = nullptr;
};

// WM_DEVICECHANGE: wParam is the event; for the device events lParam points at
// a record that begins with this header.
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEQUERYREMOVE = 0x8001;
constexpr WPARAM DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
constexpr WPARAM DBT_DEVICEREMOVEPENDING = 0x8003;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr WPARAM DBT_DEVICETYPESPECIFIC = 0x8005;
constexpr WPARAM DBT_CUSTOMEVENT = 0x8006;

constexpr DWORD DBT_DEVTYP_OEM = 0;
constexpr DWORD DBT_DEVTYP_VOLUME = 2;
constexpr DWORD DBT_DEVTYP_PORT = 3;

struct DEV_BROADCAST_HDR {
    DWORD dbch_size = 0;
    DWORD dbch_devicetype = 0;
    DWORD dbch_reserved = 0;
};

// The volume record: bit n of the unit mask is drive letter A plus n.
constexpr WORD DBTF_MEDIA = 0x0001;
constexpr WORD DBTF_NET = 0x0002;

struct DEV_BROADCAST_VOLUME {
    DWORD dbcv_size = sizeof(DEV_BROADCAST_VOLUME);
    DWORD dbcv_devicetype = DBT_DEVTYP_VOLUME;
    DWORD dbcv_reserved = 0;
    DWORD dbcv_unitmask = 0;
    WORD dbcv_flags = 0;
};

// The largest device record carried to another process.
constexpr DWORD kMaxDeviceRecord = 4096;

// --- Window classes and windows -------------------------------------------------

struct WNDCLASS {
    UINT style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    HINSTANCE hInstance = nullptr;
    HICON hIcon = nullptr;
    HCURSOR hCursor = nullptr;
    HBRUSH hbrBackground = nullptr;
    const char* lpszMenuName = nullptr;
    const char* lpszClassName = nullptr;
};

// What WM_NCCREATE and WM_CREATE point at.
struct CREATESTRUCT {
    void* lpCreateParams = nullptr;
    HINSTANCE hInstance = nullptr;
    HMENU hMenu = nullptr;
    HWND hwndParent = nullptr;
    int cy = 0;
    int cx = 0;
    int y = 0;
    int x = 0;
    LONG style = 0;
    const char* lpszName = nullptr;
    const char* lpszClass = nullptr;
    DWORD dwExStyle = 0;
};

// Indexes of GetWindowLongPtr; 0 and up address the window's extra bytes.
constexpr int GWLP_WNDPROC = -4;
constexpr int GWLP_HINSTANCE = -6;
constexpr int GWLP_HWNDPARENT = -8;
constexpr int GWLP_ID = -12;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWLP_USERDATA = -21;

// Registers a class of this process (names compared without regard to case;
// the instance does not take part). Returns its atom, or 0 with last error 1410
// (ERROR_CLASS_ALREADY_EXISTS) for a name already registered, 87 for a missing
// name or procedure or negative extra sizes.
ATOM RegisterClass(const WNDCLASS& windowClass);

// Removes a class; false with 1411 when there is none, 1412 while windows of it exist.
bool UnregisterClass(const char* className, HINSTANCE instance);

// Creates a window of a registered class, owned by the calling thread, and sends
// it WM_NCCREATE and WM_CREATE with a CREATESTRUCT. A window without a parent is
// top-level and gets its socket. Null with last error 1407 for an unknown class,
// 1400 for a parent that is no window of this thread's process, or the code of
// the failing socket call; a window whose WM_NCCREATE answers 0 or WM_CREATE
// answers -1 is destroyed again and null returned.
HWND CreateWindowEx(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);

// Sends WM_DESTROY and WM_NCDESTROY, destroys the window's children first and
// removes its socket. Only the owning thread may: others get 5; 1400 for no window.
bool DestroyWindow(HWND window);

// The default answers: WM_NCCREATE 1, WM_CLOSE destroys the window, others 0.
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The window procedure, instance, parent, id, styles, user value or the
// pointer-sized value at a byte offset of the window's extra bytes. Windows of
// this process only: 0 with 1400 for others, 1413 for an index out of range.
// The Set form returns the previous value (0 with the last error cleared when
// that was 0).
LONG_PTR GetWindowLongPtr(HWND window, int index);
LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value);
// The same for 32-bit values: GWL_STYLE, GWL_EXSTYLE, GWLP_ID and extra bytes.
LONG GetWindowLong(HWND window, int index);
LONG SetWindowLong(HWND window, int index, LONG value);

// True for a window of this process, or of another process of the machine root
// whose socket answers.
bool IsWindow(HWND window);

// The creating thread (0 for a window of another process) and, into *processId,
// the process. 0 with 1400 for no window.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);

// The class name and title of a window of this or another process; false with
// 1400 when there is no such window.
bool GetClassName(HWND window, std::string& className);
bool GetWindowText(HWND window, std::string& text);

// A top-level window of the machine root with this class and title (compared
// without regard to case; null for either matches any). Null with last error
// 1400 when there is none. A window of this process comes first.
HWND FindWindow(const char* className, const char* windowName);

// Calls the function for every top-level window of the machine root until it
// returns false. False when the function stopped it.
bool EnumWindows(WNDENUMPROC function, LPARAM parameter);

// --- Queues ------------------------------------------------------------------

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

// Puts a message into the queue of a thread of this process; false with 1444
// when that thread has no queue.
bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

// Puts a message into the queue of the window's thread, in this or another
// process (HWND_BROADCAST: of every top-level window). False with 1400 for no
// window, 1159 (ERROR_MESSAGE_SYNC_ONLY) for a message whose parameter points at
// data (WM_COPYDATA, and WM_DEVICECHANGE and WM_SETTINGCHANGE with a record).
bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Asks the calling thread's message loop to end: once the queue holds no other
// posted message, GetMessage returns WM_QUIT with the code as wParam.
void PostQuitMessage(int exitCode);

// Waits for the next posted message for the calling thread (window: its
// messages only; first/last: a range of messages, 0 and 0 for all), delivering
// sent messages meanwhile. 1 for a message, 0 for WM_QUIT, -1 with last error
// 1400 for a window filter that is no window of this thread.
int GetMessage(MSG* message, HWND window, UINT first, UINT last);

// The same without waiting: false when nothing is there. PM_REMOVE takes it.
bool PeekMessage(MSG* message, HWND window, UINT first, UINT last, UINT remove);

// There is no keyboard: nothing to translate; always false.
bool TranslateMessage(const MSG* message);

// Calls the window procedure of the message's window when it belongs to the
// calling thread; returns its result, else 0.
LRESULT DispatchMessage(const MSG* message);

// Sends a message and waits for its result (see the head of this file).
// HWND_BROADCAST sends to every top-level window in turn and returns 0. A
// window that cannot be reached gives 0 with last error 1400.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
constexpr UINT SMTO_NOTIMEOUTIFNOTHUNG = 0x0008;
constexpr UINT SMTO_ERRORONEXIT = 0x0020;

// A thread counts as hung when it has not looked at its queue for this long
// while not waiting in it.
constexpr DWORD kHungAfterMs = 5000;

// SendMessage with a time-out in ms. Nonzero with *result set when the window
// answered; 0 with last error 1460 (ERROR_TIMEOUT) when the time ran out or,
// with SMTO_ABORTIFHUNG, the window's thread is hung; 1400 for no window.
// HWND_BROADCAST sends to every top-level window of the machine root, those of
// other processes all at once, so a hung or dead window costs at most the
// time-out; nonzero when every window answered, else 0 with 1460.
LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                           UINT timeoutMs, DWORD_PTR* result);

// Waits for any of the objects or for a message in the calling thread's queue:
// WAIT_OBJECT_0 + count for the queue; otherwise as WaitForMultipleObjects.
// Sent messages that arrive meanwhile are delivered and the wait goes on.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, DWORD ms);

// The calling thread's queue as a descriptor for WaitForObjectsAndDescriptors:
// readable while something may be waiting in it. -1 with the last error when the
// queue cannot be made.
int MessageQueueDescriptor();

} // namespace Platform
