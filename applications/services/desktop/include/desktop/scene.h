// A desktop scene: one view and the callbacks that build it on entry and tear it down on exit.
// Scenes are allocated once by the desktop and entered and left on the desktop thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <gui/view.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Scene Scene;

typedef struct {
    void (*on_alloc)(Scene* scene, void* context);
    void (*on_enter)(Scene* scene, void* context);
    void (*on_exit)(Scene* scene, void* context);
    bool (*on_event)(Scene* scene, uint32_t event, void* data);
} SceneCallbacks;

/* Allocates the scene and its view (disabled), then calls on_alloc. */
Scene* scene_alloc(const SceneCallbacks* callbacks, void* context);
void scene_free(Scene* scene);
/* on_enter, then the view is enabled. */
void scene_enter(Scene* scene, void* context);
/* The view is disabled, then on_exit. */
void scene_exit(Scene* scene, void* context);
/* on_event's answer; false without a handler. */
bool scene_event(Scene* scene, uint32_t event, void* data);
/* True between scene_enter and scene_exit. */
bool scene_is_entered(const Scene* scene);
View* scene_get_view(Scene* scene);
void scene_set_data(Scene* scene, void* data);
void* scene_get_data(Scene* scene);

#ifdef __cplusplus
}
#endif
