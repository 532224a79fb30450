#include "msg_queue.h"

#include <atomic>
#include <cstdlib>

#include "usb_log.h"

namespace {

struct pscb {
    int32_t id;
    pthread_cond_t cond_var;
    pthread_mutex_t sem_mutex;
    int32_t count;
};

struct msg_node {
    msg_node* next;
    void* msg;
    int16_t length;
};

struct queue_cb {
    int32_t sem_id;
    pthread_mutex_t mutex;
    msg_node* head;
    msg_node* tail;
};

struct {
    queue_cb queues[OS_WARP_MAX_QUEUES];
    pscb sems[OS_WARP_MAX_SEMS];
    int qnum;
    int semnum;
    pthread_mutex_t que_mutex;
    pthread_mutex_t sem_mutex;
} q_data = {{}, {}, 0, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

// Published after a queue is complete, so that senders and receivers check ids without the
// creation lock.
std::atomic<int> ready_queues{0};

pscb* find_sem(int id)
{
    for (int i = 0; i < q_data.semnum; ++i)
        if (q_data.sems[i].id == id)
            return &q_data.sems[i];
    return nullptr;
}

}  // namespace

void* mem_malloc(std::size_t size)
{
    void* block = std::malloc(size);
    if (!block)
        write_usb_log("mem_malloc: failed, seems out of memory Size %ld \n", static_cast<long>(size));
    return block;
}

void mem_free(void* block)
{
    if (!block) {
        write_usb_log("mem_free (): NULL memp");
        return;
    }
    std::free(block);
}

int msgque_mutex_create(pthread_mutex_t* mutex)
{
    if (pthread_mutex_init(mutex, nullptr) != 0) {
        write_usb_log("msgque_mutex_create() ; pthread_mutex_init() failed \n");
        return -1;
    }
    return 0;
}

int msgque_mutex_lock(pthread_mutex_t* mutex)
{
    if (pthread_mutex_lock(mutex) != 0) {
        write_usb_log("msgque_mutex_lock(); pthread_mutex_lock() failed \n");
        return -1;
    }
    return 0;
}

int msgque_mutex_unlock(pthread_mutex_t* mutex)
{
    if (pthread_mutex_unlock(mutex) != 0) {
        write_usb_log("msgque_mutex_unlock(); pthread_mutex_unlock() failed !\n");
        return -1;
    }
    return 0;
}

int msgque_sem_create(int* id)
{
    pthread_mutex_lock(&q_data.sem_mutex);
    if (q_data.semnum >= OS_WARP_MAX_SEMS) {
        pthread_mutex_unlock(&q_data.sem_mutex);
        write_usb_log("msgque_sem_create(), semindex > max sems limit \n");
        return -1;
    }
    pscb* cb = &q_data.sems[q_data.semnum];
    if (msgque_mutex_create(&cb->sem_mutex) != 0) {
        pthread_mutex_unlock(&q_data.sem_mutex);
        write_usb_log("msgque_sem_create(),msgque_mutex_create(&pscb->sem_mutex) failed\n");
        return -1;
    }
    if (pthread_cond_init(&cb->cond_var, nullptr) != 0) {
        pthread_mutex_destroy(&cb->sem_mutex);
        pthread_mutex_unlock(&q_data.sem_mutex);
        write_usb_log("msgque_sem_create(),pthread_cond_init(&pscb->cond_var,NULL) failed\n");
        return -1;
    }
    cb->count = 0;
    cb->id = q_data.semnum + 1;
    *id = cb->id;
    ++q_data.semnum;
    pthread_mutex_unlock(&q_data.sem_mutex);
    return 0;
}

int msgque_sem_release(int id)
{
    pscb* cb = find_sem(id);
    if (!cb) {
        write_usb_log("msgque_sem_release(); semindex > q_data.semnum ,No such semid ! \n");
        return -1;
    }
    if (msgque_mutex_lock(&cb->sem_mutex) != 0)
        return -1;
    if (cb->count++ == 0)
        pthread_cond_signal(&cb->cond_var);
    return msgque_mutex_unlock(&cb->sem_mutex);
}

int msgque_sem_wait(int id)
{
    pscb* cb = find_sem(id);
    if (!cb) {
        write_usb_log("msgque_sem_wait(); semindex > q_data.semnum ,No such semid ! \n");
        return -1;
    }
    if (msgque_mutex_lock(&cb->sem_mutex) != 0)
        return -1;
    while (cb->count == 0)
        pthread_cond_wait(&cb->cond_var, &cb->sem_mutex);
    --cb->count;
    return msgque_mutex_unlock(&cb->sem_mutex);
}

int msgque_create()
{
    pthread_mutex_lock(&q_data.que_mutex);
    int result = -1;
    if (q_data.qnum >= OS_WARP_MAX_QUEUES) {
        write_usb_log("msgque_create(); qindex >= OS_WARP_MAX_QUEUES \n");
    } else {
        queue_cb* q = &q_data.queues[q_data.qnum];
        if (msgque_sem_create(&q->sem_id) != 0) {
            write_usb_log("msgque_create(); msgque_sem_create() != 0 \n");
        } else if (msgque_mutex_create(&q->mutex) != 0) {
            write_usb_log("msgque_create(); msgque_mutex_create() != 0 \n");
        } else {
            q->head = q->tail = nullptr;
            result = ++q_data.qnum;
            ready_queues.store(result, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&q_data.que_mutex);
    return result;
}

// A queue id is valid only once its queue exists: an id beyond the created ones would wait on a
// semaphore that nobody created.
static queue_cb* queue_of(int qid)
{
    if (qid <= 0 || qid > OS_WARP_MAX_QUEUES)
        return nullptr;
    return qid <= ready_queues.load(std::memory_order_acquire) ? &q_data.queues[qid - 1] : nullptr;
}

int msgque_send(int qid, void* msg, int16_t length)
{
    if (!msg) {
        write_usb_log("msgque_send(),msg == NULL \n");
        return -1;
    }
    queue_cb* q = queue_of(qid);
    if (!q) {
        write_usb_log("msgque_send();qid error\n");
        return -1;
    }
    auto* node = static_cast<msg_node*>(mem_malloc(sizeof(msg_node)));
    if (!node) {
        write_usb_log("msgque_send(),mem_malloc pbmsg == NULL \n");
        return -1;
    }
    *node = {nullptr, msg, length};
    if (msgque_mutex_lock(&q->mutex) != 0) {
        mem_free(node);
        return -1;
    }
    if (q->tail)
        q->tail->next = node;
    else
        q->head = node;
    q->tail = node;
    msgque_mutex_unlock(&q->mutex);
    // The node is in place before the count rises, so a woken receiver always finds it.
    return msgque_sem_release(q->sem_id);
}

int msgque_recv(int qid, void** msg, int16_t* length)
{
    queue_cb* q = queue_of(qid);
    if (!q) {
        write_usb_log("msgque_recv(); qindex >= limit \n");
        return -1;
    }
    if (msgque_sem_wait(q->sem_id) != 0) {
        write_usb_log("msgque_recv(); msgque_sem_wait () failed \n");
        return -1;
    }
    if (msgque_mutex_lock(&q->mutex) != 0)
        return -1;
    msg_node* node = q->head;
    if (!node) {
        msgque_mutex_unlock(&q->mutex);
        write_usb_log("msgque_recv(); pbmsg == NULL \n");
        return -1;
    }
    *msg = node->msg;
    *length = node->length;
    q->head = node->next;
    if (!q->head)
        q->tail = nullptr;
    msgque_mutex_unlock(&q->mutex);
    mem_free(node);
    return 0;
}
