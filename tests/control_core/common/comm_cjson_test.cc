/*
 * comm_cjson_test.cc - the phone link's JSON bodies: exact texts (key order,
 * value types, left-out and defaulted texts), the body limit of each header
 * class, the six-item pages of class 1, and escaping of names.
 */
#include "comm_cjson.h"

#include <gtest/gtest.h>

#include <cJSON.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "util.h"

namespace {

/* A body handed over by a builder, freed as the callers free it. */
struct Body {
    char *text = nullptr;
    // Runs when the scope ends, also when a failed ASSERT returns early, so the tests need no free
    // call of their own.
    ~Body() { free_and_null(&text); }
    // A std::string must not be built from a null pointer, so a body that was not set reads as
    // "(null)". That text is not JSON either, so parses() rejects it too.
    std::string str() const { return text ? text : "(null)"; }
};

// The pointer is only compared with null after the delete, never read. cJSON_Parse accepts text
// that follows a complete value, so it takes the exact comparisons elsewhere to catch a stray
// tail.
bool parses(const std::string &text)
{
    cJSON *doc = cJSON_Parse(text.c_str());
    cJSON_Delete(doc);
    return doc != nullptr;
}

// The row structs hold plain char pointers, so literals need the const cast. This holds only while
// the builders just read the texts: writing to a literal is undefined.
char *s(const char *text)
{
    return const_cast<char *>(text);
}

/* Result of an object builder: the text's length. */
const int k_length = -1000;

// One builder call with its expected return value and exact text. A result of k_length stands for
// the length of json, which saves counting long texts by hand; -1000 cannot be mistaken for a
// count, a length or the -1 of a refusal.
struct Golden {
    const char *name;
    std::function<int(char **)> build;
    int result;
    const char *json;
};

TEST(CommCjson, GoldenBodies)
{
    // The rows are static so that the lambdas below can use them without a capture. Rows 2 and 3
    // each lack one text, and the expected object then has no such key.
    static const link_song_item_t songs[] = {
        {1, s("A"), s("B")}, {2, nullptr, s("C")}, {3, s("D"), nullptr}};
    static const link_group_item_t groups[] = {{4, s("Abba")}, {2, nullptr}};
    // The second row has null texts, which this builder prints as "" and does not leave out. The
    // third number is the track, printed after isCue.
    static const link_playlist_song_item_t favs[] = {
        {7, 7, 3, s("/tmp/udisk0/a.flac"), s("T"), s("R"), 1, 0},
        {800000008, 800000008, 0, nullptr, nullptr, nullptr, 0, 0}};
    // Here a null text drops its key: the second row prints only songId and flag.
    static const link_queue_item_t queue[] = {
        {5, 5, s("Title"), s("Artist")}, {700000001, 700000001, nullptr, nullptr}};
    // The rows are a directory, a plain file, track 2 of a cue sheet, and an entry without name or
    // path that has the isM3u and isSacd flags set.
    static const file_data_t folder[] = {
        {s("Music"), s("/tmp/udisk0/Music"), nullptr, nullptr, nullptr, nullptr, 1, 0, 0, 0, 0, 0, 0, 0},
        {s("a.flac"), s("/tmp/udisk0/a.flac"), nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
        {s("Intro"), s("/tmp/udisk0/cd.wav"), s("Intro"), s("CD"), s("P"), nullptr, 0, 0, 0, 0, 1, 2, 1000, 2000},
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 1, 1, 0, 0, 0, 0, 0}};
    // The path stands before the name in the struct, while the text prints fileName first. The two
    // rows have opposite flags, so a swapped pair shows up in the expected text.
    static const link_file_item_t files[] = {
        {0, s("/tmp/sdcard/a.dsf"), s("a.dsf"), 0, 0, 1, 0}, {4, nullptr, nullptr, 1, 1, 0, 1}};
    static const link_memory_play_item_t memory[] = {{1, 2, s("x")}, {0, 0, nullptr}};
    // Gain and qValue become strings with one decimal: 0.707f prints as "0.7" and 12.0f as "12.0".
    // The frequency stays a number.
    static const link_peq_band_t peq[] = {{1, 1000, 2, -3.5f, 0.707f}, {0, 60, 0, 12.0f, 10.0f}};
    static const link_device_settings_t settings = {1, 1, 0, 1, 0, 1, 3, 100, 30};
    // The null between the artist and "Pop" has no key in the expected text. The 0 and 1 after
    // "Pop" are is_cue and is_sacd, which print in the opposite order.
    static const link_playing_song_t playing = {
        9, 215000, 44100, 16, 1411, 4, s("stereo"), s("Song"), s("/tmp/udisk0/s.flac"), s("Art"),
        nullptr, s("Pop"), 0, 1, s("audio/flac")};

    // Return values differ by builder: the song, folder and peq lists give the number of items
    // stored, the other lists give 0, and the single objects give their text length, such as 37
    // for the queue position. Folder ids count from the start of the array, not of the page, so a
    // list from index 2 begins with id 3.
    const Golden cases[] = {
        {"song list", [](char **j) { return cjson_pack_song_list(0, songs, j, 3); }, 3,
         R"([{"id":1,"title":"A","artist":"B"},{"id":2,"artist":"C"},{"id":3,"title":"D"}])"},
        {"artist list", [](char **j) { return cjson_pack_artist_list(0, groups, j, 2, 0); }, 0,
         R"([{"count":4,"name":"Abba"},{"count":2,"name":"unknown_artist"}])"},
        {"album list", [](char **j) { return cjson_pack_album_list(0, groups, j, 2, 1); }, 0,
         R"([{"count":2,"name":"unknown_album"}])"},
        {"style list", [](char **j) { return cjson_pack_style_list(2, groups, j, 2, 0); }, 0,
         R"([{"count":4,"name":"Abba"},{"count":2,"name":"unknown_style"}])"},
        {"playlist songs",
         [](char **j) { return cjson_pack_playlist_song_list(0, favs, j, 2); }, 0,
         R"([{"id":7,"songId":7,"songPath":"/tmp/udisk0/a.flac","songName":"T","artistName":"R","isCue":true,"track":3,"isSacd":false},)"
         R"({"id":800000008,"songId":800000008,"songPath":"","songName":"","artistName":"","isCue":false,"track":0,"isSacd":false}])"},
        {"queue items", [](char **j) { return cjson_pack_queue_items(0, queue, j, 2); }, 0,
         R"([{"songId":5,"flag":5,"itemInfo":"Artist","itemName":"Title"},{"songId":700000001,"flag":700000001}])"},
        {"folder list", [](char **j) { return cjson_pack_folder_list(2, folder, j, 4, 0); }, 4,
         R"([{"id":1,"fileName":"Music","filePath":"/tmp/udisk0/Music","isCue":false,"isDir":true,"isM3u":false,"isSacd":false,"track":0},)"
         R"({"id":2,"fileName":"a.flac","filePath":"/tmp/udisk0/a.flac","isCue":false,"isDir":false,"isM3u":false,"isSacd":false,"track":0},)"
         R"({"id":3,"fileName":"Intro","filePath":"/tmp/udisk0/cd.wav","isCue":true,"isDir":false,"isM3u":false,"isSacd":false,"track":2},)"
         R"({"id":4,"isCue":false,"isDir":false,"isM3u":true,"isSacd":true,"track":0}])"},
        {"folder list from 2", [](char **j) { return cjson_pack_folder_list(0, folder, j, 4, 2); }, 2,
         R"([{"id":3,"fileName":"Intro","filePath":"/tmp/udisk0/cd.wav","isCue":true,"isDir":false,"isM3u":false,"isSacd":false,"track":2},)"
         R"({"id":4,"isCue":false,"isDir":false,"isM3u":true,"isSacd":true,"track":0}])"},
        {"folder list past the end", [](char **j) { return cjson_pack_folder_list(0, folder, j, 4, 4); }, 0,
         "[]"},
        {"file list", [](char **j) { return cjson_pack_file_list(0, files, j, 2); }, 0,
         R"([{"fileName":"a.dsf","filePath":"/tmp/sdcard/a.dsf","isCue":false,"isDir":false,"isM3u":false,"isSacd":true,"track":0},)"
         R"({"isCue":true,"isDir":true,"isM3u":true,"isSacd":false,"track":4}])"},
        {"memory play", [](char **j) { return cjson_pack_memory_play(0, memory, j, 2); }, 0,
         R"([{"memory_play":1,"memory_type":2,"song_name":"x"},{"memory_play":0,"memory_type":0}])"},
        {"peq", [](char **j) { return cjson_pack_peq(peq, j, 2); }, 2,
         R"([{"filterType":1,"frequency":1000,"position":2,"gain":"-3.5","qValue":"0.7"},)"
         R"({"filterType":0,"frequency":60,"position":0,"gain":"12.0","qValue":"10.0"}])"},
        {"peq without bands", [](char **j) { return cjson_pack_peq(peq, j, 0); }, 0, "[]"},
        {"empty song list", [](char **j) { return cjson_pack_song_list(0, songs, j, 0); }, 0, "[]"},
        {"device settings", [](char **j) { return cjson_pack_device_settings(0, &settings, j); },
         k_length,
         R"({"currentVolume":30,"folderJump":true,"gaplessPlay":false,"maxVolume":100,"memoryPlay":true,"memoryType":1,"playMode":3,"replayGain":0,"usbAudio":1})"},
        {"queue position", [](char **j) { return cjson_pack_queue_position(0, j, 25, 3); }, 37,
         R"({"curlistlength":25,"songposition":3})"},
        {"playing song",
         [](char **j) { return cjson_pack_playing_song(0, &playing, j, 1, 2, 3); }, k_length,
         R"({"song":{"id":9,"song_name":"Song","song_duration_time":215000,"song_file_path":"/tmp/udisk0/s.flac",)"
         R"("song_sample_rate":44100,"song_encoding_rate":16,"song_bit_rate":1411,"song_artist_name":"Art",)"
         R"("song_style_name":"Pop","song_track":4,"song_channel":"stereo","is_sacd":true,"is_cue":false,)"
         R"("song_mimetype":"audio/flac"},"love":true,"playerflag":2,"state":3})"},
    };
    for (const Golden &c : cases) {
        SCOPED_TRACE(c.name);
        Body body;
        int result = c.build(&body.text);
        EXPECT_EQ(body.str(), c.json);
        EXPECT_TRUE(parses(body.str()));
        // The length is taken from the expected text, not from the built one, so a wrong body
        // cannot confirm its own length.
        EXPECT_EQ(result, c.result == k_length ? static_cast<int>(strlen(c.json)) : c.result);
    }
}

/* Songs whose objects print as {"id":N,"title":"<title_len x>","artist":"B"}:
 * 32 characters plus the title for a one-digit id. */
std::vector<link_song_item_t> songs_of(std::vector<std::string> &titles, int n, size_t title_len)
{
    // The rows point into titles, which the caller owns and must keep alive. Another call with the
    // same vector overwrites the strings and leaves earlier rows invalid.
    std::vector<link_song_item_t> rows;
    // The vector gets its full size before the first pointer is taken. Growing it inside the loop
    // could move the strings away from rows already made.
    titles.assign(static_cast<size_t>(n), std::string(title_len, 'x'));
    for (int i = 0; i < n; i++)
        rows.push_back({i + 1, titles[static_cast<size_t>(i)].data(), s("B")});
    return rows;
}

// Gives 0 for an empty array and also for text that does not parse, so a caller that must tell
// them apart checks parses() or the text length as well.
size_t items_in(const std::string &array)
{
    cJSON *doc = cJSON_Parse(array.c_str());
    size_t n = doc ? static_cast<size_t>(cJSON_GetArraySize(doc)) : 0;
    cJSON_Delete(doc);
    return n;
}

TEST(CommCjson, ClassLimitCutsPages)
{
    // Declared outside the loop because the rows of each case point into it.
    std::vector<std::string> titles;
    struct Case {
        const char *name;
        int type;
        int rows;
        size_t title_len;
        int kept;
        size_t length;
    };
    // The limit counts the brackets and commas too. A title of 914 makes an object of 946
    // characters, 948 with the brackets, which just fits; at 915 nothing fits and "[]" is left, 2
    // characters long.
    const Case cases[] = {
        // 6 items print 919 characters, a seventh would make 1072.
        {"seventh crosses 948", 0, 9, 120, 6, 919},
        {"one item of exactly 948", 0, 2, 914, 1, 948},
        {"one item of 949", 0, 2, 915, 0, 2},
        {"class 1 stops at six", 1, 10, 1, 6, 6 * 33 + 5 + 2},
        {"class 2 has room for all", 2, 9, 120, 9, 9 * 152 + 8 + 2},
        {"class 3 holds nothing", 3, 3, 1, 0, 2},
        {"class -1 holds nothing", -1, 3, 1, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = songs_of(titles, c.rows, c.title_len);
        Body body;
        EXPECT_EQ(cjson_pack_song_list(c.type, rows.data(), &body.text, c.rows), c.kept);
        EXPECT_EQ(body.str().size(), c.length);
        EXPECT_EQ(items_in(body.str()), static_cast<size_t>(c.kept));
    }
}

TEST(CommCjson, EveryListBuilderStaysWithinTheLimit)
{
    // Long names on every page kind: each page ends where the next item
    // would pass the limit, and never past it.
    const std::string name(200, 'n');
    // The rows share one name buffer, so name has to outlive these vectors. Group items are the
    // shortest here with 221 characters, and 36 of them fill a class 2 page, so 40 rows are enough
    // to reach the limit.
    std::vector<link_group_item_t> groups(40, {3, const_cast<char *>(name.c_str())});
    std::vector<link_playlist_song_item_t> favs(
        40, {1, 1, 0, const_cast<char *>(name.c_str()), s("t"), s("a"), 0, 0});
    std::vector<link_queue_item_t> queue(40, {1, 1, const_cast<char *>(name.c_str()), s("a")});
    std::vector<file_data_t> folder(
        60, {const_cast<char *>(name.c_str()), s("/tmp/udisk0/x"), nullptr, nullptr, nullptr,
             nullptr, 0, 0, 0, 0, 0, 0, 0, 0});
    std::vector<link_file_item_t> files(40, {0, s("/p"), const_cast<char *>(name.c_str()), 0, 0, 0, 0});
    std::vector<link_memory_play_item_t> memory(40, {1, 1, const_cast<char *>(name.c_str())});

    // The position in this array matters: the folder builder has to stay at index 3, which the
    // length check below tests for.
    const std::function<int(int, char **)> builders[] = {
        [&](int t, char **j) { return cjson_pack_artist_list(t, groups.data(), j, 40, 0); },
        [&](int t, char **j) { return cjson_pack_playlist_song_list(t, favs.data(), j, 40); },
        [&](int t, char **j) { return cjson_pack_queue_items(t, queue.data(), j, 40); },
        [&](int t, char **j) { return cjson_pack_folder_list(t, folder.data(), j, 60, 0); },
        [&](int t, char **j) { return cjson_pack_file_list(t, files.data(), j, 40); },
        [&](int t, char **j) { return cjson_pack_memory_play(t, memory.data(), j, 40); },
    };
    // Class 1 is left out because its pages end at six items, so the check that one more item
    // would not fit does not apply to it.
    for (int type : {0, 2}) {
        int limit = type == 0 ? 948 : 8192;
        for (size_t b = 0; b < std::size(builders); b++) {
            SCOPED_TRACE(testing::Message() << "class " << type << " builder " << b);
            Body body;
            builders[b](type, &body.text);
            std::string text = body.str();
            ASSERT_TRUE(parses(text));
            size_t n = items_in(text);
            ASSERT_GT(n, 0u);
            // Fewer items than rows shows that the limit ended the page, not the end of the input.
            ASSERT_LT(n, 40u);
            EXPECT_LE(text.size(), static_cast<size_t>(limit));
            // All items of one page are alike: one more would not fit.
            size_t item_len = (text.size() - 2 - (n - 1)) / n;
            // From the last ",{" to the end there is a comma, the item and the closing bracket,
            // hence the 2. This needs two items on the page: folder objects start at 316
            // characters, so class 0 holds exactly two.
            if (b == 3)  // folder ids grow; the next one is at least as long
                item_len = text.size() - text.rfind(",{") - 2;
            // The added 1 is the comma before the next item. For groups in class 0, four items
            // print 4 * 221 + 3 + 2 = 889 characters, and a fifth would make 1111, over 948.
            EXPECT_GT(text.size() + 1 + item_len, static_cast<size_t>(limit));
        }
    }
}

TEST(CommCjson, ClassOneFolderPageIsSixEntries)
{
    std::vector<std::string> names;
    std::vector<file_data_t> folder;
    for (int i = 0; i < 12; i++)
        names.push_back("f" + std::to_string(i) + ".flac");
    // A loop of its own, after the last push into names: short strings keep their characters
    // inside the string object, so a reallocation would leave earlier pointers dangling.
    for (auto &n : names)
        folder.push_back({n.data(), n.data(), nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0});

    struct Case {
        int start;
        int first_id;
    };
    // The second page has exactly six entries left and still prints the message, so the message
    // depends on a full page and not on more entries to come.
    for (const Case &c : {Case{0, 1}, Case{6, 7}}) {
        SCOPED_TRACE(c.start);
        Body body;
        testing::internal::CaptureStdout();
        int kept = cjson_pack_folder_list(1, folder.data(), &body.text, 12, c.start);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(kept, 6);
        EXPECT_EQ(out, "local ui has get 6 songs\n");
        cJSON *doc = cJSON_Parse(body.str().c_str());
        ASSERT_NE(doc, nullptr);
        ASSERT_EQ(cJSON_GetArraySize(doc), 6);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(doc, i), "id")->valueint, c.first_id + i);
        cJSON_Delete(doc);
    }

