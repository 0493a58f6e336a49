/*
 * isolation.h - benchmarks that start daemons, bind ports or open queues run
 * in namespaces of their own, as the isolated tests do.
 */
#ifndef TQ58_BENCH_ISOLATION_H
#define TQ58_BENCH_ISOLATION_H

/* Inside its own namespaces (tests/run-isolated sets TQ58_IN_NS): true.
 * Outside them, runs this program again through run_isolated with the same
 * arguments and does not return, unless that fails: then false. A
 * --benchmark_out=FILE is written by the run inside and moved to FILE
 * afterwards, since that run may not be allowed to write there. */
bool in_own_namespaces(const char *run_isolated, int argc, char **argv);

#endif
