/*
 * system_core.h - the TQ58 model's hardware as the player daemon starts it:
 * the IR receiver, the mood light and the front-panel keys.
 */
#ifndef TQ58_SYSTEM_CORE_H
#define TQ58_SYSTEM_CORE_H

/* The input device of the front-panel keys. */
#define TQ58_KEY_DEVICE_NAME "tq58_key"

/* Starts the IR reader, the mood light and the key reader, in that order;
 * a part that cannot start is left out. The key reader's result. */
int system_core_init(void);

/* The model's hooks around its hardware for models that have more of it
 * (a second display, a tuner); the TQ58 has nothing to do there. */
void system_core_prepare(void);
void system_core_release(void);

#endif