    // Fewer entries than a page: no message.
    Body body;
    testing::internal::CaptureStdout();
    // Twelve entries from index 9 leave three.
    EXPECT_EQ(cjson_pack_folder_list(1, folder.data(), &body.text, 12, 9), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CommCjson, ObjectsOverTheLimitAreStoredAndReported)
{
    const link_device_settings_t settings = {0, 0, 0, 0, 0, 0, 0, 100, 10};
    Body in_class3;
    // The -1 reports the excess, but the text is stored all the same and the caller still has to
    // free it.
    EXPECT_EQ(cjson_pack_device_settings(3, &settings, &in_class3.text), -1);
    EXPECT_TRUE(parses(in_class3.str()));
    // rfind with position 0 looks only at the start, so this is a prefix test. The 10 is the last
    // member of settings, printed first.
    EXPECT_EQ(in_class3.str().rfind(R"({"currentVolume":10,)", 0), 0u);

    // The path alone has 12 + 1000 + 5 = 1017 characters, so the object passes 948 whatever its
    // other members print.
    std::string path = "/tmp/udisk0/" + std::string(1000, 'p') + ".flac";
    link_playing_song_t song = {};
    song.path = path.data();
    Body class0;
    Body class1;
    EXPECT_EQ(cjson_pack_playing_song(0, &song, &class0.text, 0, 0, 4), -1);
    EXPECT_GT(class0.str().size(), 948u);
    EXPECT_TRUE(parses(class0.str()));
    // The same song fits class 1, so the call returns the length instead of -1. The class decides
    // the return value here, not the text.
    int class1_len = cjson_pack_playing_song(1, &song, &class1.text, 0, 0, 4);
    EXPECT_EQ(class1_len, static_cast<int>(class1.str().size()));
    EXPECT_EQ(class0.str(), class1.str());
}

TEST(CommCjson, NamesAreEscaped)
{
    struct Case {
        const char *name;
        const char *printed;
    };
    // Quotes, backslashes and control characters are escaped, while UTF-8 bytes and the slash pass
    // unchanged. The printed form includes the surrounding quotes.
    const Case cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
        {"周杰伦 – Café", "\"周杰伦 – Café\""},
        {"</script>", R"("</script>")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link_song_item_t row = {1, const_cast<char *>(c.name), const_cast<char *>(c.name)};
        Body body;
        ASSERT_EQ(cjson_pack_song_list(0, &row, &body.text, 1), 1);
        EXPECT_EQ(body.str(), std::string(R"([{"id":1,"title":)") + c.printed + R"(,"artist":)" +
                                  c.printed + "}]");
        cJSON *doc = cJSON_Parse(body.str().c_str());
        ASSERT_NE(doc, nullptr);
        // Parsing must give back the original bytes, which shows that the escapes lose nothing.
        EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(doc, 0), "title")->valuestring, c.name);
        cJSON_Delete(doc);
    }
}

