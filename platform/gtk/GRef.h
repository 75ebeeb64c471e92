#pragma once
// RAII holders for GLib/GObject values, after WebKit's GRefPtr and GUniquePtr.
// Adopting a reference is a named call (adoptGRef, sinkGRef, GRefPtr::retain);
// there is no implicit conversion to the raw pointer.
#include <glib-object.h>

#include <memory>
#include <utility>

namespace torvane::gtk {

// How a type is referenced. The primary template serves every GObject type;
// other reference-counted GLib types have a specialisation here, and a
// library type (a WebKit boxed type, say) may add its own beside its use.
template <typename T>
struct GRefTraits {
    static void ref(T* ptr) { g_object_ref(ptr); }
    static void unref(T* ptr) { g_object_unref(ptr); }
    static bool isFloating(T* ptr) { return g_object_is_floating(ptr); }
    static void refSink(T* ptr) { g_object_ref_sink(ptr); }
};

template <>
struct GRefTraits<GSource> {
    static void ref(GSource* ptr) { g_source_ref(ptr); }
    static void unref(GSource* ptr) { g_source_unref(ptr); }
};

template <>
struct GRefTraits<GVariant> {
    static void ref(GVariant* ptr) { g_variant_ref(ptr); }
    static void unref(GVariant* ptr) { g_variant_unref(ptr); }
    static bool isFloating(GVariant* ptr) { return g_variant_is_floating(ptr); }
    static void refSink(GVariant* ptr) { g_variant_ref_sink(ptr); }
};

template <>
struct GRefTraits<GBytes> {
    static void ref(GBytes* ptr) { g_bytes_ref(ptr); }
    static void unref(GBytes* ptr) { g_bytes_unref(ptr); }
};

template <>
struct GRefTraits<GMainContext> {
    static void ref(GMainContext* ptr) { g_main_context_ref(ptr); }
    static void unref(GMainContext* ptr) { g_main_context_unref(ptr); }
};

template <>
struct GRefTraits<GMainLoop> {
    static void ref(GMainLoop* ptr) { g_main_loop_ref(ptr); }
    static void unref(GMainLoop* ptr) { g_main_loop_unref(ptr); }
};

template <typename T>
class GRefPtr {
public:
    GRefPtr() = default;
    GRefPtr(std::nullptr_t) {}
    GRefPtr(const GRefPtr& other) : ptr_(other.ptr_) {
        if (ptr_) GRefTraits<T>::ref(ptr_);
    }
    GRefPtr(GRefPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    GRefPtr& operator=(GRefPtr other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~GRefPtr() {
        if (ptr_) GRefTraits<T>::unref(ptr_);
    }

    // Takes a new reference to an object owned elsewhere.
    static GRefPtr retain(T* ptr) {
        GRefPtr ref;
        ref.ptr_ = ptr;
        if (ptr) GRefTraits<T>::ref(ptr);
        return ref;
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    void reset() { GRefPtr().swap(*this); }
    void swap(GRefPtr& other) noexcept { std::swap(ptr_, other.ptr_); }
    // Hands the reference to the caller, for an argument that takes it over.
    [[nodiscard]] T* release() { return std::exchange(ptr_, nullptr); }

    template <typename U>
    friend GRefPtr<U> adoptGRef(U* ptr);
    template <typename U>
    friend GRefPtr<U> sinkGRef(U* ptr);

private:
    T* ptr_ = nullptr;
};

// Takes over a reference the caller already owns (a "transfer full" return).
// A floating reference is not owned yet: sinkGRef is the call for it.
template <typename T>
GRefPtr<T> adoptGRef(T* ptr) {
    if constexpr (requires { GRefTraits<T>::isFloating(ptr); }) {
        g_warn_if_fail(!ptr || !GRefTraits<T>::isFloating(ptr));
    }
    GRefPtr<T> ref;
    ref.ptr_ = ptr;
    return ref;
}

// Takes over a floating reference (a new GInitiallyUnowned such as a widget,
// a GVariant from g_variant_new) by sinking it: the holder then owns exactly
// the one reference, and a container that adds the object later takes its own.
template <typename T>
GRefPtr<T> sinkGRef(T* ptr) {
    GRefPtr<T> ref;
    if (ptr) {
        g_warn_if_fail(GRefTraits<T>::isFloating(ptr));
        GRefTraits<T>::refSink(ptr);
    }
    ref.ptr_ = ptr;
    return ref;
}

// Sole owners of values GLib frees rather than counts: `GUniquePtr<char>` for a
// g_free'd string, `GUniquePtr<GError>`, `GUniquePtr<GList>` (the list, not its items).
template <typename T>
struct GPtrDeleter;

template <>
struct GPtrDeleter<char> {
    void operator()(char* ptr) const { g_free(ptr); }
};
template <>
struct GPtrDeleter<char*> {
    void operator()(char** ptr) const { g_strfreev(ptr); }
};
template <>
struct GPtrDeleter<GError> {
    void operator()(GError* ptr) const { g_error_free(ptr); }
};
template <>
struct GPtrDeleter<GList> {
    void operator()(GList* ptr) const { g_list_free(ptr); }
};

template <typename T>
using GUniquePtr = std::unique_ptr<T, GPtrDeleter<T>>;

// An out-parameter for GError**: `GErrorOut error; call(..., error.out()); if (error) ...`.
class GErrorOut {
public:
    GErrorOut() = default;
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;
    ~GErrorOut() {
        if (raw_) GPtrDeleter<GError>()(raw_);
    }

    GError** out() { return &raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    const GError* get() const { return raw_; }
    const char* message() const { return raw_ ? raw_->message : ""; }

private:
    GError* raw_ = nullptr;
};

}  // namespace torvane::gtk
