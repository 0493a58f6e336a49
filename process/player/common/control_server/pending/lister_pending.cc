/*
 * lister_pending.cc - the media scanner's folder lister as the control
 * server calls it, until the scanner is part of the player daemon: every
 * folder lists empty.
 */
#include "file_scanner.h"

namespace {
std::recursive_mutex g_listing_lock;
} // namespace

int file_scanner_folder_to_buf(const char *) { return 0; }
int file_scanner_sort_buf(file_data_t *, int) { return 0; }
void file_scanner_free_buf(void) {}
file_data_t *file_scanner_get_buf(void) { return nullptr; }
int file_scanner_get_num(void) { return 0; }
std::unique_lock<std::recursive_mutex> file_scanner_lock(void)
{
    return std::unique_lock<std::recursive_mutex>(g_listing_lock);
}