TEST(CommCjson, SingleItems)
{
    // The length covers the object alone, without brackets or a separating comma.
    EXPECT_EQ(cjson_song_item_len(1, "A", "B"),
              static_cast<int>(strlen(R"({"id":1,"title":"A","artist":"B"})")));
    EXPECT_EQ(cjson_song_item_len(12, nullptr, nullptr), static_cast<int>(strlen(R"({"id":12})")));
    EXPECT_EQ(cjson_group_item_len(3, "Abba"), static_cast<int>(strlen(R"({"count":3,"name":"Abba"})")));
    link_file_item_t file = {2, s("/p/a.cue"), s("a"), 0, 1, 0, 0};
    EXPECT_EQ(cjson_file_item_len(&file),
              static_cast<int>(strlen(
                  R"({"fileName":"a","filePath":"/p/a.cue","isCue":true,"isDir":false,"isM3u":false,"isSacd":false,"track":2})")));

    file_data_t entry = {s("a.flac"), s("/tmp/udisk0/a.flac"), nullptr, nullptr, nullptr, nullptr,
                         0, 0, 0, 0, 0, 0, 0, 0};
    // Written with the array brackets, because the limit given to cjson_add_file_item covers the
    // whole printed array.
    const char *one =
        R"([{"fileName":"a.flac","filePath":"/tmp/udisk0/a.flac","isCue":false,"isDir":false,"isM3u":false,"isSacd":false,"track":0}])";
    cJSON *array = cJSON_CreateArray();
    // A limit equal to the printed length still accepts the item. Ten more characters cannot hold
    // a comma and a second item, so the next call returns 1 and leaves the array as it was.
    EXPECT_EQ(cjson_add_file_item(array, &entry, static_cast<int>(strlen(one))), 0);
    EXPECT_EQ(cjson_add_file_item(array, &entry, static_cast<int>(strlen(one)) + 10), 1);
    EXPECT_EQ(cJSON_GetArraySize(array), 1);
    char *printed = cJSON_PrintUnformatted(array);
    EXPECT_STREQ(printed, one);
    cJSON_free(printed);
    cJSON_Delete(array);
    EXPECT_EQ(cjson_add_file_item(nullptr, &entry, 100), -1);
}

}  // namespace
