// The device information: accepted keys, limits, built-in values.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "counting_allocator.h"
#include "klot_info.h"

namespace ca = counting_allocator;

namespace {

// The 128-byte buffer holds the longest accepted value, 127 characters and the NUL. A missing key
// comes back as "(absent)", so one comparison checks both presence and text.
std::string get(KLOT__Info *info, const char *key)
{
    char value[128];
    if (!KLOT__info_try_get_value(info, key, value))
        return "(absent)";
    return value;
}

// Returning 0 lets KLOT__info_foreach go on to the next pair.
int collect(const char *key, const char *value, void *user)
{
    (*static_cast<std::map<std::string, std::string> *>(user))[key] = value;
    return 0;
}

// A nonzero return is handed back by KLOT__info_foreach as its own result, so 9 shows that the
// model entry was reached.
int stop_at_model(const char *key, const char *, void *)
{
    return std::string(key) == "model" ? 9 : 0;
}

} // namespace

TEST(KlotInfo, BuiltInValues)
{
    KLOT__Info *info;
    ASSERT_EQ(KLOT__info_new(nullptr, nullptr, &info), 0);
    EXPECT_EQ(get(info, "klot_version"), "1.1.38");
    EXPECT_EQ(get(info, "protocol_version"), "3");
    EXPECT_EQ(get(info, "model"), "(absent)");
    std::map<std::string, std::string> all;
    EXPECT_EQ(KLOT__info_foreach(info, collect, &all), 0);
    EXPECT_EQ(all.size(), 2u);
    KLOT__info_delete(info);
    KLOT__info_delete(nullptr);
}

TEST(KlotInfo, KeysAndValuesTable)
{
    KLOT__Info *info;
    ASSERT_EQ(KLOT__info_new(nullptr, nullptr, &info), 0);
    // The lengths sit on both sides of each limit: 31 and 32 characters for a key, 127 and 128 for
    // a value.
    const std::string k31(31, 'k'), k32(32, 'k'), v127(127, 'v'), v128(128, 'v');
    // Plain runs of k are refused at either length because they are no known key, so the key limit
    // shows only behind an underscore: 1 + 30 = 31 characters pass, 1 + 31 = 32 do not.
    const std::string under31 = "_" + std::string(30, 'u'), under32 = "_" + std::string(31, 'u');
    struct Case {
        std::string key;
        const char *value;
        // 5001 refuses the key, 5000 refuses the value, and 0 means the pair was stored.
        int status;
    } cases[] = {
        {"color", "red", 5001},
        {"_color", "red", 0},
        {"_", "x", 5001},
        {"", "x", 5001},
        {"Model", "x", 5001},
        {"model", v128.c_str(), 5000},
        {"model", v127.c_str(), 0},
        {k31, "x", 5001},
        {k32, "x", 5001},
        {under31, "x", 0},
        {under32, "x", 5001},
        {"_color", nullptr, 5000},
        {"color", v128.c_str(), 5001}, // the key is judged first
    };
    for (const Case &c : cases)
        EXPECT_EQ(KLOT__info_set(info, c.key.c_str(), c.value), c.status)
            << c.key << " " << (c.value ? strlen(c.value) : 0);
    EXPECT_EQ(KLOT__info_set(info, nullptr, "x"), 5001);
    for (const char *key : {"vendor", "output_name", "unique_id", "serial", "config_url", "model",
                            "vendor_model", "auto_name", "protocol_version", "klot_version",
                            "version"})
        EXPECT_EQ(KLOT__info_set(info, key, "ok"), 0) << key;
    // The later set of _color with a null value was refused with 5000 and left the earlier "red"
    // in place.
    EXPECT_EQ(get(info, "_color"), "red");
    KLOT__info_delete(info);
}

TEST(KlotInfo, SettingTwiceKeepsTheSecondAndFreesTheFirst)
{
    ca::reset();
    KLOT__Info *info;
    ASSERT_EQ(KLOT__info_new(&ca::object, nullptr, &info), 0);
    EXPECT_EQ(KLOT__info_set(info, "model", "TQ57"), 0);
    // The baseline is taken with one model stored, so the second set has to release as much as it
    // allocates.
    long live = ca::live();
    EXPECT_EQ(KLOT__info_set(info, "model", "TQ58"), 0);
    EXPECT_EQ(ca::live(), live);
    EXPECT_EQ(get(info, "model"), "TQ58");
    EXPECT_EQ(KLOT__info_foreach(info, stop_at_model, nullptr), 9);

    ca::budget = 1; // the key copy, not the value copy
    // The first allocation succeeds and the second fails; the unchanged live count below shows
    // that the key copy was released again.
    EXPECT_EQ(KLOT__info_set(info, "vendor", "Zuvo"), 2);
    EXPECT_EQ(get(info, "vendor"), "(absent)");
    ca::budget = -1;
    EXPECT_EQ(ca::live(), live);
    KLOT__info_delete(info);
    EXPECT_EQ(ca::live(), 0);

    ca::budget = 0;
    // The pointer starts as a non-null dummy, so the null check proves that a failed creation
    // writes its output.
    info = reinterpret_cast<KLOT__Info *>(1);
    EXPECT_EQ(KLOT__info_new(&ca::object, nullptr, &info), 2);
    EXPECT_EQ(info, nullptr);
    ca::budget = 3; // the object, then one text: the built-in values fail
    EXPECT_EQ(KLOT__info_new(&ca::object, nullptr, &info), 2);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(ca::live(), 0) << "nothing is kept";
    ca::reset();
}

TEST(KlotInfo, Validate)
{
    KLOT__Info *info;
    ASSERT_EQ(KLOT__info_new(nullptr, nullptr, &info), 0);
    EXPECT_FALSE(KLOT__info_validate(info));
    KLOT__info_set(info, "version", "10203");
    KLOT__info_set(info, "model", "TQ58");
    KLOT__info_set(info, "vendor", "Zuvo");
    // Version, model and vendor are not enough; a non-empty unique_id is what finally turns the
    // result to true.
    EXPECT_FALSE(KLOT__info_validate(info));
    KLOT__info_set(info, "unique_id", "");
    EXPECT_FALSE(KLOT__info_validate(info)) << "an empty unique id does not count";
    KLOT__info_set(info, "unique_id", "Zuvo:001122334455");
    EXPECT_TRUE(KLOT__info_validate(info));
    KLOT__info_delete(info);
}
