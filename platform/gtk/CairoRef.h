#pragma once
// Sole owners of cairo objects, destroyed with their type's own call:
// `CairoPtr<cairo_surface_t> surface(cairo_image_surface_create(...));`.
#include <cairo.h>

#include <memory>

namespace torvane::gtk {

template <typename T>
struct CairoDeleter;

template <>
struct CairoDeleter<cairo_t> {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
template <>
struct CairoDeleter<cairo_surface_t> {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
template <>
struct CairoDeleter<cairo_region_t> {
    void operator()(cairo_region_t* region) const { cairo_region_destroy(region); }
};

template <typename T>
using CairoPtr = std::unique_ptr<T, CairoDeleter<T>>;

}  // namespace torvane::gtk
