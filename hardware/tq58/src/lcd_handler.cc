/*
 * lcd_handler.cc - the segment panel: its font, the RAM image, the flush
 * to the controller and the backlight.
 */
#include "lcd_handler.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "board_io.h"
#include "box.h"
#include "util.h"

namespace {

// Draws text and icons into a RAM image shared by all calls and sends that image to the panel
// controller through one file descriptor. Glyphs are looked up in a font table and ORed into their
// cell, so whoever draws over old text clears the cells first. Nothing reaches the panel until a
// flush, which sends three commands and then the image from byte 0 upwards. The descriptor has to
// be opened before the first flush. The backlight is separate: it is set by a shell command and
// needs neither image nor descriptor.
const char k_lcd_dev[] = "/dev/aip_ioctl";
constexpr int k_icon_net = 49;
constexpr int k_icon_indicator = 52;

int g_lcd_fd = -1;
uint8_t lcd_ram[LCD_RAM_SIZE];

// One row of the font: the bits that a character ORs into the seven RAM bytes of its cell.
struct Glyph {
    char ch;
    uint8_t bytes[7];
};

/* Segment bits per cell byte: +0 left upper 1, left lower 2; +1 top 1,
 * middle left 2; +2 upper-left diagonal 1, lower-left diagonal 2; +3 upper
 * centre 1, bottom 2; +4 upper-right diagonal 1, lower centre 2; +5 middle
 * right 1, lower-right diagonal 2; +6 right upper 1, right lower 2. */
constexpr Glyph k_font[] = {
    {'-', {0, 2, 0, 0, 0, 1, 0}}, {'/', {0, 0, 2, 0, 1, 0, 0}},
    {'0', {3, 1, 0, 2, 0, 0, 3}}, {'1', {0, 0, 0, 1, 2, 0, 0}},
    {'2', {2, 3, 0, 2, 0, 1, 1}}, {'3', {0, 3, 0, 2, 0, 1, 3}},
    {'4', {1, 2, 0, 0, 0, 1, 3}}, {'5', {1, 3, 0, 2, 0, 1, 2}},
    {'6', {3, 3, 0, 2, 0, 1, 2}}, {'7', {0, 1, 0, 0, 0, 0, 3}},
    {'8', {3, 3, 0, 2, 0, 1, 3}}, {'9', {1, 3, 0, 2, 0, 1, 3}},
    {'A', {3, 3, 0, 0, 0, 1, 3}}, {'B', {3, 2, 0, 2, 0, 1, 2}},
    {'C', {3, 1, 0, 2, 0, 0, 0}}, {'D', {0, 1, 0, 3, 2, 0, 3}},
    {'E', {3, 3, 0, 2, 0, 1, 0}}, {'F', {3, 3, 0, 0, 0, 1, 0}},
    {'G', {3, 1, 0, 2, 0, 1, 2}}, {'H', {3, 2, 0, 0, 0, 1, 3}},
    {'I', {0, 0, 0, 1, 2, 0, 0}}, {'J', {0, 0, 0, 2, 0, 0, 3}},
    {'K', {3, 2, 0, 0, 1, 2, 0}}, {'L', {3, 0, 0, 2, 0, 0, 0}},
    {'M', {3, 0, 1, 0, 1, 0, 3}}, {'N', {3, 0, 1, 0, 0, 2, 3}},
    {'O', {3, 1, 0, 2, 0, 0, 3}}, {'P', {3, 3, 0, 0, 0, 1, 1}},
    {'Q', {3, 1, 0, 2, 0, 2, 3}}, {'R', {3, 3, 0, 0, 0, 3, 1}},
    {'S', {1, 3, 0, 2, 0, 1, 2}}, {'T', {0, 1, 0, 1, 2, 0, 0}},
    {'U', {3, 0, 0, 2, 0, 0, 3}}, {'V', {3, 0, 2, 0, 1, 0, 0}},
    {'W', {3, 0, 2, 0, 0, 2, 3}}, {'X', {0, 0, 3, 0, 1, 2, 0}},
    {'Y', {0, 0, 1, 0, 3, 0, 0}}, {'Z', {0, 1, 2, 2, 1, 0, 0}},
    {'i', {0, 0, 0, 0, 0, 0, 3}},
};

/* The seven cell bytes of a character's glyph, or null when it has none. */
const uint8_t *lcd_glyph(char ch)
{
    // The match is exact, so "i" and "I" are separate rows.
    for (const auto &g : k_font)
        if (g.ch == ch)
            return g.bytes;
    return nullptr;
}

} // namespace

