// Status names through the registry, and the listener lists.
#include <gtest/gtest.h>

#include <jansson.h>

#include <string>
#include <vector>

#include "counting_allocator.h"
#include "klot_listeners.h"
#include "klot_status.h"

namespace ca = counting_allocator;

namespace {

// Captures stderr around this one lookup, so err receives what that call printed and nothing from
// an earlier one. A null name comes back as the text "(null)", because a std::string cannot be
// built from a null pointer. With err left null the capture still runs and the printed line is
// dropped.
std::string name_of(int32_t code, std::string *err = nullptr)
{
    testing::internal::CaptureStderr();
    const char *name = KC__status_to_string(code);
    std::string printed = testing::internal::GetCapturedStderr();
    if (err)
        *err = printed;
    return name ? name : "(null)";
}

// Names 20001 alone, so a lookup of 20002 reaches a code that lies inside a registered range and
// still has no name.
const char *own_namer(int32_t code)
{
    return code == 20001 ? "OWN_NAME" : nullptr;
}

// Answers the same code as own_namer with another text, so the name returned shows which of two
// overlapping registrations decided.
const char *other_namer(int32_t code)
{
    return code == 20001 ? "OTHER_NAME" : nullptr;
}

} // namespace

TEST(KlotStatus, NamesThroughTheRegistry)
{
    // Run twice on purpose: the names below must come out the same after a repeated init.
    KLOT__static_init();
    KLOT__static_init();
    struct Case {
        int32_t code;
        const char *name;
    } cases[] = {
        {0, "KC__STATUS_SUCCESS"},
        {2, "KC__STATUS_OUT_OF_MEMORY"},
        {7, "KC__STATUS_NOT_FOUND"},
        {2000, "KLOT__DEVICE_RUN_STATUS_ALREADY_RUNNING"},
        {2003, "KLOT__DEVICE_STOP_STATUS_NOT_RUNNING"},
        {3004, "KLOT__DISCOVERY_STATUS_INVALID_KEY_OR_VALUE"},
        {4004, "KLOT__SERVER_REBIND_STATUS_NOT_RUNNING"},
        {5000, "KLOT__INFO_SET_STATUS_INVALID_VALUE"},
        {5001, "KLOT__INFO_SET_STATUS_INVALID_KEY"},
        {6002, "KLOT__CLIENT_STATUS_CANCELED"},
        {7001, "KLOT__SESSION_STATUS_ALREADY_RUNNING"},
        {8001, "KLOT__OUTPUT_PLUGIN_STATUS_INVALID_TOKEN"},
        // The output plugin's range decides, not the volume plugin's names.
        {8004, "KLOT__OUTPUT_PLUGIN_STATUS_DEVICE_INIT_FAILED"},
        {9002, "KLOT__VOLUME_PLUGIN_STATUS_INVALID_CONFIG"},
        {10001, "KLOT__SOURCE_SELECTION_PLUGIN_STATUS_TIMEOUT"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(name_of(c.code, &err), c.name) << c.code;
        EXPECT_EQ(err, "");
    }
    // 2001 lies between two named codes, 2000 and 2003, so a neighbour's name must not be used for
    // it. Each of these codes has to give both the null and one line with the code in decimal, the
    // sign included for -1.
    for (int32_t unnamed : {2001, 1500, 11000, 8007, 8, -1, 99999}) {
        std::string err;
        EXPECT_EQ(name_of(unnamed, &err), "(null)") << unnamed;
        EXPECT_EQ(err, "KC__status_to_string: unknown status " + std::to_string(unnamed) + "\n");
    }
    // The registry gave 8004 the output plugin's name above; asked directly, the volume plugin's
    // function gives its own. A caller that knows the family therefore gets a different text from
    // one that goes through the registry.
    EXPECT_STREQ(KLOT__volume_plugin_status_to_string(8004),
                 "KLOT__VOLUME_PLUGIN_STATUS_OUTPUT_PLUGIN_NOT_FOUND");
    EXPECT_STREQ(KLOT__volume_plugin_status_to_string(8006),
                 "KLOT__VOLUME_PLUGIN_STATUS_VOLUME_NOT_SUPPORTED");
    // A family's function answers null for a code it does not name, not a fallback text.
    EXPECT_EQ(KLOT__volume_plugin_status_to_string(8000), nullptr);
    EXPECT_EQ(KLOT__log_status_to_string(1000), nullptr);
    EXPECT_EQ(KLOT__transport_plugin_status_to_string(11000), nullptr);
    EXPECT_EQ(KLOT__device_status_to_string(3000), nullptr);
}

// Nothing registered here is removed afterwards, so the ranges stay clear of the codes that the
// registry test looks up: none of those lies in 20000 to 20999.
TEST(KlotStatus, ANamingFunctionRegisteredTwiceKeepsOneRange)
{
    KC__status_register(20000, 20999, own_namer);
    KC__status_register(20000, 20005, own_namer); // ignored: same function
    EXPECT_EQ(name_of(20001), "OWN_NAME");
    // A later range over the same codes never decides: the first one found does.
    KC__status_register(20000, 20999, other_namer);
    EXPECT_EQ(name_of(20001), "OWN_NAME");
    // 20002 is inside the registered ranges, but both namers return null for it: being in a range
    // is not enough to have a name.
    EXPECT_EQ(name_of(20002), "(null)");
}

namespace {

// Holds one string per callback, in call order. Its address is the user pointer given to the
// lists, so it also tells one registration from another when an entry is removed.
struct Calls {
    std::vector<std::string> seen;
};

// The letter records which callback ran and the number which state it saw: a value of 30 becomes
// "a30". The cast drops a fraction, so the tests use whole values.
void volume_a(void *user, const KLOT__VolumeState *state)
{
    static_cast<Calls *>(user)->seen.push_back("a" + std::to_string((int)state->value));
}

void volume_b(void *user, const KLOT__VolumeState *state)
{
    static_cast<Calls *>(user)->seen.push_back("b" + std::to_string((int)state->value));
}

// Copies the text at once, since the test drops its reference right after the invoke. The message
// must hold a string under "m"; without it json_string_value returns null, which cannot become a
// std::string.
void message_seen(void *user, json_t *message)
{
    static_cast<Calls *>(user)->seen.push_back(json_string_value(json_object_get(message, "m")));
}

void control_seen(void *user, json_t *event)
{
    static_cast<Calls *>(user)->seen.push_back(json_string_value(json_object_get(event, "button")));
}

void source_seen(void *user, int32_t state)
{
    static_cast<Calls *>(user)->seen.push_back("s" + std::to_string(state));
}

} // namespace

// Pins the byte layout: with db_max at 56 and a size of 64, inserting, reordering or resizing a
// field shows up here.
TEST(KlotListeners, VolumeStateIsTheBoxLayout)
{
    EXPECT_EQ(sizeof(KLOT__VolumeState), 64u);
    EXPECT_EQ(offsetof(KLOT__VolumeState, min), 8u);
    EXPECT_EQ(offsetof(KLOT__VolumeState, value), 24u);
    EXPECT_EQ(offsetof(KLOT__VolumeState, mute), 32u);
    EXPECT_EQ(offsetof(KLOT__VolumeState, step), 40u);
    EXPECT_EQ(offsetof(KLOT__VolumeState, db_max), 56u);
}

TEST(KlotListeners, AddRemoveAndInvokeInOrder)
{
    ca::reset();
    KLOT__VolumeStateListeners list;
    EXPECT_EQ(KLOT__volume_state_listeners_init(&list, &ca::object), 0);
    Calls calls;
    KLOT__volume_state_listeners_add(&list, volume_a, &calls);
    KLOT__volume_state_listeners_add(&list, volume_b, &calls);
    KLOT__volume_state_listeners_add(&list, volume_a, &calls); // the same pair twice
    KLOT__VolumeState state = {};
    state.type = 1;
    state.value = 30;
    KLOT__volume_state_listeners_invoke(&list, &state);
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"a30", "b30", "a30"}));

    // One of two equal entries goes; a pair never added changes nothing.
    EXPECT_EQ(KLOT__volume_state_listeners_remove(&list, volume_a, &calls), 0);
    Calls other;
    // other differs from calls only by its address. Callback and user pointer have to match
    // together, and finding no match is still status 0.
    EXPECT_EQ(KLOT__volume_state_listeners_remove(&list, volume_b, &other), 0);
    calls.seen.clear();
    state.value = 42;
    KLOT__volume_state_listeners_invoke(&list, &state);
    // From a, b, a the list became b, a: the earlier of the equal entries went, and the rest kept
    // their order.
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"b42", "a42"}));

    // With a budget of 0 the allocator refuses the block the add needs, which must come back as
    // status 2; -1 lifts the limit again.
    ca::budget = 0;
    EXPECT_EQ(KLOT__volume_state_listeners_add(&list, volume_b, &calls), 2);
    ca::budget = -1;
    calls.seen.clear();
    KLOT__volume_state_listeners_invoke(&list, &state);
    EXPECT_EQ(calls.seen.size(), 2u) << "a failed add leaves the list unchanged";
    // Two entries are still in the list here, so the zero live count below depends on destroy
    // releasing them.
    KLOT__volume_state_listeners_destroy(&list);
    EXPECT_EQ(ca::live(), 0);
    ca::reset();
}

