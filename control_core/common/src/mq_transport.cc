/*
 * mq_transport.cc - the POSIX queues between the daemons, the message store
 * g_mq_t with its receive list and reassembly slots, and the receive thread.
 *
 * Delivery: the receiver removes its inbox once, when its receive thread
 * starts, so that a dead process's stale messages go. From then on every
 * receive opens the queue with O_CREAT and never removes it: messages that
 * arrive while the receiver is busy wait in the queue (up to 10) and are
 * delivered in priority order. A queue whose name was removed meanwhile
 * (unlink_mq when the engine stops its service) is simply created again.
 *
 * The queue names are free to every user whenever an inbox is missing, so
 * an inbox is only ever taken when this process's user made it, private
 * to that user: a queue another user put under the name is removed and the
 * inbox made again exclusively. A sender likewise gives nothing to a queue
 * of another user's.
 */
#include "mq_transport.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util.h"

mq_store_t *g_mq_t = nullptr;

namespace {

const char *const k_queue_names[] = {"/ui", "/cli", "/player", "/bt_control"};

std::atomic<bool> g_recv_stop{false};

/* Signalled under recv_lock whenever a node is appended to the receive
 * list, so that the command loop sleeps until there is work. Timed waits
 * run on the monotonic clock. */
pthread_cond_t g_recv_cond;
bool g_recv_cond_ready = false;
std::mutex g_recv_thread_lock;
pthread_t g_recv_thread;
bool g_recv_thread_running = false;

/* How often a waiting receive looks at the stop flag and opens its inbox
 * again (each round opens and closes the queue, the main cost of an idle
 * daemon's receive thread). */
constexpr long k_recv_poll_ms = 500;
/* How long a receive thread rests after its inbox could not be opened,
 * and the steps in which it looks at the stop flag meanwhile. */
constexpr long k_recv_retry_ms = 200;
constexpr long k_recv_rest_step_ms = 50;
/* How often one receive round removes a queue of another user's and tries
 * to make the inbox before it gives up for a rest: someone who makes the
 * name again at once can delay the inbox, never become it. */
constexpr int k_inbox_tries = 8;

void list_init(mq_list_t *l)
{
    l->head = nullptr;
    l->tail = &l->head;
}

void list_append(mq_list_t *l, mq_node_t *node)
{
    *l->tail = node;
    l->tail = &node->next;
}

mq_node_t *list_take_first(mq_list_t *l)
{
    mq_node_t *node = l->head;
    if (!node)
        return nullptr;
    l->head = node->next;
    if (!l->head)
        l->tail = &l->head;
    node->next = nullptr;
    return node;
}

void node_free(mq_node_t *node)
{
    free_and_null(&node->data);
    free(node);
}

void list_free(mq_list_t *l)
{
    while (mq_node_t *node = list_take_first(l))
        node_free(node);
}

/* A new node with a copy of at most len bytes of text; null when out of memory. */
mq_node_t *node_new(const char *text, size_t copy_len, int flag, int len)
{
    auto *node = static_cast<mq_node_t *>(calloc(1, sizeof(mq_node_t)));
    if (!node)
        return nullptr;
    if (text) {
        node->data = static_cast<char *>(malloc(copy_len + 1));
        if (!node->data) {
            free(node);
            return nullptr;
        }
        memcpy(node->data, text, copy_len);
        node->data[copy_len] = '\0';
    }
    node->flag = flag;
    node->len = len;
    return node;
}

uint8_t slot_bit(int slot)
{
    return static_cast<uint8_t>(1u << (2 - slot));
}

void slot_claim(array_queue_t *slot, const char *code)
{
    memset(slot->code, 0, sizeof slot->code);
    memcpy(slot->code, code, 4);
}

/* The first slot whose code equals the 4-character code, else -1. */
int slot_by_code(const char *code)
{
    for (int i = 0; i < MQ_SLOTS; i++)
        if (strncmp(g_mq_t->slots[i].code, code, 4) == 0 && g_mq_t->slots[i].code[0] != '\0')
            return i;
    return -1;
}

/* The real length of a part: the given length, never past the text's end. */
size_t part_length(const char *part, int len)
{
    if (!part || len <= 0)
        return 0;
    return strnlen(part, static_cast<size_t>(len));
}

void *mq_recv_thread(void *arg)
{
    char *num_text = static_cast<char *>(arg);
    int queue = atoi(num_text);
    prctl(PR_SET_NAME, "mq_recv_thread");
    log_notice("%d mq_recv_thread start!", queue);

    static char buf[MQ_MSG_SIZE + 1];
    /* An inbox that cannot be opened (out of descriptors or memory for a
     * moment) is reported once, and tried again after a rest until it
     * opens or the thread is told to stop. */
    bool failing = false;
    while (!g_recv_stop.load()) {
        memset(buf, 0, sizeof buf);
        int flag = 0;
        int n = recv_mq_msg(queue, buf, &flag);
        if (n == -1) {
            if (!failing)
                printf("recv failed!\n");
            failing = true;
            for (long waited = 0; waited < k_recv_retry_ms && !g_recv_stop.load(); waited += k_recv_rest_step_ms) {
                const struct timespec step = {0, k_recv_rest_step_ms * 1000000L};
                nanosleep(&step, nullptr);
            }
            continue;
        }
        if (failing)
            printf("recv mq %d: receiving again\n", queue);
        failing = false;
        if (n < 0)
            continue;  // nothing received: stopped, or a failed receive
        g_mq_push(buf, flag, n);
    }
    free(num_text);
    return nullptr;
}

}  // namespace

