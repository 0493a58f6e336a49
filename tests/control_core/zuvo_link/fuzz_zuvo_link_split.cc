/*
 * Fuzz target: the splitter on an arbitrary read from the phone. Every text
 * it appends must lie within the read.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mq_transport.h"
#include "zuvo_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > ZUVO_LINK_READ_SIZE)
        size = ZUVO_LINK_READ_SIZE;
    if (!g_mq_t && g_mq_init() != 0)
        abort();
    char buf[ZUVO_LINK_READ_SIZE + 1] = {0};
    memcpy(buf, data, size);
    update_zuvo_link_tcp_data(buf, static_cast<int>(size));
    size_t total = 0;
    while (g_mq_handle_one(
        [](mq_node_t *node, void *arg) {
            if (node->flag != 0 || !node->data || node->len <= 0)
                abort();
            *static_cast<size_t *>(arg) += static_cast<size_t>(node->len);
        },
        &total)) {
    }
    if (total > size)
        abort();
    return 0;
}
