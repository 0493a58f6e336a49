/*
 * renderer_rules_test.cc - the renderer's rules that need no network: XML
 * escaping, time texts, seek targets, acceptable URIs, the dB rules, the
 * sink list, the state-variable store with its LastChange collector, the
 * SCPDs and the description by structure, the served files, and the
 * DIDL-Lite helpers.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <arpa/inet.h>

#include "recording_engine.h"
#include "render_internal.h"

namespace {

// Only the ampersand and the two angle brackets are replaced. Both kinds of quote pass unchanged,
// so the result suits element text but could end a quoted attribute value early. Text that is
// already escaped is escaped once more, so the caller must pass raw text, and bytes of multi-byte
// characters go through as they are.
TEST(RenderRules, XmlEscape)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a&b", "a&amp;b"},
        {"<x>", "&lt;x&gt;"},
        {"\"quoted\" 'single'", "\"quoted\" 'single'"},
        {"&amp;", "&amp;amp;"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

/* A document's text is byte for byte what ixml's own printer makes of it
 * (peers have read that layout), for documents parsed and built: markup
 * in text, attributes and CDATA, every byte value, text after an element,
 * empty and nested elements, and a LastChange with metadata of "&" in
 * CDATA (kept short: ixml's printer takes time of the square of the
 * length under the sanitizer's allocator). */
TEST(RenderRules, DocumentTextsAsIxmlPrintsThem)
{
    // Byte values 1 to 255. Zero is left out because the texts are handed over as C strings, which
    // it would end.
    std::string bytes;
    for (int c = 1; c < 256; c++)
        bytes += static_cast<char>(c);
    // The vector holds plain pointers, so each document put in it belongs to this test until the
    // comparing loop below frees it.
    std::vector<IXML_Document *> docs;
    for (const char *text :
         {"<a/>", "<a xmlns=\"urn:x\" b=\"1&amp;&quot;&apos;&lt;&gt;\" c='2'><e/><f>t&amp;&lt;&gt;x</f></a>",
          "<a><b><c><d>deep</d></c></b><e></e></a>", "<a><b/>after</a>",
          "<a><g><![CDATA[c&d<e>\"']]></g><h> spaced </h></a>",
          "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
          "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item id=\"1\" parentID=\"0\" restricted=\"1\">"
          "<dc:title>T &amp; U</dc:title><res protocolInfo=\"http-get:*:audio/flac:*\">http://h/a?b=1&amp;c=2</res>"
          "</item></DIDL-Lite>"}) {
        IXML_Document *doc = xmlu_parse(text);
        ASSERT_NE(doc, nullptr) << text;
        docs.push_back(doc);
    }
    // The second source of documents is building by hand: byte values that a parser would not take
    // from a text can still be set as an attribute or text, and must print alike.
    IXML_Document *built = xmlu_new_doc();
    ASSERT_NE(built, nullptr);
    IXML_Element *root = xmlu_add_element(built, nullptr, "Event", "urn:schemas-upnp-org:metadata-1-0/AVT/");
    IXML_Element *id = xmlu_add_with_attr(built, root, "InstanceID", "val", "0");
    xmlu_add_with_attr(built, id, "Bytes", "val", bytes.c_str());
    xmlu_add_text(built, id, "Text", bytes.c_str());
    // The call that adds an element gives the element back, so a second attribute can be hung on
    // it. This gives Volume both val and channel, the shape a LastChange has.
    xmlu_set_attr(xmlu_add_with_attr(built, id, "Volume", "val", "12"), "channel", "Master");
    xmlu_add_element(built, id, "Empty");
    // Here the CDATA marks are plain characters of an attribute value, not a section, so the
    // ampersands inside them need escaping like others: 4096 of them grow to 4096 * 5 characters.
    const std::string amps = "<![CDATA[" + std::string(4096, '&') + "]]>";
    xmlu_add_with_attr(built, id, "CurrentTrackMetaData", "val", amps.c_str());
    xmlu_add_with_attr(built, id, "AVTransportURIMetaData", "val", amps.c_str());
    docs.push_back(built);
    for (IXML_Document *doc : docs) {
        // The library allocates this string and ixmlFreeDOMString must release it. It is compared
        // before that, and the document is freed last because both printers read from it.
        DOMString theirs = ixmlDocumenttoString(doc);
        ASSERT_NE(theirs, nullptr);
        const std::string ours = xmlu_to_string(doc);
        EXPECT_EQ(ours, theirs);
        ixmlFreeDOMString(theirs);
        xmlu_free_doc(doc);
    }
    // Text beside elements is all kept (ixml's printer ends an element's
    // content at its first text).
    IXML_Document *mixed = xmlu_parse("<a>text<b>in</b>tail</a>");
    ASSERT_NE(mixed, nullptr);
    EXPECT_EQ(xmlu_to_string(mixed), "<?xml version=\"1.0\"?>\r\n<a>text<b>in</b>tail</a>\r\n");
    xmlu_free_doc(mixed);
}

// The input is in milliseconds and the part below a second is dropped, not rounded: 59999 stays at
// 59 seconds. 3723500 is 3723 whole seconds, or 3600 + 2 * 60 + 3. Hours are not padded, while
// minutes and seconds take two digits.
TEST(RenderRules, TimeTexts)
{
    EXPECT_EQ(avt_hms(0), "0:00:00");
    EXPECT_EQ(avt_hms(3723500), "1:02:03");
    EXPECT_EQ(avt_hms(59999), "0:00:59");
    EXPECT_EQ(avt_hms(36000000), "10:00:00");
}