const char *mq_name(int queue)
{
    if (queue < 0 || queue > 3)
        return nullptr;
    return k_queue_names[queue];
}

int mq_flag_known(int flag)
{
    // No default: the compiler names a kind added to the enum and missing here.
    switch (static_cast<mq_flag>(flag)) {
    case MQ_FLAG_CMD_TEXT:
    case MQ_FLAG_PART:
    case MQ_FLAG_LAST_PART:
    case MQ_FLAG_MODE_NONE:
    case MQ_FLAG_MODE_LOCAL:
    case MQ_FLAG_MODE_BTSINK:
    case MQ_FLAG_MODE_DLNA:
    case MQ_FLAG_MODE_AIRPLAY:
    case MQ_FLAG_MODE_YELTO:
    case MQ_FLAG_MODE_MIX:
    case MQ_FLAG_PLAY:
    case MQ_FLAG_PAUSE:
    case MQ_FLAG_VOLUME_MAX:
    case MQ_FLAG_VOLUME_UP:
    case MQ_FLAG_VOLUME_DOWN:
    case MQ_FLAG_MUTE:
    case MQ_FLAG_VOLUME_MODE:
    case MQ_FLAG_VOLUME:
    case MQ_FLAG_VOLUME_QUERY:
    case MQ_FLAG_PLAY_FILE:
    case MQ_FLAG_DSD_MODE:
    case MQ_FLAG_MEMORY_PLAY:
    case MQ_FLAG_OUT_DEV:
    case MQ_FLAG_LIGHT_ON_TIME:
    case MQ_FLAG_LIGHT_LEVEL:
    case MQ_FLAG_RGB_LEVEL_STORE:
    case MQ_FLAG_RGB_STATE:
    case MQ_FLAG_RGB_COLOUR:
    case MQ_FLAG_RGB_LEVEL:
    case MQ_FLAG_UI_MUTE:
    case MQ_FLAG_NET_STATE:
    case MQ_FLAG_EQ_STYLE:
    case MQ_FLAG_STOP_SERVICE:
    case MQ_FLAG_PLAY_STATUS:
    case MQ_FLAG_KEY:
    case MQ_FLAG_IR:
    case MQ_FLAG_DEVICE_EVENT:
    case MQ_FLAG_SETTINGS:
    case MQ_FLAG_RESTART:
    case MQ_FLAG_BT_STATE:
    case MQ_FLAG_BT_DATA:
    case MQ_FLAG_KEEP_ALIVE:
        return 1;
    }
    return 0;
}

