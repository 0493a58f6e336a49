/*
 * utils_api.cc - the free-memory reading and the page-cache drop before a
 * local track starts. The box has 64 MB; the page caches of a large scan
 * can leave the decoder too little, and dropping them costs nothing while
 * no track plays.
 */
#include "utils_api.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "box.h"
#include "player_output.h"
#include "util.h"

long get_mem_free_kb(void)
{
    const std::string path = box_path("/proc/meminfo");
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path.c_str(), "r"), fclose);
    if (!f) {
        /* Not a reason to end the player: the check is skipped. */
        printf("Failed to open /proc/meminfo: %s\n", strerror(errno));
        return -1;
    }
    char line[256];
    while (fgets(line, sizeof line, f.get())) {
        long kb = 0;
        if (sscanf(line, "MemFree: %ld kB", &kb) == 1)
            return kb;
    }
    return -1;
}

void check_memory_drop_cache(int mode)
{
    const long kb = get_mem_free_kb();
    if (kb < 0)
        return;
    const double mb = static_cast<double>(kb) * (1.0 / 1024.0);
    if (mb < MEM_FREE_LOW_MB && mode != MEM_CHECK_NO_DROP && get_player_status() == PLAYER_STOPPED) {
        log_debug("current system status is not playing\n");
        drop_caches(1);
        log_warn("Available memory is less than 8 MB. Dropping caches...\n");
    }
}
