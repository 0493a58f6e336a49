/*
 * board_sim.h - the simulated board drivers behind board_io when
 * TQ58_BOARD=sim (see board_io.h for the files they keep).
 */
#ifndef TQ58_BOARD_SIM_H
#define TQ58_BOARD_SIM_H

#include <cstddef>
#include <string>

/* Called after a successful open of the device node `dev_path` as fd. */
void board_sim_attach(int fd, const std::string &dev_path);
/* Called before fd is closed. */
void board_sim_detach(int fd);
/* One request; `arg` null for a value argument, which `value` then holds. */
int board_sim_request(int fd, unsigned long request, void *arg, size_t len, unsigned long value);

#endif
