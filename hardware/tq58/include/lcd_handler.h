/*
 * lcd_handler.h - the front panel's segment display (seven alphanumeric
 * cells of 14 segments and a few icons, behind the controller on
 * "/dev/aip_ioctl") and its backlight.
 *
 * The module keeps a 55-byte image of the display RAM, changes it in
 * memory and sends the whole image at each flush (commands 0xB0, 0x10,
 * 0x00, then the 55 bytes as data). Every displaying call flushes; the
 * _buf calls and lcd_draw_char / lcd_set_icon_bit only change the image.
 * No lock: the panel daemon keeps its calls apart itself.
 *
 * RAM image: bytes 0..48 are the cells, seven bytes each from the left,
 * two segments per byte (bit values 1 and 2); 49..51 the network icon;
 * 52 the indicator; 53..54 further icons.
 */
#ifndef TQ58_LCD_HANDLER_H
#define TQ58_LCD_HANDLER_H

#include <stdint.h>

#define LCD_CELLS 7
#define LCD_RAM_SIZE 55
#define LCD_TEXT_BYTES 49
#define BACKLIGHT_BRIGHTNESS_FILE \
    "/sys/bus/platform/drivers/pwm-backlight/backlight/backlight/backlight/brightness"

/* 0, or -1 ("open %s failed!"). */
int open_lcd_fd(void);
/* The result of close, -1 when nothing is open. */
int close_lcd_fd(void);
/* One command / data byte to the controller: the request's result. */
int lcd_write_cmd(uint8_t byte);
int lcd_write_data(uint8_t byte);
/* Sends the image: the result of the last data request. */
int lcd_flush(void);
/* Every RAM byte 0xFF / 0, then flush. */
int lcd_all_on(void);
int lcd_all_off(void);
/* Character cells / icon bytes to 0, without flush. */
void lcd_clear_text_buf(void);
void lcd_clear_icon_buf(void);
/* The same, with flush. */
int lcd_clear_text(void);
int lcd_clear_icons(void);
/* ORs 1 (which 0) or 2 (any other) into RAM byte `index` (0..54). */
void lcd_set_icon_bit(int index, int which);
/* ORs the glyph of ch into cell 0..6; a character without a glyph (space,
 * lower case but "i", punctuation but "-" and "/") draws nothing. */
void lcd_draw_char(int cell, char ch);
/* Clears the cells, draws the text from cell 0 (at most seven characters,
 * not centred) and flushes; icons stay. Nothing (-1) when cells is 8 or
 * more. */
int lcd_show_text(const char *text, int cells);
/* 0 wired icon, 1 wireless icon, any other no icon; flush. */
int lcd_show_net_icon(int kind);
/* 0 and 1 the indicator's two marks, others leave it; flush. */
int lcd_show_indicator(int state);
/* Backlight level 0 (off) .. 3 as brightness 0, 1, 4, 5; any other as 5. 0. */
int set_backlight_level(unsigned level);

#endif
