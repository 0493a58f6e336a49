/*
 * yelto_host.h - the entry points of the endpoint library libyelto that the
 * player daemon calls: run and stop the endpoint, tear its output down, and
 * tell it of volume and mute changes made on the box. The library calls the
 * player back through the yelto_host_ops record.
 */
#ifndef TQ58_YELTO_HOST_H
#define TQ58_YELTO_HOST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct yelto_host_ops yelto_host_ops;

/* Loads the device configuration and runs the endpoint on the calling
 * thread until stop_yelto. */
int start_yelto(const char *config_path, yelto_host_ops *host);
/* 0 when stopped or not running, else the failure code. */
int stop_yelto(void);
/* Tears the endpoint's output down at once ("source_deselected"). */
void yelto_teardown_output(void);
void yelto_update_volume(int volume, int max_volume);
void yelto_update_volume_mute(unsigned mute);
/* Transport requests to the Yelto core (nothing while the library does not
 * run); the seek is to a position in whole seconds. */
void yelto_transport_play_pause(void);
void yelto_transport_pause(void);
void yelto_transport_next(void);
void yelto_transport_previous(void);
void yelto_transport_seek(int seconds);
/* What the core currently allows: 1 allowed (also while the library does
 * not run), 0 not. */
int get_yelto_next_allowed(void);
int get_yelto_previous_allowed(void);
int get_yelto_seek_allowed(void);
/* Asks the Yelto core to toggle its repeat / shuffle (nothing while the
 * endpoint does not run). */
void yelto_transport_loop(void);
void yelto_transport_shuffle(void);

#ifdef __cplusplus
}
#endif

#endif
