// Mutexes (normal and recursive, with priority inheritance).
#pragma once

#include <molt/core/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MoltMutexTypeNormal = 0,
    MoltMutexTypeRecursive = 1,
} MoltMutexType;

typedef struct MoltMutex MoltMutex;

/* Thread only. An unknown type crashes. */
MoltMutex* molt_mutex_alloc(MoltMutexType type);
void molt_mutex_free(MoltMutex* mutex);
/* MoltStatusErrorISR from an interrupt; MoltStatusErrorResource (timeout 0) or
 * MoltStatusErrorTimeout when not taken. */
[[nodiscard]] MoltStatus molt_mutex_acquire(MoltMutex* mutex, uint32_t timeout);
/* MoltStatusErrorISR from an interrupt; MoltStatusErrorResource when not the holder. */
MoltStatus molt_mutex_release(MoltMutex* mutex);
/* The holder's thread id (kernel task handle), or none. Interrupt-safe. */
void* molt_mutex_get_owner(MoltMutex* mutex);

#ifdef __cplusplus
}

namespace molt {

// Holds a mutex for a scope; acquiring without limit must succeed (crash otherwise).
class MutexLock {
public:
    explicit MutexLock(MoltMutex* mutex);
    ~MutexLock();
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    MoltMutex* mutex_;
};

}  // namespace molt
#endif
