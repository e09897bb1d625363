// Inside the RPC module: the record and the screen stream's wire constants.
#pragma once
#include <molt/core/mutex.h>

struct Rpc {
    MoltMutex* busy_mutex; /* serialises the handler calls of every session */
};