// A target is hours, minutes and seconds with an optional fraction. Minutes and seconds need two
// digits and must be below 60, while hours may have any length: 123 hours are 123 * 3600 = 442800
// seconds. A fraction, decimal or as a ratio, is checked and then dropped, so a bare dot at the
// end is refused. Leading space, a sign or trailing text is refused too.
TEST(RenderRules, SeekTargets)
{
    struct Case {
        const char *target;
        // Zero is a valid result, the start of the track, so callers must test for a negative
        // value and not for zero.
        long long seconds; // -1: refused
    } cases[] = {
        {"0:01:05", 65},
        {"00:01:05", 65},
        {"1:02:03", 3723},
        {"0:00:00", 0},
        {"0:01:05.500", 65},
        {"0:01:05.1/2", 65},
        {"123:00:00", 442800},
        {"65", -1},
        {"", -1},
        {"1:2:3", -1},
        {"0:60:00", -1},
        {"0:00:60", -1},
        {"-0:00:05", -1},
        {"0:01:05x", -1},
        {"0:01:05.", -1},
        {" 0:01:05", -1},
        {"abc", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(avt_parse_seek_target(c.target), c.seconds) << c.target;
    // Very long hours saturate instead of overflowing.
    EXPECT_GT(avt_parse_seek_target("99999999999999999999:00:00"), INT_MAX / 1000);
}

// The scheme must be http in whatever case, and a host must follow it: an empty host is refused
// even when a port or a path comes after. User info, a port and a bracketed IPv6 host are
// accepted, so the first colon after the slashes need not start a port. The redirect row is
// refused for the https address in its query, although its own scheme is http.
TEST(RenderRules, AcceptableUris)
{
    struct Case {
        const char *uri;
        int ok;
    } cases[] = {
        {"http://198.51.100.1:8000/a.flac", 1},
        {"HTTP://host/a.mp3", 1},
        {"Http://host", 1},
        {"http://user@host:80/x?y=1&z=2", 1},
        {"http://[fe80::1]:80/x", 1},
        {"https://host/a.mp3", 0},
        {"http://host/redirect?to=https://other/", 0},
        {"http:///a.mp3", 0},
        {"http://:80/a.mp3", 0},
        {"http://", 0},
        {"file:///etc/passwd", 0},
        {"/usr/data/a.mp3", 0},
        {"rtsp://host/stream", 0},
        {"ftp://host/a.mp3", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(avt_uri_acceptable(c.uri), c.ok) << c.uri;
}

TEST(RenderRules, StepToVolumeDb)
{
    std::map<long long, int> table = {{0, -15360}, {1, -15155}, {25, -10240}, {30, -9216},
                                      {49, -5324}, {50, -5120}, {51, -5017},  {75, -2560},
                                      {99, -102},  {100, 0},    {150, 0},     {-5, -15360}};
    // The cast cuts toward zero, and the table counts on it: step 49 is -20.8 dB, times 256 is
    // -5324.8, and the expected value is -5324. Rounding would give -5325.
    for (const auto &[step, vdb] : table)
        EXPECT_EQ(static_cast<int>(rcs_step_to_db(step) * 256.0f), vdb) << step;
}

// The way back uses the same two slopes and cuts to the lower step: -30 dB lies 30 dB above the
// floor, 30 / 0.8 = 37.5, which gives 37. Levels at or below -60 dB give step 0 and levels above 0
// dB give 100. As a level between two steps loses its rest, going to a step and back need not
// return the same level.
TEST(RenderRules, DbToStep)
{
    struct Case {
        float db;
        int step;
    } cases[] = {{-30.0f, 37}, {-20.8f, 49}, {-10.0f, 75}, {-60.0f, 0}, {-61.0f, 0},
                 {0.0f, 100},  {1.0f, 100},  {-20.0f, 50}, {-78.125f, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(rcs_db_to_step(c.db), c.step) << c.db;
}

TEST(RenderRules, SinkProtocolInfo)
{
    ASSERT_EQ(render_out_init(rec::record()), 0);
    // The list is copied before the sink list is built, because building it empties the supported
    // types, as the check after it shows.
    std::vector<std::string> types = mime_supported();
    ASSERT_EQ(types.size(), 331u);
    EXPECT_EQ(types.front(), "application/dash+xml");
    // Strictly rising order in strcmp terms also proves that no type is there twice.
    for (size_t i = 1; i < types.size(); i++)
        EXPECT_LT(std::strcmp(types[i - 1].c_str(), types[i].c_str()), 0) << types[i];
    sink_info_build(nullptr);
    EXPECT_TRUE(mime_supported().empty());
    std::string info;
    {
        // The store hands out a pointer to its own text, so the value is copied to a string while
        // the service's mutex is held. Using the pointer after the unlock could meet a text that
        // another thread has replaced.
        std::lock_guard<std::mutex> lock(cm_service()->mutex);
        info = var_store_get(service_store(cm_service()), CM_SINK_PROTOCOL_INFO);
    }
    // Searching backwards from position 0 can only match at the start, so this tests a prefix
    // without scanning the long list.
    EXPECT_EQ(info.rfind("http-get:*:application/dash+xml:*,", 0), 0u);
    EXPECT_NE(info.find(",http-get:*:audio/L16;rate=44100;channels=2:*,"), std::string::npos);
    // The stray quote belongs to the type as it is listed. It must go through unchanged, as must
    // the parameters in the L16 entry.
    EXPECT_NE(info.find(",http-get:*:multipart/x-mixed-replace':*,"), std::string::npos);
    // Entries are separated by commas with none at the end, so there is one more entry than
    // commas. The sum matches the number of types, so nothing was dropped or doubled while
    // building.
    size_t entries = 1;
    for (char ch : info)
        entries += ch == ',';
    EXPECT_EQ(entries, 331u);
}

// Plain types in the filter replace the full list, a plus adds a type and a minus takes one away.
// With only a minus the full list is the base. The plain audio/mpeg also brings in audio/mpeg3,
// while removing audio/flac leaves audio/x-flac alone.
TEST(RenderRules, SinkFilter)
{
    struct Case {
        const char *filter;
        std::vector<std::string> want;
    } cases[] = {
        {"audio/flac,audio/mpeg", {"audio/flac", "audio/mpeg", "audio/mpeg3"}},
        {"audio/flac,+audio/x-new,-audio/flac", {"audio/x-new"}},
        {"-audio/flac", {}},
    };
    for (const Case &c : cases) {
        // Each case starts with a new init because the build of the case before has used up the
        // supported types.
        render_out_init(rec::record());
        sink_info_build(c.filter);
        std::string info;
        {
            std::lock_guard<std::mutex> lock(cm_service()->mutex);
            info = var_store_get(service_store(cm_service()), CM_SINK_PROTOCOL_INFO);
        }
        // What is left after a removal is too long to write out, so this case is checked by search
        // and its empty want is not used. The colon in the searched text ends the type, which
        // keeps a longer type with the same beginning from matching.
        if (std::string(c.filter) == "-audio/flac") {
            EXPECT_EQ(info.find("audio/flac:"), std::string::npos);
            EXPECT_NE(info.find("audio/x-flac:"), std::string::npos);
            continue;
        }
        std::string want;
        for (const std::string &t : c.want)
            want += (want.empty() ? "" : ",") + ("http-get:*:" + t + ":*");
        EXPECT_EQ(info, want) << c.filter;
    }
    // The service store is shared by the tests of this process, so the unfiltered list is built
    // again for those that come after.
    render_out_init(rec::record());
    sink_info_build(nullptr);
}

// The first number is the variable's index and need not follow the order of the table: index 1 is
// Volume although it stands last. LastChange sits between the others, so code that took table
// positions for indexes would fail here.
const render_var_def k_defs[] = {
    {0, "Alpha", "a", 0, "string", nullptr, nullptr},
    {2, "LastChange", "", 1, "string", nullptr, nullptr},
    {1, "Volume", "0", 0, "ui2", nullptr, nullptr},
};

// Records what the store reports, one text for each change with index, name, old and new value,
// such as "1 Volume 0->30". The order of the vector is the order of the reports.
struct Seen {
    std::vector<std::string> changes;
    // The store takes a plain function and a user pointer, so this is static and finds its object
    // through user. The old and new texts are copied at once into the record.
    static void cb(void *user, int index, const char *name, const char *old_value, const char *now)
    {
        static_cast<Seen *>(user)->changes.push_back(std::to_string(index) + " " + name + " " +
                                                     old_value + "->" + now);
    }
};

// The steps build on each other: each check depends on the values and the LastChange left by the
// ones before it, so a new step in the middle can change the counts further down.
TEST(RenderRules, VarStoreAndLastChange)
{
    var_store *s = var_store_new(3, k_defs);
    const char *name = nullptr;
    EXPECT_STREQ(var_store_get(s, 1, &name), "0");
    EXPECT_STREQ(name, "Volume");
    // An index outside the table, on either side, gives a null pointer and not an empty text, so a
    // caller can tell it from a variable whose value is empty.
    EXPECT_EQ(var_store_get(s, 3), nullptr);
    EXPECT_EQ(var_store_get(s, -1), nullptr);

    Seen seen;
    // The store keeps the address of seen, so seen must live as long as changes can be made. It
    // listens before the batch exists, and what that reports is cleared before the first count.
    var_store_listen(s, Seen::cb, &seen);
    // Making the batch already publishes a LastChange with the current values of the other
    // variables. LastChange itself stays out of it, or its text would contain its own former text.
    // Volume also gets a channel attribute, which Alpha has no need of.
    change_batch *b = change_batch_new(s, "urn:test/", nullptr, "urn:test:serviceId:T");
    // Copied to a string because the text in the store is replaced by later publications, while
    // this first one is still compared further down.
    std::string first = var_store_get(s, 2);
    EXPECT_NE(first.find("<Alpha val=\"a\""), std::string::npos) << first;
    EXPECT_NE(first.find("<Volume val=\"0\" channel=\"Master\""), std::string::npos) << first;
    EXPECT_EQ(first.find("LastChange"), std::string::npos) << first;

    // A value set to itself changes nothing and publishes nothing.
    seen.changes.clear();
    // The result tells whether the value differed: 0 here, 1 for the real changes below.
    EXPECT_EQ(var_store_set(s, 0, "a"), 0);
    EXPECT_TRUE(seen.changes.empty());

    // One batch: one LastChange with both changes, in the order made.
    change_batch_begin(b);
    // Batches nest. The inner end publishes nothing, which the comparison with the first text
    // checks, and the outer end publishes once for both sets.
    change_batch_begin(b);
    EXPECT_EQ(var_store_set(s, 1, "30"), 1);
    EXPECT_EQ(var_store_set(s, 0, "b"), 1);
    change_batch_end(b);
    EXPECT_EQ(std::string(var_store_get(s, 2)), first);
    change_batch_end(b);
    std::string lc = var_store_get(s, 2);
    size_t vol = lc.find("<Volume val=\"30\" channel=\"Master\"");
    size_t alpha = lc.find("<Alpha val=\"b\"");
    ASSERT_NE(vol, std::string::npos) << lc;
    ASSERT_NE(alpha, std::string::npos) << lc;
    // Volume was set first and so stands first, although its index is the higher one. The document
    // follows the order of the sets, not that of the table.
    EXPECT_LT(vol, alpha);
    EXPECT_NE(lc.find("<InstanceID val=\"0\">"), std::string::npos) << lc;
    EXPECT_NE(lc.find("<Event xmlns=\"urn:test/\">"), std::string::npos) << lc;
    EXPECT_EQ(lc.rfind("<?xml version=\"1.0\"?>\r\n", 0), 0u) << lc;

    // Skipped variables never reach a LastChange; two equal publications
    // set the variable once.
    change_batch_skip(b, 0);
    seen.changes.clear();
    var_store_set(s, 0, "c");
    // Just the change of Alpha itself is reported. Had it reached a LastChange, that would have
    // been a second entry.
    EXPECT_EQ(seen.changes.size(), 1u);
    // Outside a batch each set publishes at once. Volume stood at 30, so 31, 30, 31, 30 are four
    // real changes, each with a LastChange that differs from the one before it.
    var_store_set(s, 1, "31");
    var_store_set(s, 1, "30");
    var_store_set(s, 1, "31");
    var_store_set(s, 1, "30");
    size_t lc_changes = 0;
    // The spaces on both sides pick the name field of the record, so the reports of Volume itself
    // are not counted.
    for (const std::string &c : seen.changes)
        lc_changes += c.find(" LastChange ") != std::string::npos;
    EXPECT_EQ(lc_changes, 4u);
    // The two equal values in a row set nothing new.
    seen.changes.clear();
    // Both batches move Volume to 31 and back to 30, so they end where they began. The first one's
    // text differs from the one published last, for 30 alone, and is set. The second builds the
    // same text again and the store sees no change. Hence one report and not two.
    change_batch_begin(b);
    var_store_set(s, 1, "31");
    var_store_set(s, 1, "30");
    change_batch_end(b);
    change_batch_begin(b);
    var_store_set(s, 1, "31");
    var_store_set(s, 1, "30");
    change_batch_end(b);
    lc_changes = 0;
    for (const std::string &c : seen.changes)
        lc_changes += c.find(" LastChange ") != std::string::npos;
    EXPECT_EQ(lc_changes, 1u);

    // The batch was made on the store, so it goes first and the store after it.
    change_batch_free(b);
    var_store_free(s);
}

/* The SCPD as GUPnP would read it: actions with their arguments, and the
 * variables with their attributes. */
struct Scpd {
    std::vector<std::string> actions;
    // Keyed by the action's name; the entries keep the order of the document, which matters
    // because arguments are told apart by position in the checks below.
    std::map<std::string, std::vector<std::string>> args; // "name dir related"
    std::map<std::string, std::string> vars;              // name -> "events type"
    std::map<std::string, std::vector<std::string>> allowed;
    std::map<std::string, std::string> range;
};

// Collects the text into plain containers so that the tests can compare whole lists. A text that
// does not parse fails the test and gives an empty result. A text that parses must have scpd with
// both actionList and serviceStateTable, since these are followed without a null check.
Scpd read_scpd(const std::string &text)
{
    Scpd s;
    IXML_Document *doc = xmlu_parse(text.c_str());
    EXPECT_NE(doc, nullptr);
    if (!doc)
        return s;
    IXML_Element *root = xmlu_first_child(&doc->n, "scpd");
    IXML_Element *list = xmlu_first_child(&root->n, "actionList");
    for (IXML_Node *a = ixmlNode_getFirstChild(&list->n); a; a = ixmlNode_getNextSibling(a)) {
        std::string name = xmlu_text(xmlu_first_child(a, "name"));
        s.actions.push_back(name);
        IXML_Element *al = xmlu_first_child(a, "argumentList");
        // An action may have no argumentList. The loop then does not run and the action gets no
        // entry in args, though it is still in actions.
        for (IXML_Node *g = al ? ixmlNode_getFirstChild(&al->n) : nullptr; g; g = ixmlNode_getNextSibling(g))
            s.args[name].push_back(xmlu_text(xmlu_first_child(g, "name")) + " " +
                                   xmlu_text(xmlu_first_child(g, "direction")) + " " +
                                   xmlu_text(xmlu_first_child(g, "relatedStateVariable")));
    }
    IXML_Element *table = xmlu_first_child(&root->n, "serviceStateTable");
    for (IXML_Node *v = ixmlNode_getFirstChild(&table->n); v; v = ixmlNode_getNextSibling(v)) {
        std::string name = xmlu_text(xmlu_first_child(v, "name"));
        // The cast holds as long as the children of the table are elements. The attribute's text
        // belongs to the document, so it is copied into the result before the document is freed; a
        // missing attribute leaves an empty first word.
        const char *ev = ixmlElement_getAttribute(reinterpret_cast<IXML_Element *>(v), "sendEvents");
        s.vars[name] = std::string(ev ? ev : "") + " " + xmlu_text(xmlu_first_child(v, "dataType"));
        IXML_Element *al = xmlu_first_child(v, "allowedValueList");
        for (IXML_Node *g = al ? ixmlNode_getFirstChild(&al->n) : nullptr; g; g = ixmlNode_getNextSibling(g))
            s.allowed[name].push_back(xmlu_text(reinterpret_cast<IXML_Element *>(g)));
        IXML_Element *r = xmlu_first_child(v, "allowedValueRange");
        if (r) {
            // The step is optional, and the result shows whether it was there: "0..100/1" with a
            // step of 1, "-15360..0" without one.
            IXML_Element *step = xmlu_first_child(&r->n, "step");
            s.range[name] = xmlu_text(xmlu_first_child(&r->n, "minimum")) + ".." +
                            xmlu_text(xmlu_first_child(&r->n, "maximum")) +
                            (step ? "/" + xmlu_text(step) : "");
        }
    }
    ixmlDocument_free(doc);
    return s;
}

TEST(RenderRules, ScpdStructure)
{
    Scpd avt = read_scpd(render_scpd_xml(avt_service()));
    // Compared as a list, so the order counts too. It is not quite alphabetical:
    // SetNextAVTransportURI comes after Stop.
    EXPECT_EQ(avt.actions, (std::vector<std::string>{
                               "GetCurrentTransportActions", "GetDeviceCapabilities", "GetMediaInfo",
                               "GetPositionInfo", "GetTransportInfo", "GetTransportSettings", "Pause",
                               "Play", "Seek", "SetAVTransportURI", "Stop", "SetNextAVTransportURI"}));
    EXPECT_EQ(avt.vars.size(), 30u);
    EXPECT_EQ(avt.vars["LastChange"], "yes string");
    EXPECT_EQ(avt.vars["CurrentTrack"], "no ui4");
    EXPECT_EQ(avt.range["CurrentTrack"], "0..4294967295/1");
    // Same limits as CurrentTrack but no step, so the missing suffix is part of the check.
    EXPECT_EQ(avt.range["NumberOfTracks"], "0..4294967295");
    EXPECT_EQ(avt.allowed["TransportState"].size(), 7u);
    EXPECT_EQ(avt.allowed["PlaybackStorageMedium"].size(), 33u);
    // The spaces around this value are part of it and must be served as they are; the reader does
    // not trim.
    EXPECT_EQ(avt.allowed["TransportStatus"].back(), " vendor-defined ");
    EXPECT_EQ(avt.args["Seek"], (std::vector<std::string>{"InstanceID in A_ARG_TYPE_InstanceID",
                                                          "Unit in A_ARG_TYPE_SeekMode",
                                                          "Target in A_ARG_TYPE_SeekTarget"}));
    // Ten arguments are the InstanceID and nine results. Position 7 is checked to catch a shift in
    // the middle of the list, and it also shows an argument whose name differs from its state
    // variable.
    EXPECT_EQ(avt.args["GetMediaInfo"].size(), 10u);
    EXPECT_EQ(avt.args["GetMediaInfo"][7], "PlayMedium out PlaybackStorageMedium");
    // Default values are not collected by read_scpd, so this one is looked for in the raw text.
    EXPECT_NE(render_scpd_xml(avt_service()).find("<defaultValue>NORMAL</defaultValue>"), std::string::npos);

    Scpd rcs = read_scpd(render_scpd_xml(rcs_service()));
    EXPECT_EQ(rcs.actions.size(), 21u);
    EXPECT_EQ(rcs.vars.size(), 21u);
    // The lower limit is the -60 dB that step 0 maps to, in units of 1/256 dB: -60 * 256 = -15360.
    // If the volume scale changes, this range has to change with it.
    EXPECT_EQ(rcs.range["VolumeDB"], "-15360..0");
    EXPECT_EQ(rcs.range["Volume"], "0..100/1");
    EXPECT_EQ(rcs.range["VerticalKeystone"], "-32768..32767/1");
    EXPECT_EQ(rcs.args["GetVolumeDB"], (std::vector<std::string>{"InstanceID in A_ARG_TYPE_InstanceID",
                                                                 "Channel in A_ARG_TYPE_Channel",
                                                                 "CurrentVolume out VolumeDB"}));
    EXPECT_EQ(rcs.args["SetVolume"].back(), "DesiredVolume in Volume");
    EXPECT_EQ(rcs.allowed["A_ARG_TYPE_Channel"], (std::vector<std::string>{"Master", "LF", "RF"}));

    Scpd cm = read_scpd(render_scpd_xml(cm_service()));
    EXPECT_EQ(cm.actions, (std::vector<std::string>{"GetCurrentConnectionIDs", "GetCurrentConnectionInfo",
                                                    "GetProtocolInfo", "PrepareForConnection"}));
    // These three variables are evented on their own, while in the transport service the event
    // goes through LastChange and a variable such as CurrentTrack says no.
    EXPECT_EQ(cm.vars["SinkProtocolInfo"], "yes string");
    EXPECT_EQ(cm.vars["SourceProtocolInfo"], "yes string");
    EXPECT_EQ(cm.vars["CurrentConnectionIDs"], "yes string");
    EXPECT_EQ(cm.vars["A_ARG_TYPE_ConnectionID"], "no i4");
    EXPECT_EQ(cm.args["GetCurrentConnectionInfo"].size(), 8u);
}

TEST(RenderRules, DescriptionStructure)
{
    render_device_desc *d = render_desc_setup("Zuvo TQ58", "ZuvoRender-1_0-1-23", nullptr);
    // The hook is called before the text is made, as the description is printed from the state of
    // d at that moment.
    d->setup_hook();
    std::string xml = render_description_xml(d);
    IXML_Document *doc = xmlu_parse(xml.c_str());
    ASSERT_NE(doc, nullptr);
    IXML_Element *root = xmlu_first_child(&doc->n, "root");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(ixmlElement_getAttribute(root, "xmlns"), "urn:schemas-upnp-org:device-1-0");
    IXML_Element *dev = xmlu_first_child(&root->n, "device");
    // The names of the device's children are gathered in document order and compared as a whole,
    // so an element that is added, lost or moved fails the test.
    std::vector<std::string> order;
    for (IXML_Node *n = ixmlNode_getFirstChild(&dev->n); n; n = ixmlNode_getNextSibling(n))
        order.push_back(ixmlNode_getNodeName(n));
    EXPECT_EQ(order, (std::vector<std::string>{"deviceType", "presentationURL", "friendlyName",
                                               "manufacturer", "manufacturerURL", "modelDescription",
                                               "modelName", "modelNumber", "modelURL", "UDN",
                                               "iconList", "serviceList"}));
    // The identifier given at setup is served with "uuid:" put before it, so the caller passes it
    // without that prefix.
    EXPECT_EQ(xmlu_text(xmlu_first_child(&dev->n, "UDN")), "uuid:ZuvoRender-1_0-1-23");
    EXPECT_EQ(xmlu_text(xmlu_first_child(&dev->n, "friendlyName")), "Zuvo TQ58");
    EXPECT_EQ(xmlu_text(xmlu_first_child(&dev->n, "manufacturer")), "Zuvo");
    EXPECT_EQ(xmlu_text(xmlu_first_child(&dev->n, "modelURL")),
              xmlu_text(xmlu_first_child(&dev->n, "manufacturerURL")));
    IXML_Element *services = xmlu_first_child(&dev->n, "serviceList");
    std::vector<std::string> ids;
    // The control URLs are the paths that the front tests below send their requests to, so a
    // change here has to be made there as well.
    for (IXML_Node *n = ixmlNode_getFirstChild(&services->n); n; n = ixmlNode_getNextSibling(n))
        ids.push_back(xmlu_text(xmlu_first_child(n, "serviceId")) + " " +
                      xmlu_text(xmlu_first_child(n, "controlURL")));
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "urn:upnp-org:serviceId:AVTransport /upnp/control/rendertransport1",
                       "urn:upnp-org:serviceId:ConnectionManager /upnp/control/renderconnmgr1",
                       "urn:upnp-org:serviceId:RenderingControl /upnp/control/rendercontrol1"}));
    ixmlDocument_free(doc);
}

TEST(RenderRules, ServedFileSeeks)
{
    // Static, so that the bytes outlive this test: the file stays registered after it ends.
    static const char k_text[] = "0123456789";
    ASSERT_EQ(web_file_add("/upnp/test-seek.txt", k_text, "text/plain"), 0);
    UpnpFileInfo *info = UpnpFileInfo_new();
    ASSERT_EQ(web_get_info("/upnp/test-seek.txt", info, nullptr), 0);
    // The length is that of the text without its closing zero byte.
    EXPECT_EQ(UpnpFileInfo_get_FileLength(info), 10);
    EXPECT_STREQ(UpnpFileInfo_get_ContentType(info), "text/plain");
    // The path is matched as a whole: one that lacks the last letter finds nothing.
    EXPECT_EQ(web_get_info("/upnp/test-seek.tx", info, nullptr), -1);
    UpnpFileInfo_delete(info);

    EXPECT_EQ(web_open("/upnp/test-seek.txt", UPNP_WRITE, nullptr), nullptr);
    UpnpWebFileHandle h = web_open("/upnp/test-seek.txt", UPNP_READ, nullptr);
    ASSERT_NE(h, nullptr);
    char buf[16] = {0};
    // Position 10 is just past the last byte and is a valid place to stand, where a read gives 0
    // for the end of the file. Position 11 is refused.
    EXPECT_EQ(web_seek(h, 10, SEEK_SET, nullptr), 0);
    EXPECT_EQ(web_read(h, buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(web_seek(h, 11, SEEK_SET, nullptr), -1);
    // One before the end is position 9, so a read of 16 bytes gives the single byte that is left
    // and moves the position to 10.
    EXPECT_EQ(web_seek(h, -1, SEEK_END, nullptr), 0);
    EXPECT_EQ(web_read(h, buf, sizeof buf, nullptr), 1);
    EXPECT_EQ(buf[0], '9');
    // From position 10 this would lead to -1, before the start, and is refused. So is the next
    // call, whose 7 is none of the three known origins.
    EXPECT_EQ(web_seek(h, -11, SEEK_CUR, nullptr), -1);
    EXPECT_EQ(web_seek(h, 0, 7, nullptr), -1);
    EXPECT_EQ(web_seek(h, 2, SEEK_SET, nullptr), 0);
    // Relative to the position 2 set just before, so the read starts at 2 + 3 = 5 and gives "567".
    // This also shows that the refused seeks left the handle usable.
    EXPECT_EQ(web_seek(h, 3, SEEK_CUR, nullptr), 0);
    EXPECT_EQ(web_read(h, buf, 3, nullptr), 3);
    EXPECT_EQ(std::string(buf, 3), "567");
    EXPECT_EQ(web_write(h, buf, 1, nullptr), -1);
    EXPECT_EQ(web_close(h, nullptr), 0);
}

TEST(RenderRules, DidlHelpers)
{
    // The texts are heap copies because track_meta_clear is to release them at the end. The fields
    // start with title, artist and album, and a null one means that nothing is known, which is not
    // the same as an empty text.
    track_meta meta = {strdup("A & B"), strdup("<Artist>"), nullptr, nullptr, nullptr};
    // With no old document a new one is made, with a generated item id. The missing album still
    // gets its element, left empty, while title and artist are escaped.
    std::string fresh = didl_update_meta(&meta, "");
    EXPECT_NE(fresh.find("<item id=\"mvo-"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("\t<dc:title>A &amp; B</dc:title>\n"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("\t<upnp:artist>&lt;Artist&gt;</upnp:artist>\n"), std::string::npos);
    EXPECT_NE(fresh.find("\t<upnp:album></upnp:album>\n"), std::string::npos);
    // The closing tag is 12 characters long, so nothing, not even a line end, may follow it.
    EXPECT_EQ(fresh.substr(fresh.size() - 12), "</DIDL-Lite>");

    std::string old = "<DIDL-Lite><item id=\"x1\" parentID=\"0\"><dc:title>Old</dc:title>"
                      "<upnp:album>Keep</upnp:album></item></DIDL-Lite>";
    // With an old document the known fields are replaced in place and the unknown album keeps its
    // old text. The item id is replaced as well, so the updated item does not pass for the old
    // one.
    std::string upd = didl_update_meta(&meta, old.c_str());
    EXPECT_NE(upd.find("<dc:title>A &amp; B</dc:title>"), std::string::npos) << upd;
    EXPECT_NE(upd.find("<upnp:album>Keep</upnp:album>"), std::string::npos);
    EXPECT_EQ(upd.find("id=\"x1\""), std::string::npos) << upd;
    EXPECT_NE(upd.find("id=\"mvo-"), std::string::npos) << upd;

    // Counts real replacements over the six calls below. Only "zw" and "longer" change the text,
    // which makes 2. The same value, a missing end mark, marks in the wrong order and a null value
    // return the text as it was and leave the counter alone.
    int changes = 0;
    EXPECT_EQ(didl_replace_element("<a>xy</a>", "<a>", "</a>", "xy", &changes), "<a>xy</a>");
    EXPECT_EQ(didl_replace_element("<a>xy</a>", "<a>", "</a>", "zw", &changes), "<a>zw</a>");
    EXPECT_EQ(didl_replace_element("<a>xy</a>", "<a>", "</a>", "longer", &changes), "<a>longer</a>");
    EXPECT_EQ(didl_replace_element("<a>xy", "<a>", "</a>", "q", &changes), "<a>xy");
    EXPECT_EQ(didl_replace_element("</a><a>", "<a>", "</a>", "q", &changes), "</a><a>");
    EXPECT_EQ(didl_replace_element("<a>xy</a>", "<a>", "</a>", nullptr, &changes), "<a>xy</a>");
    EXPECT_EQ(changes, 2);

    track_meta parsed = {nullptr, nullptr, nullptr, nullptr, nullptr};
    // Reads back the document made above: the escaped texts must come out as they went in, and the
    // empty album as an empty text, not as null.
    EXPECT_EQ(didl_parse_meta(&parsed, fresh.c_str()), 1);
    EXPECT_STREQ(parsed.title, "A & B");
    EXPECT_STREQ(parsed.artist, "<Artist>");
    EXPECT_STREQ(parsed.album, "");
    // Both a text that does not parse and a well-formed one without an item give 0. The same
    // struct is passed to each call and cleared once at the end.
    EXPECT_EQ(didl_parse_meta(&parsed, "<not closed"), 0);
    EXPECT_EQ(didl_parse_meta(&parsed, "<DIDL-Lite/>"), 0);
    track_meta_clear(&parsed);
    track_meta_clear(&meta);
}

}

namespace {

TEST(RenderRules, FailureTextsAreCut)
{
    UpnpActionRequest *req = UpnpActionRequest_new();
    // The second field is the status, which starts at 0; action_fail turns it to -1, and later
    // replies look at that.
    action_ctx ctx{req, 0, avt_service(), nullptr};
    std::string long_text(300, 'x');
    action_fail(&ctx, 701, "Transition to PLAY not allowed; allowed=%s", long_text.c_str());
    EXPECT_EQ(ctx.status, -1);
    EXPECT_EQ(UpnpActionRequest_get_ErrCode(req), 701);
    std::string text = UpnpActionRequest_get_ErrStr_cstr(req);
    // The full message would be 40 characters of fixed text and 300 of x, 340 in all. It is cut to
    // 179, which with the closing zero byte makes 180 bytes, and the beginning is what survives.
    EXPECT_EQ(text.size(), 179u);
    EXPECT_EQ(text.rfind("Transition to PLAY not allowed; allowed=xxx", 0), 0u);
    // Once failed, replies add nothing.
    EXPECT_EQ(action_reply(&ctx, "Actions", "PLAY"), -1);
    // No result document was started either, so the request carries the error alone and not a
    // half-built answer beside it.
    EXPECT_EQ(UpnpActionRequest_get_ActionResult(req), nullptr);
    UpnpActionRequest_delete(req);
}

}

namespace {

/* How the HTTP front reads a request's framing. Each case is read once
 * whole and once a byte at a time (the front reads as bytes come): both
 * must give the same verdict and, for a whole request, the same end. */
TEST(RenderRules, FrontFraming)
{
    // Ends after a complete header line but without the blank line, so that each case can add
    // headers of its own and close the head itself. Its length is the base of the expected ends.
    const std::string post = "POST /upnp/control/rendertransport1 HTTP/1.1\r\nHOST: 198.51.100.23:49494\r\n";
    const std::string body = "<s:Envelope/>";
    // One byte over the limit, to test the exact edge; the longer number in the next case would
    // not even fit in 64 bits.
    const std::string big = std::to_string(RENDER_MAX_CONTENT + 1);
    struct Case {
        std::string in;
        // Partial asks for more bytes, while bad and too_large are final. Too_large can come from
        // a declared size alone: the chunk size 40001 is hexadecimal for 262145 bytes and is
        // refused before any of them arrives. The chunk size 400 means 1024 bytes, so the "0"
        // after it is data and the request is still partial.
        FrontFrame verdict;
        size_t end; /* for a whole request */
    } cases[] = {
        {"GET /description.xml HTTP/1.1\r\nHost: x\r\n\r\n", FrontFrame::whole, 42},
        {"GET /description.xml HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\n", FrontFrame::whole, 42},
        {"GET /description.xml HTTP/1.1\r\nHost: x\r\n", FrontFrame::partial, 0},
        {post + "Content-Length: 13\r\n\r\n" + body, FrontFrame::whole, post.size() + 20 + 2 + 13},
        {post + "content-length:\t13 \r\n\r\n" + body + "junk", FrontFrame::whole, post.size() + 21 + 2 + 13},
        {post + "Content-Length: 13\r\n\r\n<s:Env", FrontFrame::partial, 0},
        {post + "Content-Length: 0\r\n\r\n", FrontFrame::whole, post.size() + 21},
        // The stack would read these otherwise than the front.
        {post + "Content-Length: 5000\r\nContent-Length: 0\r\n\r\n", FrontFrame::bad, 0},
        {post + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n", FrontFrame::bad, 0},
        {post + "Content-Length: 0x1000\r\n\r\n", FrontFrame::bad, 0},
        {post + "Content-Length: -1\r\n\r\n", FrontFrame::bad, 0},
        {post + "Content-Length: +13\r\n\r\n" + body, FrontFrame::bad, 0},
        {post + "Content-Length: 1 3\r\n\r\n" + body, FrontFrame::bad, 0},
        {post + "Content-Length: \r\n\r\n", FrontFrame::bad, 0},
        {post + "Content-Length : 13\r\n\r\n" + body, FrontFrame::bad, 0},
        {post + "X-Pad: a\r\n Content-Length: 13\r\n\r\n" + body, FrontFrame::bad, 0},
        {post + "Content-Length: 13\n\n" + body, FrontFrame::bad, 0},
        {post + "X-Pad: a\rContent-Length: 13\r\n\r\n" + body, FrontFrame::bad, 0},
        {post + "X-Pad: a" + std::string(1, '\0') + "\r\n\r\n", FrontFrame::bad, 0},
        {"\r\nGET / HTTP/1.1\r\n\r\n", FrontFrame::bad, 0},
        // The stack reads a quoted string on across line ends, a backslash
        // in it escaping any byte.
        {post + "X-Note: \"\r\nContent-Length: 13\r\n\r\n" + body, FrontFrame::bad, 0},
        {post + "User-Agent: a \"b\r\nContent-Length: 13\r\n\r\n" + body, FrontFrame::bad, 0},
        {post + "SOAPACTION: \"urn:x#Play\r\nContent-Length: 13\r\n\r\n" + body, FrontFrame::bad, 0},
        {post + "CALLBACK: <http://a/\">\r\n\r\n", FrontFrame::bad, 0},
        {"GET /description.xml\" HTTP/1.1\r\nHost: x\r\n\r\n", FrontFrame::bad, 0},
        {post + "X-Note: \"a\\\"\r\nContent-Length: 13\r\n\r\n" + body, FrontFrame::bad, 0},
        {post + "X-Note: \"a\\b\"\r\nContent-Length: 13\r\n\r\n" + body, FrontFrame::bad, 0},
        {post + "Content-Length: 13\r\nX-Note: \"\r\n\r\n" + body, FrontFrame::bad, 0},
        // Quotes closed on their line, and backslashes outside quotes, are
        // read alike.
        {post + "SOAPACTION: \"urn:x#Play\"\r\nContent-Length: 13\r\n\r\n" + body, FrontFrame::whole,
         post.size() + 26 + 20 + 2 + 13},
        {post + "X-Note: \"a\" b \"c\" d\\e\r\nContent-Length: 13\r\n\r\n" + body, FrontFrame::whole,
         post.size() + 23 + 20 + 2 + 13},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 13\r\n\r\n0\r\n\r\n", FrontFrame::bad, 0},
        {post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", FrontFrame::bad, 0},
        {post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", FrontFrame::bad, 0},
        {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", FrontFrame::bad, 0},
        {post + "Content-Length: " + big + "\r\n\r\n", FrontFrame::too_large, 0},
        {post + "Content-Length: 99999999999999999999999\r\n\r\n", FrontFrame::too_large, 0},
        {post + std::string(20000, 'a') + ": b\r\n\r\n", FrontFrame::bad, 0},
        // Chunked bodies are followed chunk by chunk.
        {post + "Transfer-Encoding: chunked\r\n\r\nd\r\n" + body + "\r\n0\r\n\r\n", FrontFrame::whole,
         post.size() + 28 + 2 + 3 + 13 + 2 + 5},
        {post + "TRANSFER-ENCODING:  Chunked\r\n\r\n5\r\n<s:En\r\n8\r\nvelope/>\r\n0\r\n\r\n", FrontFrame::whole,
         post.size() + 29 + 2 + 3 + 7 + 3 + 10 + 5},
        // A chunk's data that looks like a last chunk is data.
        {post + "Transfer-Encoding: chunked\r\n\r\n400\r\n0\r\n\r\n", FrontFrame::partial, 0},
        {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcdeXY0\r\n\r\n", FrontFrame::bad, 0},
        {post + "Transfer-Encoding: chunked\r\n\r\n5;name=v\r\nabcde\r\n0\r\n\r\n", FrontFrame::bad, 0},
        {post + "Transfer-Encoding: chunked\r\n\r\n0x5\r\nabcde\r\n0\r\n\r\n", FrontFrame::bad, 0},
        {post + "Transfer-Encoding: chunked\r\n\r\n 5\r\nabcde\r\n0\r\n\r\n", FrontFrame::bad, 0},
        {post + "Transfer-Encoding: chunked\r\n\r\n000000005\r\nabcde\r\n0\r\n\r\n", FrontFrame::bad, 0},
        {post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: a\r\n\r\n", FrontFrame::bad, 0},
        {post + "Transfer-Encoding: chunked\r\n\r\n40001\r\n", FrontFrame::too_large, 0},
    };
    for (const Case &c : cases) {
        for (bool bytewise : {false, true}) {
            // The scan carries state from one call to the next, so each reading of a case needs a
            // new one. Reusing it would resume in the middle of another request.
            FrontScan scan;
            size_t end = 0;
            FrontFrame got = FrontFrame::partial;
            if (bytewise) {
                std::string buf;
                for (char ch : c.in) {
                    // The buffer grows and is passed whole each time, not just the new byte,
                    // because the offsets refer to its start.
                    buf += ch;
                    got = render_front_frame(buf, scan, &end);
                    // The first verdict other than partial ends the reading, so bytes after a
                    // whole request are never offered, and a bad one may be found before the
                    // case's text is used up.
                    if (got != FrontFrame::partial)
                        break;
                }
            } else {
                got = render_front_frame(c.in, scan, &end);
            }
            // Compared as numbers so that a failure prints a readable value for the enum.
            EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.verdict)) << (bytewise ? "bytewise: " : "") << c.in;
            if (c.verdict == FrontFrame::whole) {
                EXPECT_EQ(end, c.end) << c.in;
            }
        }
    }
}

}

namespace {

// Builds a head up to and including the blank line. The body it announces is not added, because
// the shape is judged from the head alone.
std::string soap_head(const char *path, const std::string &action)
{
    return std::string("POST ") + path + " HTTP/1.1\r\nHOST: h\r\nSOAPACTION: \"" + action +
           "\"\r\nCONTENT-LENGTH: 10\r\n\r\n";
}

/* The kinds the front tells requests apart by are the device's own, and
 * what each may carry: the actions of each service at its own control
 * URL, the description; anything else (a made-up action, an action at
 * another service's URL, an unknown path, another method) is the one
 * other kind, with a small body. */
TEST(RenderRules, FrontKindsAreTheDevicesOwn)
{
    // Ends with the "#" that parts the service type from the action, so an action's name can be
    // put straight after it.
    const std::string avt = "urn:schemas-upnp-org:service:AVTransport:1#";
    const std::string rcs = "urn:schemas-upnp-org:service:RenderingControl:1#";
    struct Case {
        std::string head;
        // The kind is the method and the path, with "#" and the action for a control request. A
        // query is dropped, so "?x=1" does not make a new kind.
        std::string kind;
        // The large bound goes to the two actions that set a URI, and only at their own service's
        // path: SetAVTransportURI at the made-up path gets the small one.
        size_t body_max;
        // Tells whether the request is a SOAP call, not whether the device knows the action: the
        // made-up actions in the table are still true, the GET, HEAD and PUT rows false.
        bool soap;
    } cases[] = {
        {soap_head("/upnp/control/rendertransport1", avt + "GetTransportInfo"),
         "POST /upnp/control/rendertransport1#GetTransportInfo", k_front_small_body, true},
        {soap_head("/upnp/control/rendertransport1", avt + "SetAVTransportURI"),
         "POST /upnp/control/rendertransport1#SetAVTransportURI", RENDER_MAX_CONTENT, true},
        {soap_head("/upnp/control/rendertransport1", avt + "SetNextAVTransportURI"),
         "POST /upnp/control/rendertransport1#SetNextAVTransportURI", RENDER_MAX_CONTENT, true},
        {soap_head("/upnp/control/rendertransport1", avt + "Seek"), "POST /upnp/control/rendertransport1#Seek",
         k_front_small_body, true},
        {soap_head("/upnp/control/rendercontrol1", rcs + "GetVolume"), "POST /upnp/control/rendercontrol1#GetVolume",
         k_front_small_body, true},
        {soap_head("/upnp/control/rendertransport1", avt + "MadeUp1"), k_front_other_kind, k_front_small_body, true},
        {soap_head("/upnp/control/rendertransport1", rcs + "GetVolume"), k_front_other_kind, k_front_small_body,
         true},
        {soap_head("/upnp/control/made-up", avt + "SetAVTransportURI"), k_front_other_kind, k_front_small_body, true},
        {soap_head("/upnp/control/rendertransport1", "urn:schemas-upnp-org:control-1-0#QueryStateVariable"),
         k_front_other_kind, k_front_small_body, true},
        {"GET /description.xml HTTP/1.1\r\nHOST: h\r\n\r\n", "GET /description.xml", k_front_small_body, false},
        {"HEAD /description.xml?x=1 HTTP/1.1\r\nHOST: h\r\n\r\n", "HEAD /description.xml", k_front_small_body, false},
        {"GET /made-up.xml HTTP/1.1\r\nHOST: h\r\n\r\n", k_front_other_kind, k_front_small_body, false},
        {"PUT /description.xml HTTP/1.1\r\nHOST: h\r\n\r\n", k_front_other_kind, k_front_small_body, false},
    };
    for (const Case &c : cases) {
        const FrontShape s = render_front_shape(c.head);
        EXPECT_EQ(s.kind, c.kind) << c.head;
        EXPECT_EQ(s.body_max, c.body_max) << c.head;
        EXPECT_EQ(s.soap, c.soap) << c.head;
    }
    // Every made-up action is the same one kind: they cannot crowd out
    // the device's own.
    std::set<std::string> kinds;
    for (int i = 0; i < 200; i++)
        kinds.insert(render_front_shape(soap_head("/upnp/control/rendertransport1", avt + "MadeUp" +
                                                                                       std::to_string(i)))
                         .kind);
    EXPECT_EQ(kinds.size(), 1u);
    // Compares the two node bounds with each other and not with fixed numbers, so either can be
    // tuned as long as the small query stays below the call that carries metadata.
    EXPECT_LT(render_front_shape(soap_head("/upnp/control/rendertransport1", avt + "GetTransportInfo")).nodes_max,
              render_front_shape(soap_head("/upnp/control/rendertransport1", avt + "SetAVTransportURI")).nodes_max);
}

/* The markup of a body as the stack's parser makes nodes of it: elements,
 * attributes, comments, processing instructions, CDATA sections and runs
 * of text (character data that is not only white space) count; escaped
 * markup is text; a document type, or markup left open, is never taken;
 * the count stops just past the bound. */
TEST(RenderRules, FrontCountsTheNodesOfABody)
{
    struct Case {
        std::string body;
        // -1 stands for a body that is refused, which differs from 0 for an empty or blank one.
        // The envelope row adds up as Envelope and its 2 attributes, Body, Play and its attribute,
        // then InstanceID and Speed with a text each: 3 + 1 + 2 + 2 + 2 = 10. Namespace
        // declarations count as attributes, and a comment or CDATA section splits the text around
        // it into two runs.
        long nodes;
    } cases[] = {
        {"", 0},
        {" \r\n\t ", 0},
        {"plain text &lt;a/&gt;", 1},
        {"<a/>", 1},
        {"<?xml version=\"1.0\"?>\r\n<a></a>", 2},
        {"<s:Envelope xmlns:s=\"u\" s:encodingStyle=\"v\"><s:Body><u:Play xmlns:u=\"w\"><InstanceID>0</InstanceID>"
         "<Speed>1</Speed></u:Play></s:Body></s:Envelope>",
         10},
        {"<a>\r\n  <b>x</b>\r\n  <c> </c>\r\n</a>", 4},
        {"<a b='x>y=z' c=\"1\"/>", 3},
        {"<a><![CDATA[<b/><c d=\"1\"/>]]></a>", 2},
        {"<a><![CDATA[x]]>y<![CDATA[x]]>y</a>", 5},
        {"<a>x<!-- <b/> -->y</a>", 4},
        {"<a>x<?p y?>z</a>", 4},
        {"<a>&#x41;&amp;&#66;</a>", 2},
        {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", -1},
        {"<a", -1},
        {"<a></a", -1},
        {"<a><![CDATA[<b/>", -1},
        {"<a><!-- open", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(render_front_nodes(c.body.data(), c.body.size(), 100), c.nodes) << c.body;
    // Bodies that cost the parser time of the square of their nodes stop
    // the count just past the bound, whichever nodes they are made of.
    for (const std::string piece : {"<a/>", "<![CDATA[x]]>y", "x<!---->", "<?p?>"}) {
        std::string many;
        for (int i = 0; i < 60000; i++)
            many += piece;
        EXPECT_EQ(render_front_nodes(many.data(), many.size(), 64), 65) << piece;
    }
}

/* What requests cost the stack counts against the address that sent them:
 * one address's slow requests of a kind make its own heavy, and its cheap
 * ones vouch for itself alone. An address that has sent none of a kind is
 * judged by the kind in general: the middle of the recent averages of the
 * addresses on record, once there are three of them, never one other
 * address's record (its worst or its best), and is told that the record
 * is not its own. Old records are forgotten. Beyond the bound the address
 * that asked least lately goes: a control point that keeps asking keeps
 * its record however many addresses come once. */
TEST(RenderRules, FrontCostsCountAgainstTheirAddress)
{
    using Clock = std::chrono::steady_clock;
    using std::chrono::minutes;
    using std::chrono::seconds;
    // The number is added in host order before the conversion, so numbers above 255 carry into the
    // next octet and each n gives a different address. The crowd below relies on that with n up to
    // 1199.
    auto peer = [](int n) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0xc6336400u + static_cast<uint32_t>(n));
        return tq58::peer_key(reinterpret_cast<sockaddr *>(&a));
    };
    const std::string kind = "POST /upnp/control/rendertransport1#GetTransportInfo";
    const std::string set = "POST /upnp/control/rendertransport1#SetAVTransportURI";
    const std::string description = "GET /description.xml";
    // The first argument is the greatest number of addresses kept, 8 here, which is more than the
    // first part of the test uses, so none is pushed out before the checks.
    FrontCosts costs(8, 60000);
    const Clock::time_point t0 = Clock::now();
    // A negative figure means that nothing is known, which must not be read as a cheap request.
    EXPECT_LT(costs.cost(peer(1), kind, t0).ms, 0);
    // Leaves two addresses on record for kind and three for set, the two sides of the rule that
    // three are needed. For set the averages are about 14600, 4 and 6, so the middle one is 6.
    for (int i = 0; i < 5; i++) {
        costs.note(peer(1), kind, 14600, t0);
        costs.note(peer(1), set, 14600, t0);
        costs.note(peer(2), kind, 3, t0);
        costs.note(peer(2), set, 4, t0);
        costs.note(peer(3), set, 6, t0);
    }
    struct Case {
        int peer;
        // A reference to one of the strings above, which therefore must outlive the table.
        const std::string &kind;
        Clock::duration after;
        double least, most; /* ms within [least, most]; negative: unknown */
        // Compared only where a figure is expected; for an unknown cost the flag is not looked at.
        bool own;
    };
    // The last rows move the time of asking, not the records. At two minutes the kind in general
    // is already unknown while the address's own figure still stands, and at ten minutes that is
    // gone too.
    const Case cases[] = {
        {1, kind, {}, 10000, 20000, true},
        {2, kind, {}, 0, 10, true},
        // Two addresses on record: neither decides the kind for a third.
        {4, kind, {}, -1, -1, false},
        // Three: the middle one, not the slow one's worst.
        {4, set, {}, 5, 7, false},
        {4, description, {}, -1, -1, false},
        // Records a few half-lives old say nothing now of the kind; the
        // address's own is forgotten later.
        {4, set, minutes(2), -1, -1, false},
        {1, kind, minutes(2), 10000, 20000, true},
        {1, kind, minutes(10), -1, -1, false},
    };
    for (const Case &c : cases) {
        const FrontCosts::Judged j = costs.cost(peer(c.peer), c.kind, t0 + c.after);
        SCOPED_TRACE("peer " + std::to_string(c.peer) + ", " + c.kind + ", " + std::to_string(j.ms) + " ms");
        if (c.least < 0) {
            EXPECT_LT(j.ms, 0);
        } else {
            EXPECT_GE(j.ms, c.least);
            EXPECT_LE(j.ms, c.most);
            EXPECT_EQ(j.own, c.own);
        }
    }
    // Requests of a kind at the stack long now, none ended to tell, count
    // for their addresses beside the records: three addresses tell the
    // kind in general to a fourth (never to one of themselves, which has
    // two others), two do not, and one's figure is the larger of its
    // record and its request there now.
    const std::string media = "POST /upnp/control/rendertransport1#GetMediaInfo";
    // Costs by address for requests that have not ended. No one has a record for this kind, so the
    // answers below come from this map alone.
    std::map<tq58::PeerKey, double> at_stack = {{peer(5), 20000}, {peer(6), 15000}};
    EXPECT_LT(costs.cost(peer(8), media, t0, &at_stack).ms, 0);
    // The third address brings the general figure into being: of 20000, 15000 and 900 the middle
    // is 15000. The 900 counts although it is far below the others.
    at_stack[peer(7)] = 900;
    const FrontCosts::Judged general = costs.cost(peer(8), media, t0, &at_stack);
    EXPECT_FALSE(general.own);
    EXPECT_EQ(general.ms, 15000);
    // The asker's own request is left out, so two others remain, which is too few, and its running
    // request does not count as a record of its own either.
    EXPECT_LT(costs.cost(peer(5), media, t0, &at_stack).ms, 0);
    std::map<tq58::PeerKey, double> slow_set = {{peer(2), 5000}};
    // Address 2 has a record of about 4 but a request running for 5000, so it counts with 5000.
    // With 14600 and 6 from the other two the middle is 5000. The records of t0 still answer here
    // although the table asked ten minutes ahead, so asking must not drop old records.
    const FrontCosts::Judged set_now = costs.cost(peer(4), set, t0, &slow_set);
    EXPECT_FALSE(set_now.own);
    EXPECT_EQ(set_now.ms, 5000);
    // A control point asks three times in its first seconds, then 18 s
    // pass while 200 addresses come once each, one every 100 ms: far more
    // than the records hold. Its own record stays; theirs go.
    FrontCosts crowd(64, 60000);
    // A number outside the range 1000 to 1199 used for the crowd, so no visitor adds to this
    // record.
    const tq58::PeerKey control = peer(250);
    for (int n = 0; n < 200; n++) {
        const Clock::time_point at = t0 + std::chrono::milliseconds(100 * n);
        // True for n = 0, 10 and 20, which is at 0, 1 and 2 seconds.
        if (n % 10 == 0 && n < 30)
            crowd.note(control, kind, 3, at);
        crowd.note(peer(1000 + n), kind, 3, at);
    }
    // 201 addresses were noted, and the number kept stands exactly at the bound.
    EXPECT_EQ(crowd.peers(), 64u);
    // Asked 18 seconds after the address's last note. The own flag is what proves that its record
    // survived, since the visitors who cost the same would give a general figure just as low.
    const FrontCosts::Judged mine = crowd.cost(control, kind, t0 + seconds(20));
    EXPECT_TRUE(mine.own);
    EXPECT_LT(mine.ms, 10);
}

}
