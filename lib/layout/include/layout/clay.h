// The UI layout engine: immediate-mode element declarations in, a flat list of render commands
// out. Each frame the caller opens and closes elements between Clay_BeginLayout and
// Clay_EndLayout; the engine sizes and places them and returns the commands in drawing order.
//
// Memory: one arena, sized once from the element, id and word capacities (Clay_MinMemorySize),
// handed over by the caller; the engine never allocates. Text given to the engine is copied
// into the frame's part of the arena, so the caller's buffers may change right after the call.
//
// See lib/layout/README.md for the rules of sizing, alignment, clipping and drawing order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t length = {};
    bool isStaticallyAllocated = {};
    const char* chars = {};
} Clay_String;

typedef struct {
    int32_t length = {};
    const char* chars = {};
    const char* baseChars = {};  // the whole text the slice was cut from
} Clay_StringSlice;

typedef struct {
    float width = {}, height = {};
} Clay_Dimensions;

typedef struct {
    float x = {}, y = {};
} Clay_Vector2;

typedef struct {
    float r = {}, g = {}, b = {}, a = {};
} Clay_Color;

typedef struct {
    float x = {}, y = {}, width = {}, height = {};
} Clay_BoundingBox;

typedef struct {
    uint32_t id = {};         // 0: no id
    uint32_t offset = {};     // the index given with CLAY_IDI
    uint32_t baseId = {};  // hash of the label (and seed) before the offset was mixed in
    Clay_String stringId = {};
} Clay_ElementId;

typedef struct {
    float topLeft = {}, topRight = {}, bottomLeft = {}, bottomRight = {};
} Clay_CornerRadius;

typedef enum : uint8_t {
    CLAY_LEFT_TO_RIGHT = 0,
    CLAY_TOP_TO_BOTTOM = 1,
} Clay_LayoutDirection;

typedef enum : uint8_t {
    CLAY_ALIGN_X_LEFT = 0,
    CLAY_ALIGN_X_RIGHT = 1,
    CLAY_ALIGN_X_CENTER = 2,
} Clay_LayoutAlignmentX;

typedef enum : uint8_t {
    CLAY_ALIGN_Y_TOP = 0,
    CLAY_ALIGN_Y_BOTTOM = 1,
    CLAY_ALIGN_Y_CENTER = 2,
} Clay_LayoutAlignmentY;

typedef enum : uint8_t {
    CLAY__SIZING_TYPE_FIT = 0,
    CLAY__SIZING_TYPE_GROW = 1,
    CLAY__SIZING_TYPE_PERCENT = 2,
    CLAY__SIZING_TYPE_FIXED = 3,
} Clay__SizingType;

typedef struct {
    Clay_LayoutAlignmentX x = {};
    Clay_LayoutAlignmentY y = {};
} Clay_ChildAlignment;

typedef struct {
    float min = {}, max = {};  // max 0 means no upper limit
} Clay_SizingMinMax;

typedef struct {
    Clay_SizingMinMax minMax = {};  // fit, grow, fixed (min = max = the size)
    float percent = {};             // percent: fraction 0 to 1 of the parent's content size
    Clay__SizingType type = {};
} Clay_SizingAxis;

typedef struct {
    Clay_SizingAxis width = {}, height = {};
} Clay_Sizing;

typedef struct {
    uint16_t left = {}, right = {}, top = {}, bottom = {};
} Clay_Padding;

typedef struct {
    Clay_Sizing sizing = {};
    Clay_Padding padding = {};
    uint16_t childGap = {};
    Clay_ChildAlignment childAlignment = {};
    Clay_LayoutDirection layoutDirection = {};
} Clay_LayoutConfig;

typedef enum : uint8_t {
    CLAY_TEXT_WRAP_WORDS = 0,     // break at spaces and line feeds
    CLAY_TEXT_WRAP_NEWLINES = 1,  // break at line feeds only
    CLAY_TEXT_WRAP_NONE = 2,      // one command with the whole text, measured as one piece
} Clay_TextElementConfigWrapMode;

