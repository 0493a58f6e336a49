/*
 * Fuzz target: the command-text parser on arbitrary text, and a rebuild of
 * what it parsed.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd_text.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The copy adds the terminator that the raw input lacks. A zero byte inside the input ends the
    // text early for the parser.
    std::string text(reinterpret_cast<const char *>(data), size);
    mq_cmd_t *cmd = mq_cut_out_data(text.c_str());
    if (!cmd)
        return 0;
    if (cmd->type < 0 || cmd->type > 2 || strlen(cmd->cmd) > 4)
        abort();
    if (cmd->other && (cmd->other[0] == '\0' || strlen(cmd->other) > size))
        abort();
    char *out = nullptr;
    // Eight hex digits and the terminator. The 0xffff masks below keep each argument to four
    // digits, so nothing is cut off.
    char fields[9] = {0};
    if (cmd->type == 1)
        snprintf(fields, sizeof fields, "%04x", cmd->arg1 & 0xffff);
    else if (cmd->type == 2)
        snprintf(fields, sizeof fields, "%04x%04x", cmd->arg1 & 0xffff, cmd->arg2 & 0xffff);
    // The header length follows the class: 8, 12 or 16 characters. A refused rebuild is a normal
    // outcome and leaves nothing to free.
    if (generate_command(cmd->type, cmd->cmd, 8 + 4 * cmd->type, fields, cmd->other, &out) == 0)
        free_and_null(&out);
    mq_cmd_free(cmd);
    return 0;
}