TEST(KlotListeners, EveryFamilyCarriesItsEvent)
{
    Calls calls;
    KLOT__OutputMessageListeners out;
    KLOT__output_message_listeners_init(&out, nullptr);
    KLOT__output_message_listeners_add(&out, message_seen, &calls);
    json_t *message = json_pack("{s:s}", "m", "signal_path");
    KLOT__output_message_listeners_invoke(&out, message);
    json_decref(message);
    KLOT__output_message_listeners_remove(&out, message_seen, &calls);
    // The list is empty again, so the null message reaches no callback; message_seen could not
    // read one.
    KLOT__output_message_listeners_invoke(&out, nullptr);
    KLOT__output_message_listeners_destroy(&out);

    KLOT__TransportControlListeners control;
    KLOT__transport_control_listeners_init(&control, nullptr);
    KLOT__transport_control_listeners_add(&control, control_seen, &calls);
    json_t *event = json_pack("{s:s}", "button", "next");
    KLOT__transport_control_listeners_invoke(&control, event);
    json_decref(event);
    KLOT__transport_control_listeners_remove(&control, control_seen, &calls);
    KLOT__transport_control_listeners_destroy(&control);

    KLOT__SourceSelectionStateListeners source;
    KLOT__source_selection_state_listeners_init(&source, nullptr);
    KLOT__source_selection_state_listeners_add(&source, source_seen, &calls);
    // The same pair added twice is called twice, hence two "s3" at the end, and destroy runs with
    // both still registered.
    KLOT__source_selection_state_listeners_add(&source, source_seen, &calls);
    KLOT__source_selection_state_listeners_invoke(&source, 3);
    KLOT__source_selection_state_listeners_destroy(&source);

    EXPECT_EQ(calls.seen, (std::vector<std::string>{"signal_path", "next", "s3", "s3"}));
}