typedef struct {
    Clay_Color textColor = {};
    uint16_t fontId = {};
    uint16_t fontSize = {};
    uint16_t letterSpacing = {};
    uint16_t lineHeight = {};  // 0: the measured height of the text
    Clay_TextElementConfigWrapMode wrapMode = {};
    void*userData = {};
} Clay_TextElementConfig;

typedef struct {
    void*imageData = {};
} Clay_ImageElementConfig;

typedef enum : uint8_t {
    CLAY_ATTACH_POINT_LEFT_TOP,
    CLAY_ATTACH_POINT_LEFT_CENTER,
    CLAY_ATTACH_POINT_LEFT_BOTTOM,
    CLAY_ATTACH_POINT_CENTER_TOP,
    CLAY_ATTACH_POINT_CENTER_CENTER,
    CLAY_ATTACH_POINT_CENTER_BOTTOM,
    CLAY_ATTACH_POINT_RIGHT_TOP,
    CLAY_ATTACH_POINT_RIGHT_CENTER,
    CLAY_ATTACH_POINT_RIGHT_BOTTOM,
} Clay_FloatingAttachPointType;

typedef struct {
    Clay_FloatingAttachPointType element = {};  // the point of the floating element ...
    Clay_FloatingAttachPointType parent = {};   // ... placed on this point of what it is attached to
} Clay_FloatingAttachPoints;

typedef enum : uint8_t {
    CLAY_ATTACH_TO_NONE = 0,    // not floating
    CLAY_ATTACH_TO_PARENT = 1,  // placed relative to the enclosing element, clipped like its children
    CLAY_ATTACH_TO_ROOT = 3,    // placed relative to the layout root, never clipped
} Clay_FloatingAttachToElement;

typedef struct {
    Clay_Vector2 offset = {};
    int16_t zIndex = {};
    Clay_FloatingAttachPoints attachPoints = {};
    Clay_FloatingAttachToElement attachTo = {};
} Clay_FloatingElementConfig;

typedef struct {
    bool horizontal = {};
    bool vertical = {};
    Clay_Vector2 childOffset = {};  // added to the children's positions (scrolling: Clay_GetScrollOffset())
} Clay_ClipElementConfig;

typedef struct {
    uint16_t left = {}, right = {}, top = {}, bottom = {};
    uint16_t betweenChildren = {};
} Clay_BorderWidth;

typedef struct {
    Clay_Color color = {};
    Clay_BorderWidth width = {};
} Clay_BorderElementConfig;

typedef struct {
    Clay_ElementId id = {};
    Clay_LayoutConfig layout = {};
    Clay_Color backgroundColor = {};
    Clay_CornerRadius cornerRadius = {};
    Clay_ImageElementConfig image = {};
    Clay_FloatingElementConfig floating = {};
    Clay_ClipElementConfig clip = {};
    Clay_BorderElementConfig border = {};
    void*userData = {};
} Clay_ElementDeclaration;

typedef enum : uint8_t {
    CLAY_RENDER_COMMAND_TYPE_NONE = 0,
    CLAY_RENDER_COMMAND_TYPE_RECTANGLE = 1,
    CLAY_RENDER_COMMAND_TYPE_BORDER = 2,
    CLAY_RENDER_COMMAND_TYPE_TEXT = 3,
    CLAY_RENDER_COMMAND_TYPE_IMAGE = 4,
    CLAY_RENDER_COMMAND_TYPE_SCISSOR_START = 5,
    CLAY_RENDER_COMMAND_TYPE_SCISSOR_END = 6,
    CLAY_RENDER_COMMAND_TYPE_CUSTOM = 7,
} Clay_RenderCommandType;

typedef struct {
    Clay_Color backgroundColor = {};
    Clay_CornerRadius cornerRadius = {};
} Clay_RectangleRenderData;

typedef struct {
    Clay_StringSlice stringContents = {};
    Clay_Color textColor = {};
    uint16_t fontId = {};
    uint16_t fontSize = {};
    uint16_t letterSpacing = {};
    uint16_t lineHeight = {};
} Clay_TextRenderData;

