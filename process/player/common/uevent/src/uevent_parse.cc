/*
 * uevent_parse.cc - one hot-plug message into one event record, by the
 * pattern table. Every line is handled as a bounded view: a message's last
 * line need not be terminated, and numbers saturate instead of overflowing.
 */
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "uevent_listener.h"
#include "util.h"

namespace {

// Turns one message of NUL-separated lines into an event record. uevent_parse compares each line
// with the pattern table and runs the handler of the first pattern that matches. Handlers write
// straight into the record, so a later line can overwrite what an earlier one set. parse_state
// carries the add or remove action and the USB host mark from line to line, so the lines that set
// them must come before the lines that depend on them.
enum class msg_action { none, add, remove };

// Lives for one message only, so no action or mark leaks into the next. rec points at the caller's
// record and is not owned.
struct parse_state {
    uevent_record_t *rec;
    msg_action action = msg_action::none;
    bool usb_host_mark = false;
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/* The decimal number at the start of s as atoi reads it (blanks, a sign,
 * digits), clamped to the range of int; 0 when none is there. */
int parse_dec(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        i++;
    bool negative = false;
    // The increment steps past either sign, while only '-' makes the number negative.
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && is_digit(s[i]); i++) {
        v = v * 10 + (s[i] - '0');
        // Holding v at INT_MAX + 1 keeps the next multiplication by ten well inside 64 bits, and
        // still marks the overflow. "-2147483648" reaches exactly this value and returns INT_MIN;
        // "99999999999" returns INT_MAX.
        if (v > INT_MAX)
            v = static_cast<int64_t>(INT_MAX) + 1;
    }
    if (negative)
        return v > INT_MAX ? INT_MIN : static_cast<int>(-v);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

/* Unsigned decimal digits at s[pos...], clamped; pos ends after them. */
int64_t read_digits(std::string_view s, size_t &pos)
{
    int64_t v = 0;
    // Once v reaches INT_MAX further digits are skipped but not added, so pos still ends behind
    // the whole number.
    for (; pos < s.size() && is_digit(s[pos]); pos++)
        if (v < INT_MAX)
            v = v * 10 + (s[pos] - '0');
    return v > INT_MAX ? INT_MAX : v;
}

void set_event(parse_state &st, int event)
{
    st.rec->event = event;
}

void on_sdcard(parse_state &st, std::string_view)
{
    st.rec->event = EVENT_SDCARD;
    // Anything but a preceding add gives 2, including a message whose ACTION line has not been
    // seen.
    st.rec->action = st.action == msg_action::add ? 1 : 2;
}

void on_capacity(parse_state &st, std::string_view line)
{
    // Sets the action alone; the event must come from another line of the message.
    // "POWER_SUPPLY_CAPACITY=85" gives 85.
    size_t eq = line.rfind('=');
    st.rec->action = eq == std::string_view::npos ? 0 : parse_dec(line.substr(eq + 1));
}

/* "DEVNAME=snd/pcmC<card>D<device><direction>" after the USB host path. */
void on_usb_pcm(parse_state &st, std::string_view line)
{
    // Cleared before the name is checked, so one host path line admits one PCM line at most.
    st.usb_host_mark = false;
    size_t at = line.find("/pcmC");
    if (at == std::string_view::npos)
        return;
    // Skips the five characters of "/pcmC" to reach the card number.
    size_t pos = at + 5;
    int64_t card = read_digits(line, pos);
    // Steps over the single letter between the numbers, and only when a digit follows it;
    // otherwise the device reads as 0.
    if (pos + 1 < line.size() && is_digit(line[pos + 1]))
        pos++;
    int64_t device = read_digits(line, pos);
    // Packs both numbers into one int: "snd/pcmC1D3p" gives 1 * 256 + 3 = 259. The 64-bit product
    // cannot overflow, since card is at most INT_MAX.
    int64_t action = card * 256 + device;
    st.rec->action = action > INT_MAX ? INT_MAX : static_cast<int>(action);
    if (st.action == msg_action::add)
        st.rec->event = EVENT_USB_DAC_ADD;
    else if (st.action == msg_action::remove)
        st.rec->event = EVENT_USB_DAC_REMOVE;
}

// Leaves the record's action alone; with neither add nor remove seen, the event stays as it was
// too.
void on_scsi_device(parse_state &st, std::string_view)
{
    if (st.action == msg_action::add)
        st.rec->event = EVENT_USB_HOST_ADD;
    else if (st.action == msg_action::remove)
        st.rec->event = EVENT_USB_HOST_REMOVE;
}

void on_uac_srate(parse_state &st, std::string_view line)
{
    // The copy supplies the terminator that %s needs and a view does not promise.
    log_info("UAC_SRATE ==== %s\n", std::string(line).c_str());
    size_t at = line.find("UAC_SRATE=");
    // The table matches "UAC_SRATE" without the equals sign, so a longer key can arrive here and
    // must leave the record unchanged.
    if (at == std::string_view::npos)
        return;
    // The key with its '=' is 10 characters long, so "UAC_SRATE=44100" gives 44100.
    st.rec->param1 = parse_dec(line.substr(at + 10));
    log_info("UAC_SRATE value: %d\n", st.rec->param1);
    log_info("UAC_SRATE action = %d, r = %d\n", ACTION_UAC_FORMAT, EVENT_USB_DAC_FORMAT);
    st.rec->action = ACTION_UAC_FORMAT;
    st.rec->event = EVENT_USB_DAC_FORMAT;
}

void on_uac_format(parse_state &st, std::string_view line)
{
    log_info("include EVENT_USB_DAC_FORMAT\n");
    size_t at = line.find("UAC_FORMAT=");
    if (at == std::string_view::npos)
        return;
    std::string_view rest = line.substr(at + 11);
    size_t end = 0;
    // The word ends at a blank, at the line's end or after 15 characters.
    while (end < rest.size() && end < 15 && rest[end] != ' ' && rest[end] != '\t')
        end++;
    std::string word(rest.substr(0, end));
    log_info("UAC_FORMAT value: %s\n", word.c_str());
    // Only the first three characters count: "DSD_U32" gives 1 and "S32_LE" gives 0; a shorter or
    // empty word gives 0.
    st.rec->param2 = word.compare(0, 3, "DSD") == 0 ? 1 : 0;
    // Same action and event as on_uac_srate, so a message with both lines yields one record
    // holding rate and format, in either order.
    st.rec->action = ACTION_UAC_FORMAT;
    st.rec->event = EVENT_USB_DAC_FORMAT;
}

// A row matches by prefix unless whole_line is set, which keeps "DEVNAME=mmcblk0p1" from passing
// as "DEVNAME=mmcblk0". needs_usb_host_mark limits a row to lines that follow the USB host path.
struct pattern {
    const char *text;
    bool whole_line;
    bool needs_usb_host_mark;
    void (*apply)(parse_state &st, std::string_view line);
};

/* The pattern table, in the order the lines are compared with it. */
const pattern k_patterns[] = {
    {"DEVNAME=mmcblk0", true, false, on_sdcard},
    {"ACTION=add", false, false, [](parse_state &st, std::string_view) { st.action = msg_action::add; }},
    {"ACTION=remove", false, false,
     [](parse_state &st, std::string_view) { st.action = msg_action::remove; }},
    {"POWER_SUPPLY_STATUS=Not charging", false, false,
     [](parse_state &st, std::string_view) { set_event(st, EVENT_NOT_CHARGING); }},
    {"POWER_SUPPLY_STATUS=Charging", true, false,
     [](parse_state &st, std::string_view) { set_event(st, EVENT_CHARGING); }},
    {"POWER_SUPPLY_STATUS=Full", false, false,
     [](parse_state &st, std::string_view) { set_event(st, EVENT_BATTERY_FULL); }},
    {"POWER_SUPPLY_NAME=usb", false, false,
     [](parse_state &st, std::string_view) { set_event(st, EVENT_POWER_SUPPLY_USB); }},
    {"POWER_SUPPLY_CAPACITY", false, false, on_capacity},
    {"POWER_SUPPLY_NAME=ac", false, false,
     [](parse_state &st, std::string_view) { set_event(st, EVENT_POWER_SUPPLY_AC); }},
    {"POWER_SUPPLY_ONLINE=0", false, false,
     [](parse_state &st, std::string_view) { st.rec->action = ACTION_SUPPLY_OFFLINE; }},
    {"POWER_SUPPLY_ONLINE=1", false, false,
     [](parse_state &st, std::string_view) { st.rec->action = ACTION_SUPPLY_ONLINE; }},
    {"UAC_STATE=START", false, false,
     [](parse_state &st, std::string_view) { st.rec->action = ACTION_UAC_START; }},
    {"UAC_STATE=STOP", false, false,
     [](parse_state &st, std::string_view) { st.rec->action = ACTION_UAC_STOP; }},
    {UEVENT_BOARD_VIRTUAL_DEVPATH, false, false,
     [](parse_state &st, std::string_view) { set_event(st, EVENT_BOARD_VIRTUAL); }},
    {"USB_RESET_STATE=1", false, false,
     [](parse_state &st, std::string_view) { st.rec->action = ACTION_USB_RESET; }},
    {UEVENT_USB_HOST_DEVPATH, false, false,
     [](parse_state &st, std::string_view) { st.usb_host_mark = true; }},
    {"DEVNAME=snd/pcmC", false, true, on_usb_pcm},
    {"SUBSYSTEM=scsi_device", false, false, on_scsi_device},
    {"USB_ROLE=host", false, false,
     [](parse_state &st, std::string_view) {
         st.rec->event = EVENT_USB_ROLE;
         st.rec->action = 1;
     }},
    {"USB_ROLE=device", false, false,
     [](parse_state &st, std::string_view) {
         st.rec->event = EVENT_USB_ROLE;
         st.rec->action = 0;
     }},
    {"USB_STATE=CONNECTED", false, false,
     [](parse_state &st, std::string_view) {
         // Shares its event with "POWER_SUPPLY_STATUS=Charging", but also sets the action, which
         // that row leaves alone.
         st.rec->event = EVENT_CHARGING;
         st.rec->action = 1;
         log_info("inter EVENT_USB_STATE_CONNECTED\n");
     }},
    {"USB_STATE=DISCONNECTED", false, false,
     [](parse_state &st, std::string_view) {
         st.rec->event = EVENT_NOT_CHARGING;
         st.rec->action = 0;
         log_info("inter EVENT_USB_STATE_DISCONNECTED\n");
     }},
    {"UAC_SRATE", false, false, on_uac_srate},
    {"UAC_FORMAT", false, false, on_uac_format},
};

bool matches(const pattern &p, const parse_state &st, std::string_view line)
{
    if (p.needs_usb_host_mark && !st.usb_host_mark)
        return false;
    std::string_view text(p.text);
    // substr stops at the line's end, so a line shorter than the pattern simply compares unequal.
    return p.whole_line ? line == text : line.substr(0, text.size()) == text;
}

} // namespace

// The record is reset before buf is tested, so a null buffer or a message without known lines
// yields EVENT_NONE with action -1.
void uevent_parse(const char *buf, size_t len, uevent_record_t *rec)
{
    if (!rec)
        return;
    *rec = {EVENT_NONE, -1, 0, 0};
    if (!buf)
        return;
    parse_state st;
    st.rec = rec;
    size_t pos = 0;
    while (pos < len) {
        const char *start = buf + pos;
        // The bound keeps the scan inside the message when its last line has no terminator.
        size_t n = strnlen(start, len - pos);
        // An empty line ends the parse, even if bytes follow it.
        if (n == 0)
            break;
        std::string_view line(start, n);
        for (const pattern &p : k_patterns) {
            if (matches(p, st, line)) {
                p.apply(st, line);
                // One line triggers one handler at most, so the order of the table decides between
                // overlapping patterns.
                break;
            }
        }
        // Steps over the line and its NUL: "ACTION=add" moves pos by 11. After an unterminated
        // last line pos is len + 1, which also ends the loop.
        pos += n + 1;
    }
}
