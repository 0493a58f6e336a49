/*
 * ir_handler.h - the infrared receiver ("gpio_ir_recv"): a reader thread
 * ("loop_ir") that forwards every scan-code event (EV_MSC) to the panel
 * daemon's inbox "/ui" as kind 42 "code=%d,value=%x" (the event code, then
 * the scan code in lower-case hexadecimal). Key and sync events of the same
 * press are not forwarded.
 */
#ifndef TQ58_IR_HANDLER_H
#define TQ58_IR_HANDLER_H

#define IR_INPUT_NAME "gpio_ir_recv"

/* As start_key_server for the IR receiver; logs "start_ir_server!". */
int start_ir_server(void);
/* As stop_key_server for the IR reader. */
int stop_ir_server(void);

#endif