typedef struct {
    Clay_Color backgroundColor = {};
    Clay_CornerRadius cornerRadius = {};
    void*imageData = {};
} Clay_ImageRenderData;

typedef struct {
    Clay_Color color = {};
    Clay_CornerRadius cornerRadius = {};
    Clay_BorderWidth width = {};
} Clay_BorderRenderData;

typedef struct {
    bool horizontal = {};
    bool vertical = {};
} Clay_ClipRenderData;

typedef union {
    Clay_RectangleRenderData rectangle;
    Clay_TextRenderData text;
    Clay_ImageRenderData image;
    Clay_BorderRenderData border;
    Clay_ClipRenderData clip;
} Clay_RenderData;

typedef struct {
    Clay_BoundingBox boundingBox = {};
    Clay_RenderData renderData = {};
    void*userData = {};
    uint32_t id = {};
    int16_t zIndex = {};
    Clay_RenderCommandType commandType = {};
} Clay_RenderCommand;

typedef struct {
    int32_t capacity = {};
    int32_t length = {};
    Clay_RenderCommand*internalArray = {};
} Clay_RenderCommandArray;

typedef enum : uint8_t {
    CLAY_ERROR_TYPE_TEXT_MEASUREMENT_FUNCTION_NOT_PROVIDED,
    CLAY_ERROR_TYPE_ARENA_CAPACITY_EXCEEDED,
    CLAY_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED,
    CLAY_ERROR_TYPE_TEXT_MEASUREMENT_CAPACITY_EXCEEDED,
    CLAY_ERROR_TYPE_DUPLICATE_ID,
    CLAY_ERROR_TYPE_ELEMENT_IDS_CAPACITY_EXCEEDED,
    CLAY_ERROR_TYPE_RENDER_COMMANDS_CAPACITY_EXCEEDED,
} Clay_ErrorType;

typedef struct {
    Clay_ErrorType errorType = {};
    Clay_String errorText = {};
    void*userData = {};
    Clay_ElementId elementId = {};  // the element concerned, for duplicate ids
} Clay_ErrorData;

typedef struct {
    void (*errorHandlerFunction)(Clay_ErrorData errorData) = nullptr;
    void*userData = {};
} Clay_ErrorHandler;

typedef struct {
    size_t capacity = {};
    char*memory = {};
} Clay_Arena;

typedef struct {
    Clay_BoundingBox boundingBox = {};
    bool found = {};
} Clay_ElementData;

typedef struct {
    Clay_Vector2*scrollPosition = {};  // persists from frame to frame; zero or negative
    Clay_Dimensions scrollContainerDimensions = {};
    Clay_Dimensions contentDimensions = {};
    Clay_ClipElementConfig config = {};
    bool found = {};
} Clay_ScrollContainerData;

struct Clay_Context;
typedef struct Clay_Context Clay_Context;

typedef Clay_Dimensions (*Clay_MeasureTextFunction)(Clay_StringSlice text, Clay_TextElementConfig* config,
                                                    void* userData);

/* Capacities, set before Clay_MinMemorySize and Clay_Initialize. */
void Clay_SetMaxElementCount(int32_t count);
int32_t Clay_GetMaxElementCount(void);
void Clay_SetMaxElementIdCount(int32_t count);
int32_t Clay_GetMaxElementIdCount(void);
void Clay_SetMaxMeasureTextCacheWordCount(int32_t count);
int32_t Clay_GetMaxMeasureTextCacheWordCount(void);
uint32_t Clay_MinMemorySize(void);

Clay_Arena Clay_CreateArenaWithCapacityAndMemory(size_t capacity, void* memory);
/* The arena must hold at least Clay_MinMemorySize() bytes (fatal otherwise). The new context
 * becomes the current one. */
Clay_Context* Clay_Initialize(Clay_Arena arena, Clay_Dimensions layoutDimensions, Clay_ErrorHandler errorHandler);
Clay_Context* Clay_GetCurrentContext(void);
void Clay_SetCurrentContext(Clay_Context* context);
void Clay_SetLayoutDimensions(Clay_Dimensions dimensions);
void Clay_SetMeasureTextFunction(Clay_MeasureTextFunction function, void* userData);
void Clay_ResetMeasureTextCache(void);

