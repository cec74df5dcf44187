#include "common/sync.h"

#include "platform/base/errors.h"
#include "platform/base/handle.h"
#include "platform/threads/sync.h"

namespace Common {

// --- CWinHandle ----------------------------------------------------------------

CWinHandle::~CWinHandle() {
    CWinHandle::Close();
}

void CWinHandle::Close() {
    if (Platform::IsValidHandle(handle_))
        Platform::CloseHandle(handle_);
    handle_ = nullptr;
}

bool CWinHandle::IsOpen() const {
    return Platform::IsValidHandle(handle_);
}

void CWinHandle::Attach(HANDLE handle) {
    // Without this test, attaching the handle already held would close it and then keep the dead
    // value.
    if (handle == handle_)
        return;
    Close();
    handle_ = handle;
}

HANDLE CWinHandle::Detach() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
}

// --- CMutexSynchronizer --------------------------------------------------------

CMutexSynchronizer::~CMutexSynchronizer() {
    if (IsOpen())
        Platform::ReleaseMutex(handle_);
    Close();
}

DWORD CMutexSynchronizer::Create(const char* name, bool initialOwner) {
    Close();
    handle_ = Platform::CreateMutex(name, initialOwner);
    // Read even on success, because an existing mutex also gives a valid handle and only this code
    // tells the two cases apart.
    return Platform::GetLastError();
}

DWORD CMutexSynchronizer::Lock(const DWORD* waitMs) {
    DWORD result = Platform::WaitForSingleObject(handle_, waitMs != nullptr ? *waitMs : Platform::INFINITE);
    if (result == Platform::WAIT_FAILED)
        return Platform::GetLastError();
    return result;
}

DWORD CMutexSynchronizer::Unlock() {
    return Platform::ReleaseMutex(handle_) ? Platform::ERROR_SUCCESS : Platform::GetLastError();
}

// --- CEventSynchronizer --------------------------------------------------------

DWORD CEventSynchronizer::Create() {
    Close();
    handle_ = Platform::CreateEvent(false, false);
    return handle_ != nullptr ? Platform::ERROR_SUCCESS : Platform::GetLastError();
}

DWORD CEventSynchronizer::Lock(const DWORD* /*waitMs*/) {
    // Does not wait: it clears the signal, so that a wait on Handle() blocks until the next
    // Unlock.
    return Platform::ResetEvent(handle_) ? Platform::ERROR_SUCCESS : Platform::GetLastError();
}

DWORD CEventSynchronizer::Unlock() {
    return Platform::SetEvent(handle_) ? Platform::ERROR_SUCCESS : Platform::GetLastError();
}

} // namespace Common
