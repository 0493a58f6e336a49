/*
 * audio_track.h - the one audio-track interface through which every source
 * plays: a track is created with its name and format, fed with blocks of
 * PCM (or DSD) bytes, and played, paused, stopped and sought. The same
 * operations fill the slots of every work-mode record.
 *
 * For the local, UPnP, USB and Bluetooth-sink sources the written blocks go
 * into the PCM ring and the play thread moves them on; for AirPlay and the
 * endpoint library each block goes to the PCM device at once, in the
 * caller's thread. Play, pause, stop and seek_callback are serialised by
 * g_config->track_lock; create and write take no lock.
 */
#ifndef TQ58_AUDIO_TRACK_H
#define TQ58_AUDIO_TRACK_H

/* Track names; the playing mode follows from them. */
#define TRACK_NAME_LOCAL "LOCAL"
#define TRACK_NAME_DLNA "DLNA"
#define TRACK_NAME_AIRPLAY "AIRPLAY"
#define TRACK_NAME_YELTO "YELTO"
#define TRACK_NAME_BTSINK "BTSINK"
#define TRACK_NAME_UAC "UAC"

/* Write results besides 0 and a device's negative error. */
enum track_write_result_e {
    TRACK_WRITE_DROPPED = -2, /* the play thread has ended, or a DSD track
                                 delivered nothing before its end */
    TRACK_WRITE_STOP = -3,    /* the decoder must stop */
};

/* 0, or -1: more than 2 channels, no device width, the device could not be
 * configured, or the play thread could not start. */
int audio_track_create(const char *name, int rate, int bits, int channels, int is_dsd, int mqa,
                       void *ctx);
/* A null buffer with a positive length writes nothing and gives 0. */
int audio_track_write(const void *buf, int bytes);
void audio_track_play(void);
void audio_track_pause(void);
void audio_track_stop(void);
/* The stop, then the position back to 0 ("a103" 0, "a202" 2): the end of
 * the play order. */
void audio_track_stop_rewind(void);
void audio_track_read(void);
/* Ends the playback of the work mode before a new play request. */
void stop_mode_playback(int work_mode);
/* Seeks the playing, paused or prepared track; without the track lock.
 * 0, or -1 when nothing was moved (no track, or a source that cannot
 * seek). */
int seek_pos(long ms);
/* seek_pos under the track lock: the requested ms, or -1 when refused. */
int seek_callback(int ms);
/* Makes room for a new track of the playing mode: joins what is left of
 * the previous local track, or hands the output between AirPlay and the
 * endpoint library in MIX. 0. */
int check_music_is_playing(int playing_mode);
/* Ends the AirPlay stream or the endpoint output of the playing mode. */
void teardown_network_output(void);
/* The format a track is configured with, by playing mode and DSD mode. 0. */
int adjust_dsd_out_format(int *rate, int *bits, int is_dsd, int dsd_mode, void *ctx);

#endif
