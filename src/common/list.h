// CMyList: an internally locked doubly linked list of owned copies, with a cursor
// so that reading in index order costs one step per item.
#pragma once

#include "common/sync.h"

#include <cstddef>
#include <utility>

namespace Common {

// A list node holds its item inline: one allocation per item.
template <class T>
class CNode {
public:
    explicit CNode(const T& item) : item_(item) {}
    explicit CNode(T&& item) : item_(std::move(item)) {}
    virtual ~CNode() = default;
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    T item_;
    CNode* next_ = nullptr;
    CNode* prev_ = nullptr;
};

template <class T>
class CMyList {
public:
    CMyList() = default;
    virtual ~CMyList() { ClearNodes(); }
    CMyList(const CMyList& other) {
        CScopedLock lock(other.lock_);
        try {
            for (CNode<T>* n = other.first_; n != nullptr; n = n->next_)
                Add(n->item_);
        } catch (...) {
            ClearNodes();
            throw;
        }
    }
    CMyList& operator=(const CMyList&) = delete;

    // Appends a copy at the end; the cursor moves to it.
    void Add(const T& item) { Append(new CNode<T>(item)); }
    void Add(T&& item) { Append(new CNode<T>(std::move(item))); }

    // The item at the 0-based index, or null when out of range; the cursor moves there.
    T* GetAt(std::size_t index) {
        CScopedLock lock(lock_);
        CNode<T>* node = Walk(index);
        return node != nullptr ? &node->item_ : nullptr;
    }
    const T* GetAt(std::size_t index) const {
        CScopedLock lock(lock_);
        CNode<T>* node = Walk(index);
        return node != nullptr ? &node->item_ : nullptr;
    }

    // Removes and frees the item; out of range does nothing.
    void RemoveAt(std::size_t index) {
        CScopedLock lock(lock_);
        CNode<T>* node = Walk(index);
        if (node == nullptr)
            return;
        (node->prev_ ? node->prev_->next_ : first_) = node->next_;
        (node->next_ ? node->next_->prev_ : last_) = node->prev_;
        --count_;
        // The cursor moves to the item that took the index, else to the one before.
        if (node->next_ != nullptr) {
            cursor_ = node->next_;
            cursorIndex_ = index;
        } else {
            cursor_ = node->prev_;
            cursorIndex_ = index > 0 ? index - 1 : 0;
        }
        delete node;
    }

    // Index of the first item equal to the value (for strings: without regard to
    // case); Count() when there is none.
    template <class U>
    std::size_t IndexOf(const U& value) const {
        CScopedLock lock(lock_);
        std::size_t i = 0;
        for (CNode<T>* n = first_; n != nullptr; n = n->next_, ++i)
            if (n->item_ == value)
                return i;
        return count_;
    }

    std::size_t Count() const {
        CScopedLock lock(lock_);
        return count_;
    }
    bool IsEmpty() const { return Count() == 0; }

    // Frees all items. The freed memory stays with the heap for the next use (a
    // list is usually refilled at once); giving memory back to the system is for
    // a caller to decide (Platform::HeapCompact).
    void Clear() {
        CScopedLock lock(lock_);
        ClearNodes();
    }

    // Calls f(item) for every item in order, under the list's lock.
    template <class F>
    void ForEach(F&& f) const {
        CScopedLock lock(lock_);
        for (CNode<T>* n = first_; n != nullptr; n = n->next_)
            f(n->item_);
    }

private:
    void Append(CNode<T>* node) {
        CScopedLock lock(lock_);
        node->prev_ = last_;
        (last_ ? last_->next_ : first_) = node;
        last_ = node;
        cursor_ = node;
        cursorIndex_ = count_++;
    }

    void ClearNodes() {
        CNode<T>* n = first_;
        while (n != nullptr) {
            CNode<T>* next = n->next_;
            delete n;
            n = next;
        }
        first_ = last_ = cursor_ = nullptr;
        count_ = cursorIndex_ = 0;
    }

    // Walks from the nearest of cursor, first and last node; on a tie the cursor
    // is preferred, then the first node.
    CNode<T>* Walk(std::size_t index) const {
        if (index >= count_)
            return nullptr;
        std::size_t fromFirst = index;
        std::size_t fromLast = count_ - 1 - index;
        std::size_t fromCursor = cursor_ == nullptr     ? count_
                                 : index > cursorIndex_ ? index - cursorIndex_
                                                        : cursorIndex_ - index;
        CNode<T>* node;
        if (cursor_ != nullptr && fromCursor <= fromFirst && fromCursor <= fromLast) {
            node = cursor_;
            for (std::size_t i = cursorIndex_; i < index; ++i)
                node = node->next_;
            for (std::size_t i = cursorIndex_; i > index; --i)
                node = node->prev_;
        } else if (fromFirst <= fromLast) {
            node = first_;
            for (std::size_t i = 0; i < index; ++i)
                node = node->next_;
        } else {
            node = last_;
            for (std::size_t i = count_ - 1; i > index; --i)
                node = node->prev_;
        }
        cursor_ = node;
        cursorIndex_ = index;
        return node;
    }

    mutable CCSSynchronizer lock_;
    std::size_t count_ = 0;
    // The cursor is a reading aid, so reading a const list moves it too.
    mutable std::size_t cursorIndex_ = 0;
    CNode<T>* first_ = nullptr;
    CNode<T>* last_ = nullptr;
    mutable CNode<T>* cursor_ = nullptr;
};

} // namespace Common