/* True when the queue belongs to `uid` and no one else may open it. */
static bool queue_owned_by(mqd_t mq, uid_t uid)
{
    struct stat st;
    return fstat(mq, &st) == 0 && st.st_uid == uid && (st.st_mode & 077) == 0;
}

/* This process's inbox, open for reading and writing: the queue under the
 * name when this process's user made it, else one made now (10 messages of
 * 8192 bytes, mode 0600). -1 with errno set when neither can be had. */
static mqd_t open_inbox(const char *name)
{
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = MQ_MAX_MSG;
    attr.mq_msgsize = MQ_MSG_SIZE;
    const uid_t self = geteuid();
    for (int tries = 0; tries < k_inbox_tries; tries++) {
        mqd_t mq = mq_open(name, O_RDWR);
        if (mq != (mqd_t)-1) {
            if (queue_owned_by(mq, self))
                return mq;
            mq_close(mq);
        } else if (errno != ENOENT && errno != EACCES) {
            return (mqd_t)-1;
        }
        if (mq != (mqd_t)-1 || errno == EACCES) {
            printf("mq %s was not made by this daemon: removed\n", name);
            if (mq_unlink(name) != 0 && errno != ENOENT)
                return (mqd_t)-1;
        }
        mq = mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
        if (mq != (mqd_t)-1) {
            if (queue_owned_by(mq, self))
                return mq;
            mq_close(mq);
            errno = EACCES;
            return (mqd_t)-1;
        }
        if (errno != EEXIST)
            return (mqd_t)-1;
    }
    errno = EEXIST;
    return (mqd_t)-1;
}

int send_mq_msg(int queue, const char *text, int flag)
{
    size_t size = text ? strlen(text) : 0;
    const char *name = mq_name(queue);
    if (!name) {
        printf("open mq %d failed: %s\n", queue, strerror(EINVAL));
        return -1;
    }
    mqd_t mq = mq_open(name, O_RDWR | O_NONBLOCK);
    if (mq == (mqd_t)-1) {
        int err = errno;
        printf("open mq %d failed!\n", queue);
        printf("open mq %d failed: %s\n", queue, strerror(err));
        return -1;
    }
    if (!queue_owned_by(mq, geteuid()) && !queue_owned_by(mq, 0)) {
        printf("open mq %d failed!\n", queue);
        printf("open mq %d failed: %s\n", queue, strerror(EACCES));
        mq_close(mq);
        return -1;
    }
    int result = 0;
    if (mq_send(mq, text ? text : "", size, static_cast<unsigned int>(flag)) != 0) {
        printf("send mq %d failed: %s\n", queue, strerror(errno));
        result = -1;
    }
    if (mq_close(mq) != 0) {
        printf("close mq %d failed: %s\n", queue, strerror(errno));
        return -1;
    }
    return result;
}

/* One open-wait-close round: the count received, -1 when the queue cannot be
 * opened or closed, -2 when the receive failed, -3 when the wait ran out. */
static int recv_round(int queue, const char *name, char *buf, int *flag)
{
    mqd_t mq = open_inbox(name);
    if (mq == (mqd_t)-1) {
        int err = errno;
        printf("open mq %d failed!\n", queue);
        printf("open mq %d failed: %s\n", queue, strerror(err));
        return -1;
    }
    const struct timespec until = clock_after_ms(CLOCK_REALTIME, k_recv_poll_ms);
    int result;
    for (;;) {
        unsigned int prio = 0;
        ssize_t n = mq_timedreceive(mq, buf, MQ_MSG_SIZE, &prio, &until);
        if (n >= 0) {
            buf[n] = '\0';
            if (flag)
                *flag = static_cast<int>(prio);
            result = static_cast<int>(n);
        } else if (errno == EINTR) {
            continue;
        } else if (errno == ETIMEDOUT) {
            result = -3;
        } else {
            printf("recv mq %d failed: %s\n", queue, strerror(errno));
            result = -2;
        }
        break;
    }
    if (mq_close(mq) != 0) {
        printf("close mq %d failed: %s\n", queue, strerror(errno));
        return -1;
    }
    return result;
}

