// The in-process message queue between the hot-plug side, the command worker and the QMP worker:
// linked lists guarded by a mutex, each with a counting semaphore so that its receiver sleeps.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

inline constexpr int OS_WARP_MAX_QUEUES = 100;
inline constexpr int OS_WARP_MAX_SEMS = 500;

int msgque_create();
int msgque_send(int qid, void* msg, int16_t length);
int msgque_recv(int qid, void** msg, int16_t* length);

int msgque_sem_create(int* id);
int msgque_sem_release(int id);
int msgque_sem_wait(int id);

int msgque_mutex_create(pthread_mutex_t* mutex);
int msgque_mutex_lock(pthread_mutex_t* mutex);
int msgque_mutex_unlock(pthread_mutex_t* mutex);

void* mem_malloc(std::size_t size);
void mem_free(void* block);
