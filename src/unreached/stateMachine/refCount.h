#pragma once

// Reference counting for the objects the HTTP client and server libraries share between threads.
// Thread-safety: the count is changed only under the object's own m_countLock; the object is deleted on the thread
// that drops the last reference, after that lock is released.

#include "runtime/threading.h"

class refCountBaseMT {
public:
    refCountBaseMT() = default;
    refCountBaseMT(const refCountBaseMT &) = delete;
    refCountBaseMT &operator=(const refCountBaseMT &) = delete;
    virtual ~refCountBaseMT() = default;

    void addReference() {
        BRQ_namespace::mutexLocker l(m_countLock);
        ++m_count;
    }
    // The count as it was before the decrement.
    int dropReference() {
        BRQ_namespace::mutexLocker l(m_countLock);
        return m_count--;
    }
    int referenceCount() {
        BRQ_namespace::mutexLocker l(m_countLock);
        return m_count;
    }

private:
    int m_count = 0;
    BRQ_namespace::mutex m_countLock;
};

// Owns one count of a refCountBaseMT-derived object, or holds null.
template <class T> class refPtr {
public:
    refPtr() = default;
    refPtr(T *p) : m_ptr(p) { take(); }
    refPtr(const refPtr &other) : m_ptr(other.m_ptr) { take(); }
    // A pointer to a derived class converts to a pointer to its base.
    template <class U> refPtr(const refPtr<U> &other) : m_ptr(other.get()) { take(); }
    ~refPtr() { release(); }

    refPtr &operator=(const refPtr &other) {
        if (other.m_ptr == m_ptr)
            return *this;
        T *incoming = other.m_ptr;
        if (incoming)
            static_cast<refCountBaseMT *>(incoming)->addReference();
        release();
        m_ptr = incoming;
        return *this;
    }

    void release() {
        if (!m_ptr)
            return;
        refCountBaseMT *base = m_ptr;
        m_ptr = nullptr;
        if (base->dropReference() == 1)
            delete base;
    }

    T *get() const { return m_ptr; }
    T *operator->() const { return m_ptr; }
    T &operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    bool operator==(const refPtr &other) const { return m_ptr == other.m_ptr; }
    bool operator!=(const refPtr &other) const { return m_ptr != other.m_ptr; }

private:
    void take() {
        if (m_ptr)
            static_cast<refCountBaseMT *>(m_ptr)->addReference();
    }

    T *m_ptr = nullptr;
};