void Clay_BeginLayout(void);
Clay_RenderCommandArray Clay_EndLayout(void);
Clay_RenderCommand* Clay_RenderCommandArray_Get(Clay_RenderCommandArray* array, int32_t index);

/* Queries answer for the last completed layout (between Clay_EndLayout and the next
 * Clay_BeginLayout). */
Clay_ElementId Clay_GetElementId(Clay_String label);
Clay_ElementId Clay_GetElementIdWithIndex(Clay_String label, uint32_t index);
Clay_ElementData Clay_GetElementData(Clay_ElementId id);
Clay_ScrollContainerData Clay_GetScrollContainerData(Clay_ElementId id);
/* Inside an element declaration: the persisted scroll position of the element being declared. */
Clay_Vector2 Clay_GetScrollOffset(void);
int32_t Clay_GetLayoutElementHashMapLength(void);
int32_t Clay_GetLayoutElementHashMapCapacity(void);

/* Used by the macros below. */
void Clay__OpenElement(void);
void Clay__ConfigureOpenElement(const Clay_ElementDeclaration declaration);
void Clay__CloseElement(void);
void Clay__OpenTextElement(Clay_String text, Clay_TextElementConfig config);
Clay_ElementId Clay__HashString(Clay_String label, uint32_t offset, uint32_t seed);
uint32_t Clay__GetParentElementId(void);

#ifdef __cplusplus
}
#endif

#define CLAY_STRING(literal) (Clay_String{(int32_t)(sizeof(literal) - 1), true, (literal)})

#define CLAY_ID(label) Clay__HashString(CLAY_STRING(label), 0, 0)
#define CLAY_IDI(label, index) Clay__HashString(CLAY_STRING(label), (uint32_t)(index), 0)
#define CLAY_ID_LOCAL(label) Clay__HashString(CLAY_STRING(label), 0, Clay__GetParentElementId())
#define CLAY_IDI_LOCAL(label, index) \
    Clay__HashString(CLAY_STRING(label), (uint32_t)(index), Clay__GetParentElementId())

#define CLAY_SIZING_FIT(min_, max_) (Clay_SizingAxis{{(float)(min_), (float)(max_)}, 0.0f, CLAY__SIZING_TYPE_FIT})
#define CLAY_SIZING_GROW(min_, max_) (Clay_SizingAxis{{(float)(min_), (float)(max_)}, 0.0f, CLAY__SIZING_TYPE_GROW})
#define CLAY_SIZING_FIXED(size_) (Clay_SizingAxis{{(float)(size_), (float)(size_)}, 0.0f, CLAY__SIZING_TYPE_FIXED})
#define CLAY_SIZING_PERCENT(fraction_) (Clay_SizingAxis{{0.0f, 0.0f}, (float)(fraction_), CLAY__SIZING_TYPE_PERCENT})

#define CLAY_PADDING_ALL(p_) (Clay_Padding{(uint16_t)(p_), (uint16_t)(p_), (uint16_t)(p_), (uint16_t)(p_)})
#define CLAY_CORNER_RADIUS(r_) (Clay_CornerRadius{(float)(r_), (float)(r_), (float)(r_), (float)(r_)})

#define CLAY_TEXT_CONFIG(...) (Clay_TextElementConfig __VA_ARGS__)
#define CLAY_TEXT(text, config) Clay__OpenTextElement((text), (config))

/* CLAY({ .id = CLAY_ID("Name"), .layout = { ... } }) { children } */
#define CLAY(...)                                                                                  \
    for (uint8_t clay_element_latch_ =                                                             \
             (Clay__OpenElement(), Clay__ConfigureOpenElement(Clay_ElementDeclaration __VA_ARGS__), 0); \
         clay_element_latch_ < 1; clay_element_latch_ = 1, Clay__CloseElement())
