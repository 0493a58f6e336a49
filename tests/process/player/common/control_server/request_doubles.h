/*
 * request_doubles.h - recording doubles of what the control server calls in
 * modules that are not part of it: the request handlers of the library
 * pages, play control, media control and settings replies, the play-order
 * sequencer's setters and the scanner's folder lister. Each call is
 * recorded with the neighbour stand-ins' recorder as "name(args)".
 */
#ifndef TQ58_REQUEST_DOUBLES_H
#define TQ58_REQUEST_DOUBLES_H

#include <string>
#include <vector>

/* One entry of the listing the folder lister double hands out. */
struct ListingEntry {
    std::string name;
    std::string path;
    bool is_dir;
};

/* What every later listing holds (empty at start). */
void set_double_listing(const std::vector<ListingEntry> &entries);

/* The reply texts the "0501" and "0426" doubles hand back. */
extern const char k_double_device_reply[];
extern const char k_double_position_reply[];

#endif
