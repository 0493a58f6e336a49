/*
 * scanner_neighbours.h - what the scanner asks of the play-order sequencer,
 * declared here until the sequencer publishes it in its own header (the
 * same signature; a second declaration is harmless). The player daemon
 * links the sequencer; the scanner's tests link their own double.
 */
#ifndef TQ58_SCANNER_NEIGHBOURS_H
#define TQ58_SCANNER_NEIGHBOURS_H

/* The kind of list being played, as the control server set it. */
int get_play_type(void);

#ifndef PLAY_TYPE_FOLDER
#define PLAY_TYPE_FOLDER 4 /* the now-playing list came from a folder listing */
#endif

#endif