int recv_mq_msg(int queue, char *buf, int *flag)
{
    const char *name = mq_name(queue);
    if (!name || !buf) {
        printf("open mq %d failed: %s\n", queue, strerror(EINVAL));
        return -1;
    }
    // The wait is cut into short rounds so that a stop is noticed and a queue
    // whose name was removed meanwhile is created again.
    for (;;) {
        int n = recv_round(queue, name, buf, flag);
        if (n != -3)
            return n;
        if (g_recv_stop.load())
            return -2;
    }
}

int unlink_mq(int queue)
{
    const char *name = mq_name(queue);
    if (!name)
        return -1;
    return mq_unlink(name);
}

/* ---- the message store ---- */

int g_mq_init(void)
{
    if (g_mq_t)
        return 0;
    auto *store = static_cast<mq_store_t *>(calloc(1, sizeof(mq_store_t)));
    if (!store) {
        printf("malloc g_mq_t failed!\n");
        return -1;
    }
    list_init(&store->recv);
    for (auto &slot : store->slots)
        list_init(&slot.parts);
    pthread_mutex_init(&store->recv_lock, nullptr);
    pthread_mutex_init(&store->array_lock, nullptr);
    if (!g_recv_cond_ready) {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&g_recv_cond, &attr);
        pthread_condattr_destroy(&attr);
        g_recv_cond_ready = true;
    }
    g_mq_t = store;
    return 0;
}

void g_mq_deinit(void)
{
    if (!g_mq_t)
        return;
    list_free(&g_mq_t->recv);
    for (auto &slot : g_mq_t->slots)
        list_free(&slot.parts);
    pthread_mutex_destroy(&g_mq_t->recv_lock);
    pthread_mutex_destroy(&g_mq_t->array_lock);
    free(g_mq_t);
    g_mq_t = nullptr;
}

void g_mq_lock(void)
{
    if (g_mq_t)
        pthread_mutex_lock(&g_mq_t->recv_lock);
}

void g_mq_unlock(void)
{
    if (g_mq_t)
        pthread_mutex_unlock(&g_mq_t->recv_lock);
}

mq_list_t *g_mq_get_recv_list(void)
{
    return g_mq_t ? &g_mq_t->recv : nullptr;
}

namespace {

/* A copy of the text onto the receive list, recv_lock held: 0, or -1 when
 * out of memory. */
int push_locked(const char *text, int flag, int len)
{
    mq_node_t *node = node_new(text, text ? strlen(text) : 0, flag, len);
    if (!node) {
        printf("malloc node failed!\n");
        return -1;
    }
    list_append(&g_mq_t->recv, node);
    pthread_cond_signal(&g_recv_cond);
    return 0;
}

} // namespace

int g_mq_push(const char *text, int flag, int len)
{
    if (!g_mq_t)
        return -1;
    pthread_mutex_lock(&g_mq_t->recv_lock);
    int rc = push_locked(text, flag, len);
    pthread_mutex_unlock(&g_mq_t->recv_lock);
    return rc;
}

int g_mq_push_capped(const char *text, int flag, int len, int limit)
{
    if (!g_mq_t)
        return -1;
    pthread_mutex_lock(&g_mq_t->recv_lock);
    int waiting = 0;
    for (const mq_node_t *n = g_mq_t->recv.head; n && waiting < limit; n = n->next)
        if (n->flag == flag)
            waiting++;
    if (waiting >= limit) {
        pthread_mutex_unlock(&g_mq_t->recv_lock);
        return -2;
    }
    int rc = push_locked(text, flag, len);
    pthread_mutex_unlock(&g_mq_t->recv_lock);
    return rc;
}