int open_lcd_fd(void)
{
    // A repeated open closes the earlier descriptor first, so that it does not leak.
    if (g_lcd_fd >= 0)
        board_close(g_lcd_fd);
    g_lcd_fd = board_open(k_lcd_dev);
    if (g_lcd_fd < 0) {
        log_error("open %s failed!\n", k_lcd_dev);
        return -1;
    }
    return 0;
}

int close_lcd_fd(void)
{
    if (g_lcd_fd < 0)
        return -1;
    int ret = board_close(g_lcd_fd);
    // Marks the panel as closed, so that a second close returns -1 and does not close the same
    // number again.
    g_lcd_fd = -1;
    return ret;
}

int lcd_write_cmd(uint8_t byte)
{
    return board_ioctl_value(g_lcd_fd, AIP_IOC_WRITE_CMD, byte);
}

int lcd_write_data(uint8_t byte)
{
    return board_ioctl_value(g_lcd_fd, AIP_IOC_WRITE_DATA, byte);
}

int lcd_flush(void)
{
    lcd_write_cmd(0xB0);
    lcd_write_cmd(0x10);
    lcd_write_cmd(0x00);
    int ret = 0;
    // The data bytes carry no address, so their order alone decides which segments they light.
    // Each result replaces the one before, so only that of byte 54 is returned.
    for (uint8_t byte : lcd_ram)
        ret = lcd_write_data(byte);
    return ret;
}

int lcd_all_on(void)
{
    memset(lcd_ram, 0xFF, sizeof lcd_ram);
    return lcd_flush();
}

int lcd_all_off(void)
{
    memset(lcd_ram, 0, sizeof lcd_ram);
    return lcd_flush();
}

void lcd_clear_text_buf(void)
{
    memset(lcd_ram, 0, LCD_TEXT_BYTES);
}

void lcd_clear_icon_buf(void)
{
    // Clears the 55 - 49 = 6 bytes from 49 to 54: network icon, indicator and further icons.
    memset(lcd_ram + LCD_TEXT_BYTES, 0, LCD_RAM_SIZE - LCD_TEXT_BYTES);
}

int lcd_clear_text(void)
{
    lcd_clear_text_buf();
    return lcd_flush();
}

int lcd_clear_icons(void)
{
    lcd_clear_icon_buf();
    return lcd_flush();
}

void lcd_set_icon_bit(int index, int which)
{
    // The range covers the whole image, so an index below 49 sets a segment of a character cell.
    if (index < 0 || index >= LCD_RAM_SIZE)
        return;
    lcd_ram[index] |= which == 0 ? 1 : 2;
}

void lcd_draw_char(int cell, char ch)
{
    if (cell < 0 || cell >= LCD_CELLS)
        return;
    const uint8_t *glyph = lcd_glyph(ch);
    if (!glyph)
        return;
    // Cell 2 takes bytes 14..20 and cell 6 bytes 42..48, just below the icons. The OR keeps
    // segments that are already lit.
    for (int i = 0; i < 7; i++)
        lcd_ram[7 * cell + i] |= glyph[i];
}

int lcd_show_text(const char *text, int cells)
{
    // The count is only checked here, before the image is touched; how much is drawn depends on
    // the text and LCD_CELLS.
    if (cells >= 8)
        return -1;
    lcd_clear_text_buf();
    // The text index is also the cell, so a character without a glyph leaves its cell blank: "A B"
    // puts B in cell 2. A null text just clears the cells.
    for (int cell = 0; text && text[cell] && cell < LCD_CELLS; cell++)
        lcd_draw_char(cell, text[cell]);
    return lcd_flush();
}

int lcd_show_net_icon(int kind)
{
    uint8_t icon[3] = {0, 0, 0};
    if (kind == 0)
        icon[0] = 2;
    else if (kind == 1)
        icon[0] = 1, icon[1] = 255, icon[2] = 255;
    // All three bytes are overwritten, so the icon shown before goes away, and an unknown kind
    // leaves zeros.
    memcpy(lcd_ram + k_icon_net, icon, sizeof icon);
    return lcd_flush();
}

int lcd_show_indicator(int state)
{
    // Plain assignment, not OR, so that one mark replaces the other.
    if (state == 0)
        lcd_ram[k_icon_indicator] = 1;
    else if (state == 1)
        lcd_ram[k_icon_indicator] = 2;
    return lcd_flush();
}

int set_backlight_level(unsigned level)
{
    static const int k_brightness[] = {0, 1, 4, 5};
    // The level is unsigned, so a negative argument turns into a large number and also gives 5.
    // Level 2 runs "echo 4 > ..." on the quoted path.
    int value = level < 4 ? k_brightness[level] : 5;
    std::string cmd = "echo " + std::to_string(value) + " > " +
                      shell_quote(box_path(BACKLIGHT_BRIGHTNESS_FILE));
    run_system_cmd(cmd.c_str());
    return 0;
}
