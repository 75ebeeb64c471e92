// The GLib holders: a sinking adopt of a floating object leaves exactly one
// reference; every counted type is released once, when its last holder ends.
#include <gtest/gtest.h>

#include <functional>

#include "platform/gtk/GRef.h"

namespace torvane::gtk {
namespace {

void countRelease(gpointer counter) { ++*static_cast<int*>(counter); }

TEST(GRef, SinkingAFloatingObjectLeavesExactlyOneReference) {
    GObject* raw = G_OBJECT(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
    ASSERT_TRUE(g_object_is_floating(raw));
    GObject* watched = raw;
    g_object_add_weak_pointer(raw, reinterpret_cast<gpointer*>(&watched));
    {
        auto held = sinkGRef(raw);
        EXPECT_FALSE(g_object_is_floating(held.get()));
        EXPECT_EQ(held->ref_count, 1u);
    }
    EXPECT_EQ(watched, nullptr);
}

TEST(GRef, SinkingAFloatingVariantOwnsIt) {
    int released = 0;
    auto bytes = adoptGRef(g_bytes_new_with_free_func("x", 1, countRelease, &released));
    {
        auto held = sinkGRef(g_variant_new_from_bytes(G_VARIANT_TYPE_BYTE, bytes.get(), TRUE));
        EXPECT_FALSE(g_variant_is_floating(held.get()));
        bytes.reset();
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
}

TEST(GRef, EachCountedTypeIsReleasedOnceWithItsLastHolder) {
    struct Case {
        const char* name;
        // Makes a value that bumps the counter when it is freed, held by the returned holders.
        std::function<std::pair<std::function<void()>, std::function<void()>>(int*)> make;
    };
    // Each case: a first holder, a copy (retain), then both dropped in turn.
    auto holders = [](auto ref) {
        auto first = std::make_shared<decltype(ref)>(std::move(ref));
        auto second = std::make_shared<decltype(ref)>(*first);
        return std::pair<std::function<void()>, std::function<void()>>{[first] { first->reset(); },
                                                                       [second] { second->reset(); }};
    };
    const Case cases[] = {
        {"GObject",
         [&](int* released) {
             GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
             g_object_weak_ref(
                 object, [](gpointer counter, GObject*) { countRelease(counter); }, released);
             return holders(adoptGRef(object));
         }},
        {"GSource",
         [&](int* released) {
             GSource* source = g_idle_source_new();
             g_source_set_callback(
                 source, [](gpointer) { return G_SOURCE_REMOVE; }, released, countRelease);
             return holders(adoptGRef(source));
         }},
        {"GVariant",
         [&](int* released) {
             GBytes* data = g_bytes_new_with_free_func("x", 1, countRelease, released);
             GVariant* variant = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_BYTE, data, TRUE));
             g_bytes_unref(data);  // the variant holds its own
             return holders(adoptGRef(variant));
         }},
        {"GBytes",
         [&](int* released) { return holders(adoptGRef(g_bytes_new_with_free_func("x", 1, countRelease, released))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int released = 0;
        auto [dropFirst, dropSecond] = c.make(&released);
        dropFirst();
        EXPECT_EQ(released, 0);
        dropSecond();
        EXPECT_EQ(released, 1);
    }
}

TEST(GRef, ReleaseHandsTheReferenceOver) {
    int released = 0;
    auto held = adoptGRef(g_bytes_new_with_free_func("x", 1, countRelease, &released));
    GBytes* raw = held.release();
    EXPECT_FALSE(held);
    held.reset();
    EXPECT_EQ(released, 0);
    g_bytes_unref(raw);
    EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace torvane::gtk