void g_mq_free_recv_list(void)
{
    if (!g_mq_t)
        return;
    pthread_mutex_lock(&g_mq_t->recv_lock);
    list_free(&g_mq_t->recv);
    pthread_mutex_unlock(&g_mq_t->recv_lock);
}

int g_mq_handle_one(void (*fn)(mq_node_t *node, void *arg), void *arg)
{
    return g_mq_wait_handle_one(fn, arg, 0);
}

int g_mq_wait_handle_one(void (*fn)(mq_node_t *node, void *arg), void *arg, int timeout_ms)
{
    if (!g_mq_t)
        return 0;
    pthread_mutex_lock(&g_mq_t->recv_lock);
    if (!g_mq_t->recv.head && timeout_ms != 0) {
        const timespec until = clock_after_ms(CLOCK_MONOTONIC, timeout_ms > 0 ? timeout_ms : 0);
        while (!g_mq_t->recv.head) {
            int rc = timeout_ms > 0 ? pthread_cond_timedwait(&g_recv_cond, &g_mq_t->recv_lock, &until)
                                    : pthread_cond_wait(&g_recv_cond, &g_mq_t->recv_lock);
            if (rc == ETIMEDOUT)
                break;
        }
    }
    mq_node_t *node = g_mq_t->recv.head;
    if (!node) {
        pthread_mutex_unlock(&g_mq_t->recv_lock);
        return 0;
    }
    if (fn)
        fn(node, arg);
    list_take_first(&g_mq_t->recv);
    node_free(node);
    pthread_mutex_unlock(&g_mq_t->recv_lock);
    return 1;
}

/* ---- the receive thread ---- */

int start_mq_recv_thread(int queue)
{
    std::lock_guard<std::mutex> lock(g_recv_thread_lock);
    if (g_recv_thread_running || !mq_name(queue))
        return 0;
    // A dead process's inbox may still hold its stale messages.
    unlink_mq(queue);
    char *num_text = static_cast<char *>(calloc(1, 16));
    if (!num_text)
        return 0;
    snprintf(num_text, 16, "%d", queue);
    g_recv_stop.store(false);
    if (pthread_create(&g_recv_thread, nullptr, mq_recv_thread, num_text) != 0) {
        free(num_text);
        return 0;
    }
    g_recv_thread_running = true;
    return 0;
}

void stop_mq_recv_thread(void)
{
    std::lock_guard<std::mutex> lock(g_recv_thread_lock);
    if (!g_recv_thread_running)
        return;
    g_recv_stop.store(true);
    pthread_join(g_recv_thread, nullptr);
    g_recv_thread_running = false;
}

/* ---- reassembly ---- */

int get_free_array_queue(void)
{
    if (!g_mq_t)
        return -1;
    for (int i = 0; i < MQ_SLOTS; i++)
        if (!(g_mq_t->busy & slot_bit(i)))
            return i;
    return -1;
}

int get_array_queue_index(const char *text)
{
    if (!g_mq_t || !text || strnlen(text, 4) < 4)
        return -1;
    return slot_by_code(text);
}

int insert_array_queue(int slot, const char *part, int flag, int len)
{
    if (!g_mq_t || slot < 0 || slot >= MQ_SLOTS || !part)
        return -1;
    size_t real_len = part_length(part, len);
    if (real_len < 4)
        return -1;
    mq_node_t *node = node_new(part, real_len, flag, static_cast<int>(real_len));
    if (!node)
        return -1;
    g_mq_t->busy |= slot_bit(slot);
    list_append(&g_mq_t->slots[slot].parts, node);
    return 0;
}

void free_array_queue(int slot)
{
    if (!g_mq_t || slot < 0 || slot >= MQ_SLOTS)
        return;
    list_free(&g_mq_t->slots[slot].parts);
}

void free_all_array_queues(void)
{
    for (int i = 0; i < MQ_SLOTS; i++)
        free_array_queue(i);
}

