/*
 * libyelto.cc - the shared library's own translation unit. libyelto.so is
 * made of the endpoint's static parts taken whole; what it exports is the
 * list in libyelto.exports.
 */
#include "kc_api.h"
