/*
 * dlna_render.h - the UPnP/DLNA media renderer as the playback engine
 * starts, stops and informs it. The renderer calls the engine back through
 * the dlna_render_ops record it is started with.
 */
#ifndef TQ58_DLNA_RENDER_H
#define TQ58_DLNA_RENDER_H

typedef struct dlna_render_ops dlna_render_ops;

/* Starts the thread "dlna_render_thread" with the record: the thread
 * creation's result. */
int dlna_render_start(dlna_render_ops *ops);
/* Stops the services and joins the thread (unless already exiting). */
void dlna_render_stop(void);
/* Sets the exit flag only. */
void dlna_render_exit(void);
/* A track ended: announces the stored next URI, if there is one. */
void dlna_render_track_done(void);
/* The stream of `url` could not be opened (the engine has logged why): when
 * it is the URI the renderer handed over last, the transport ends STOPPED
 * with an error status; a failure of an earlier URI is dropped. */
void dlna_render_open_failed(const char *url);
/* RenderingControl Volume and VolumeDB of a volume changed on the box. */
void dlna_render_set_volume(int step);

#endif