mq_list_t *get_array_queue_list(int slot)
{
    if (!g_mq_t || slot < 0 || slot >= MQ_SLOTS)
        return nullptr;
    return &g_mq_t->slots[slot].parts;
}

void dump_array_queues(void)
{
    if (!g_mq_t)
        return;
    for (int i = 0; i < MQ_SLOTS; i++) {
        printf("queue[%d]:\n", i);
        int n = 0;
        for (mq_node_t *node = g_mq_t->slots[i].parts.head; node; node = node->next, n++)
            printf("   node[%d]:len=%d,data=%s\n", n, node->len, node->data ? node->data : "");
    }
}

int insert_array_queue_handler(const char *part, int flag, int len)
{
    if (!g_mq_t)
        return -1;
    size_t real_len = part_length(part, len);
    if (real_len < 4) {
        printf("part too short, len=%d\n", len);
        return -1;
    }
    char code[5] = {0};
    memcpy(code, part, 4);

    pthread_mutex_lock(&g_mq_t->array_lock);
    int result = 0;
    int slot;
    if (g_mq_t->busy == 0) {
        printf("queue null, idx=%02x\n", 0);
        slot = 0;
        free_array_queue(0);
        slot_claim(&g_mq_t->slots[0], code);
    } else if (g_mq_t->busy < MQ_SLOTS_ALL_BUSY) {
        slot = slot_by_code(code);
        if (slot < 0) {
            slot = get_free_array_queue();
            printf("first insert queue, queue_id=%d, idx=%02x\n", slot, g_mq_t->busy);
            free_array_queue(slot);
            slot_claim(&g_mq_t->slots[slot], code);
        }
    } else {
        printf("queue full, idx=%02x\n", g_mq_t->busy);
        slot = slot_by_code(code);
        if (slot < 0) {
            slot = 0;
            free_array_queue(0);
            slot_claim(&g_mq_t->slots[0], code);
            result = -2;
        }
    }
    printf("queue_id=%d, data=%.*s, flag=%d, len=%d\n", slot, static_cast<int>(real_len), part, flag,
           len);
    if (insert_array_queue(slot, part, flag, len) != 0) {
        printf("malloc node failed!\n");
        result = -1;
    }
    pthread_mutex_unlock(&g_mq_t->array_lock);
    return result;
}

int get_array_queue_data(char **out, const char *last, int flag, int len)
{
    (void)flag;
    if (!g_mq_t || !out)
        return -1;
    size_t last_len = part_length(last, len);
    if (last_len < 4) {
        printf("%s %d:no found parent queue!\n", __func__, __LINE__);
        return -1;
    }
    int slot = slot_by_code(last);
    if (slot < 0) {
        printf("%s %d:no found parent queue!\n", __func__, __LINE__);
        return -1;
    }
    array_queue_t *q = &g_mq_t->slots[slot];
    size_t size = last_len - 4 + 1;
    for (mq_node_t *node = q->parts.head; node; node = node->next)
        size += static_cast<size_t>(node->len) - 4;
    printf("buf_size=%zu\n", size);
    char *joined = static_cast<char *>(malloc(size));
    if (!joined) {
        printf("%s %d:malloc out failed!\n", __func__, __LINE__);
        return -1;
    }
    size_t pos = 0;
    int index = 0;
    while (mq_node_t *node = list_take_first(&q->parts)) {
        size_t n = static_cast<size_t>(node->len) - 4;
        memcpy(joined + pos, node->data + 4, n);
        pos += n;
        joined[pos] = '\0';
        printf("node[%d]: data=%s\n", index++, joined);
        node_free(node);
    }
    memcpy(joined + pos, last + 4, last_len - 4);
    pos += last_len - 4;
    joined[pos] = '\0';
    g_mq_t->busy &= static_cast<uint8_t>(~slot_bit(slot));
    printf("data=%s\n", joined);
    *out = joined;
    return 0;
}
