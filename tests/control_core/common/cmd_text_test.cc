/*
 * Parser and builder of the command text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cmd_text.h"
#include "util.h"

namespace {

struct ParseCase {
    const char *text;
    bool ok;
    int type;
    const char *code;
    int data_len;
    int arg1;
    int arg2;
    const char *body;  // null: no body
};

const ParseCase k_parse_cases[] = {
    // class 1, no body
    {"0401000c0002", true, 1, "0401", 12, 2, 0, nullptr},
    // class 2, no body
    {"0103001000010002", true, 2, "0103", 16, 1, 2, nullptr},
    // class 0 with a 2-character body
    {"0501000a{}", true, 0, "0501", 10, 0, 0, "{}"},
    // unknown code
    {"05110008", false, 0, nullptr, 0, 0, 0, nullptr},
    // the declared length cuts the body short
    {"a415000c0000[]", true, 1, "a415", 12, 0, 0, nullptr},
    {"0501000a{}trailing", true, 0, "0501", 10, 0, 0, "{}"},
    // a length larger than the text takes what the text has
    {"05010020{\"a\":1}", true, 0, "0501", 32, 0, 0, "{\"a\":1}"},
    // upper-case hex digits
    {"a6010010ABCDxyzw", true, 1, "a601", 16, 0xABCD, 0, "xyzw"},
    // every code starting 06 or a6 is class 1
    {"06ff000c0001", true, 1, "06ff", 12, 1, 0, nullptr},
    // the position push carries one number across both argument fields
    {"a10300180000ea60", true, 2, "a103", 24, 0, 0xea60, nullptr},
    // missing or non-hex fields read as 0
    {"0401", true, 1, "0401", 0, 0, 0, nullptr},
    {"0401zzzz", true, 1, "0401", 0, 0, 0, nullptr},
    {"0401000cxy", true, 1, "0401", 12, 0, 0, nullptr},
    {"0401-00c0002", true, 1, "0401", 0, 2, 0, nullptr},
    // a body is never an empty text
    {"0501000c", true, 0, "0501", 12, 0, 0, nullptr},
    // a code shorter than four characters has no class
    {"05", false, 0, nullptr, 0, 0, 0, nullptr},
    {"", false, 0, nullptr, 0, 0, 0, nullptr},
};

TEST(CmdText, ParsesTheTableOfCases)
{
    for (const auto &c : k_parse_cases) {
        SCOPED_TRACE(c.text);
        mq_cmd_t *cmd = mq_cut_out_data(c.text);
        if (!c.ok) {
            EXPECT_EQ(cmd, nullptr);
            continue;
        }
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(cmd->type, c.type);
        EXPECT_STREQ(cmd->cmd, c.code);
        EXPECT_EQ(cmd->data_len, c.data_len);
        EXPECT_EQ(cmd->arg1, c.arg1);
        EXPECT_EQ(cmd->arg2, c.arg2);
        if (c.body)
            EXPECT_STREQ(cmd->other, c.body);
        else
            EXPECT_EQ(cmd->other, nullptr);
        mq_cmd_free(cmd);
    }
}

TEST(CmdText, ClassesOfCodes)
{
    struct {
        const char *code;
        int type;
    } cases[] = {
        {"0425", 0}, {"a501", 0}, {"a202", 0}, {"0401", 1}, {"0502", 1}, {"a599", 1},
        {"0622", 1}, {"a60a", 1}, {"0103", 2}, {"a204", 2}, {"0511", -1}, {"0106", 1},
        {"a6", -1},  {"xxxx", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_cmd_type(c.code), c.type) << c.code;
}

TEST(CmdText, BuildsWithinTheClassLimit)
{
    char *out = nullptr;
    ASSERT_EQ(generate_command(1, "a401", 12, "0001", "[]", &out), 0);
    EXPECT_STREQ(out, "a401000e0001[]");
    free_and_null(&out);

    std::string body948(948, 'x');
    ASSERT_EQ(generate_command(0, "a501", 8, "", body948.c_str(), &out), 0);
    EXPECT_EQ(std::string(out), "a50103bc" + body948);
    free_and_null(&out);

    std::string body949(949, 'x');
    char *untouched = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(generate_command(0, "a501", 8, "", body949.c_str(), &untouched), -1);
    EXPECT_EQ(untouched, reinterpret_cast<char *>(0x1));

    std::string body8192(8192, 'y');
    ASSERT_EQ(generate_command(2, "a103", 16, "00000001", body8192.c_str(), &out), 0);
    EXPECT_EQ(std::string(out).substr(0, 16), "a103201000000001");
    free_and_null(&out);

    // class 3 refuses every body, even an empty one
    EXPECT_EQ(get_cmd_max_len(3), -1);
    EXPECT_EQ(generate_command(3, "a401", 8, "", "", &out), -1);
}

TEST(CmdText, BuiltTextsParseBack)
{
    char *out = nullptr;
    ASSERT_EQ(generate_command(1, "a60a", 12, "0005", "{\"state\":1}", &out), 0);
    mq_cmd_t *cmd = mq_cut_out_data(out);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->arg1, 5);
    EXPECT_EQ(cmd->data_len, static_cast<int>(strlen(out)));
    EXPECT_STREQ(cmd->other, "{\"state\":1}");
    mq_cmd_free(cmd);
    free_and_null(&out);
}

TEST(CmdText, HexHelpers)
{
    EXPECT_EQ(hex_str_to_int("00fF"), 255);
    EXPECT_EQ(hex_str_to_int("zz"), 0);
    EXPECT_EQ(hex_str_to_int(nullptr), 0);
    char buf[5];
    int_to_hex4(0xabc, buf);
    EXPECT_STREQ(buf, "0ABC");
}

}  // namespace
