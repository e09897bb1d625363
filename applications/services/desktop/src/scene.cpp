/*
 * Runs the life cycle of one screen: a scene owns a view, a copy of its callback table and an
 * untyped data pointer that is stored here but not freed. The view starts disabled, is enabled
 * only after on_enter has run and is disabled before on_exit runs, so the hooks can build and drop
 * what it shows. Each function puts its scene, or the table for scene_alloc, through molt_check
 * before using it.
 */
#include <desktop/scene.h>

#include <molt/core/check.h>
#include <molt/core/memmgr.h>

#include <atomic>
#include <new>

struct Scene {
    SceneCallbacks callbacks;
    View* view;
    void* data;
    std::atomic<bool> entered;
};

extern "C" Scene* scene_alloc(const SceneCallbacks* callbacks, void* context) {
    molt_check(callbacks);
    auto* scene = new (molt_malloc(sizeof(Scene))) Scene{};
    scene->callbacks = *callbacks;
    scene->view = view_alloc();
    view_set_enabled(scene->view, false);
    // Comes last because hooks fetch the view with scene_get_view; an empty slot is skipped.
    if (scene->callbacks.on_alloc) {
        scene->callbacks.on_alloc(scene, context);
    }
    return scene;
}

extern "C" void scene_free(Scene* scene) {
    molt_check(scene);
    view_free(scene->view);
    // The object was built by placement new in molt_malloc memory, so destroying it and releasing
    // the memory are separate steps.
    scene->~Scene();
    molt_free(scene);
}

extern "C" void scene_enter(Scene* scene, void* context) {
    molt_check(scene);
    if (scene->callbacks.on_enter) {
        scene->callbacks.on_enter(scene, context);
    }
    scene->entered = true;
    view_set_enabled(scene->view, true);
}

extern "C" void scene_exit(Scene* scene, void* context) {
    molt_check(scene);
    view_set_enabled(scene->view, false);
    scene->entered = false;
    if (scene->callbacks.on_exit) {
        scene->callbacks.on_exit(scene, context);
    }
}

extern "C" bool scene_event(Scene* scene, uint32_t event, void* data) {
    molt_check(scene);
    return scene->callbacks.on_event ? scene->callbacks.on_event(scene, event, data) : false;
}

extern "C" bool scene_is_entered(const Scene* scene) {
    molt_check(scene);
    return scene->entered;
}

extern "C" View* scene_get_view(Scene* scene) {
    molt_check(scene);
    return scene->view;
}

extern "C" void scene_set_data(Scene* scene, void* data) {
    molt_check(scene);
    scene->data = data;
}

extern "C" void* scene_get_data(Scene* scene) {
    molt_check(scene);
    return scene->data;
}
