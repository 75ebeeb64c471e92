#pragma once
// RAII holders for GLib/GObject values. Adopting a reference is a named call
// (adoptGRef); there is no implicit conversion to the raw pointer.
#include <glib-object.h>

#include <memory>
#include <utility>

namespace torvane::gtk {

template <typename T>
class GRefPtr {
public:
    GRefPtr() = default;
    GRefPtr(std::nullptr_t) {}
    GRefPtr(const GRefPtr& other) : ptr_(other.ptr_) {
        if (ptr_) g_object_ref(ptr_);
    }
    GRefPtr(GRefPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    GRefPtr& operator=(GRefPtr other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~GRefPtr() {
        if (ptr_) g_object_unref(ptr_);
    }

    // Takes a new reference to an object owned elsewhere.
    static GRefPtr retain(T* ptr) {
        GRefPtr ref;
        ref.ptr_ = ptr;
        if (ptr) g_object_ref(ptr);
        return ref;
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    void reset() { GRefPtr().swap(*this); }
    void swap(GRefPtr& other) noexcept { std::swap(ptr_, other.ptr_); }

    template <typename U>
    friend GRefPtr<U> adoptGRef(U* ptr);

private:
    T* ptr_ = nullptr;
};

// Takes over a reference the caller already owns (a "transfer full" return).
template <typename T>
GRefPtr<T> adoptGRef(T* ptr) {
    GRefPtr<T> ref;
    ref.ptr_ = ptr;
    return ref;
}

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GVariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GBytesDeleter {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};

using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

// An out-parameter for GError**: `GErrorOut error; call(..., error.out()); if (error) ...`.
class GErrorOut {
public:
    GError** out() { return &raw_; }
    ~GErrorOut() {
        if (raw_) g_error_free(raw_);
    }
    explicit operator bool() const { return raw_ != nullptr; }
    const GError* get() const { return raw_; }
    const char* message() const { return raw_ ? raw_->message : ""; }

private:
    GError* raw_ = nullptr;
};

}  // namespace torvane::gtk
