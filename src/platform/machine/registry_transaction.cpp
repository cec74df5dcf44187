// A caller may make several changes one transaction (RegBeginTransaction). The
// transaction belongs to the thread that began it: that thread's calls run
// inside it, the calls of the process's other threads wait until it ends (at
// Store::Enter), and the store's own multi-statement changes become savepoints
// within it.
#include "platform/base/errors.h"
#include "platform/machine/registry.h"
#include "platform/machine/registry_store.h"

#include <unistd.h>

namespace Platform {

namespace RegistryDetail {

DWORD Store::BeginCallerTransaction() {
    if (txnDepth_ != 0) {
        if (TransactionLost())
            return ERROR_REGISTRY_IO_FAILED;
        DWORD error = Exec(kSavepoint);
        if (error == ERROR_SUCCESS)
            ++txnDepth_;
        return error;
    }
    DWORD error = Exec(kBegin);
    if (error != ERROR_SUCCESS)
        return error;
    txnDepth_ = 1;
    txnThread_ = std::this_thread::get_id();
    return ERROR_SUCCESS;
}

DWORD Store::EndCallerTransaction(bool commit, bool* ended) {
    *ended = false;
    if (txnDepth_ == 0 || txnThread_ != std::this_thread::get_id())
        return ERROR_INVALID_FUNCTION;
    DWORD error = ERROR_SUCCESS;
    bool lost = TransactionLost();
    if (lost) {
        error = commit ? ERROR_REGISTRY_IO_FAILED : ERROR_SUCCESS;
    } else if (txnDepth_ > 1) {
        if (!commit)
            error = Exec(kRollbackTo);
        DWORD released = Exec(kRelease);
        if (error == ERROR_SUCCESS)
            error = released;
    } else {
        error = Exec(commit ? kCommit : kRollback);
        if (commit && error != ERROR_SUCCESS && sqlite3_get_autocommit(db_) == 0)
            return error;
    }
    *ended = true;
    if (--txnDepth_ == 0 || lost) {
        txnDepth_ = 0;
        txnThread_ = std::thread::id();
        turn_.notify_all();
    }
    return error;
}

} // namespace RegistryDetail

using RegistryDetail::CurrentStore;
using RegistryDetail::Store;

namespace {

// The store of the calling thread's open transaction, kept so that the
// transaction ends where it began even when the current root changes meanwhile.
thread_local std::shared_ptr<Store> transactionStore;
thread_local int transactionDepth = 0;

DWORD EndTransaction(bool commit) {
    std::shared_ptr<Store> store = transactionStore;
    if (store == nullptr || transactionDepth == 0 || store->Owner() != getpid())
        return ERROR_INVALID_FUNCTION;
    DWORD error;
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock = store->Enter();
        error = store->EndCallerTransaction(commit, &ended);
        if (ended && store->Depth() == 0)
            transactionDepth = 1; // a lost transaction ends every level at once
    }
    if (ended && --transactionDepth == 0)
        transactionStore.reset();
    return error;
}

} // namespace

DWORD RegBeginTransaction() {
    std::shared_ptr<Store> store = transactionStore;
    if (store == nullptr || store->Owner() != getpid()) {
        transactionStore.reset();
        transactionDepth = 0;
        DWORD error = CurrentStore(&store);
        if (error != ERROR_SUCCESS)
            return error;
    }
    std::unique_lock<std::mutex> lock = store->Enter();
    DWORD error = store->BeginCallerTransaction();
    if (error != ERROR_SUCCESS)
        return error;
    transactionStore = store;
    ++transactionDepth;
    return ERROR_SUCCESS;
}

DWORD RegCommitTransaction() {
    return EndTransaction(true);
}

DWORD RegRollbackTransaction() {
    return EndTransaction(false);
}

} // namespace Platform
