// The JSON API "unified-proxy-configuration": its records, the root
// handlers and the no-proxy split and join rules. The settings manager is
// never set up here, so every getter gives the empty text; no test makes a
// change that the validator accepts (that would write the configuration
// and announce it on a bus that is not there).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane.h"
#include "owned.h"
#include "proxy_dbus.h"
#include "proxy_mngr.h"
#include "unified_proxy_configuration_v1_backend.h"

namespace {

// The whole reply to a read with nothing stored, compared character by character, so member order
// and compact spacing count. The unset no-proxy text must show as an empty list, not as null or as
// a list with one empty item.
constexpr const char *EMPTY_READ =
    R"({"api":"unified-proxy-configuration","version":1,"data":{"globalHttpProxy":"","globalHttpsProxy":"","globalNoProxyList":[]}})";

// Malformed text is recorded as a failure but does not end the test, because a function that
// returns a value cannot use the ASSERT macros. The caller then goes on with an empty pointer.
owned_json parse(const std::string &text)
{
    // JSON_DECODE_ANY is needed because some cases have a bare string, an integer or null as the
    // root. Without it jansson takes only an object or an array there, and those cases would fail
    // before reaching the code under test.
    owned_json value(json_loads(text.c_str(), JSON_DECODE_ANY, nullptr));
    EXPECT_NE(value, nullptr) << text;
    return value;
}

std::string dump(const json_t *value)
{
    // A missing value gets its own marker, so that a failed conversion shows up as a text mismatch
    // and is not confused with JSON null, which dumps as "null".
    if (value == nullptr)
        return "<none>";
    // The expected texts spell out the members in a fixed order without spaces, hence these flags.
    // The return value is copied into a std::string before the buffer is released at the end of
    // the scope.
    g_autofree char *text = json_dumps(value, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY);
    return text != nullptr ? text : "<not dumpable>";
}

// A JSON array of n distinct host names.
std::string json_hosts(size_t n)
{
    // For n = 2 this gives ["h0","h1"], and for n = 0 it gives []. The comma goes before every
    // item but the first, so nothing trails at the end.
    std::string text = "[";
    for (size_t i = 0; i < n; ++i)
        text += (i > 0 ? ",\"h" : "\"h") + std::to_string(i) + "\"";
    return text + "]";
}

using Items = std::vector<std::optional<std::string>>;

// The list's items from the first one; nullopt for an item without text.
Items items_of(orv_array *list)
{
    // The position of the walk is kept in the list itself, so it is reset before the walk to see
    // every item, and again afterwards so that a later walk starts at the first item.
    Items items;
    orv_array_iterator_reset(list);
    while (orv_string *item = orv_array_iterator_next(list)) {
        const char *value = orv_string_value(item);
        // A std::string must not be built from a null pointer, so an item without text becomes
        // nullopt and stays distinct from an empty text.
        items.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    orv_array_iterator_reset(list);
    return items;
}

// Turns a list into one line, so that a failed comparison prints both sides readably. The items
// "a", "" and nullopt give ["a", "", <no text>].
std::string show(const Items &items)
{
    // The text starts with the bracket alone, and each item adds at least two characters, so a
    // size above 1 means that an item has already been written and a separator is due.
    std::string text = "[";
    for (const auto &item : items)
        text += (text.size() > 1 ? ", " : "") + (item ? "\"" + *item + "\"" : "<no text>");
    return text + "]";
}

// Records and lists held in place for one test, as the handlers hold them.
struct GetRecord {
    gdt_unified_proxy_configuration_v1 r;
    GetRecord() { gdt_unified_proxy_configuration_v1_init(&r); }
    ~GetRecord() { gdt_unified_proxy_configuration_v1_deinit(&r); }
    // A copy would run deinit a second time on the same contents, so copying is ruled out here and
    // in the two holders below.
    GetRecord(const GetRecord &) = delete;
    GetRecord &operator=(const GetRecord &) = delete;
};

// Starting from init matters for the tests that look at members the read never reached: their
// flags and texts must be the initial ones, not leftover memory.
struct SetRecord {
    sdt_unified_proxy_configuration_v1 r;
    SetRecord() { sdt_unified_proxy_configuration_v1_init(&r); }
    ~SetRecord() { sdt_unified_proxy_configuration_v1_deinit(&r); }
    SetRecord(const SetRecord &) = delete;
    SetRecord &operator=(const SetRecord &) = delete;
};

struct StringList {
    orv_array list;
    // The name given here is the same one that begins the message expected when the item cap is
    // reached.
    StringList() { string_list_init(&list, "globalNoProxyList"); }
    ~StringList() { string_list_deinit(&list); }
    StringList(const StringList &) = delete;
    StringList &operator=(const StringList &) = delete;
};

// ---------------------------------------------------------------------------
// Reading a change request

struct Presence {
    // Tells whether a key was seen in the request, not whether its value was usable. A null
    // globalHttpProxy is refused, yet its flag is expected to be true.
    bool http, https, no_proxy;
};

struct ReadCase {
    const char *name;
    std::optional<std::string> json;  // nullopt: no value at all
    const char *message;              // nullptr: the read succeeds
    Presence present;
    // Items expected in the list after the read. A refused list counts 0 even if its first items
    // were good: ["a",7] fails at index 1 and must not leave "a" behind.
    size_t list_length;
};

// The table runs from accepted objects through wrong roots and unknown keys to members with bad
// values. The lists of 1000 and 1001 items sit on either side of the limit. A message with an
// index counts from 0, so the second item is reported as globalNoProxyList[1].
const ReadCase READ_CASES[] = {
    {"empty object", "{}", nullptr, {false, false, false}, 0},
    {"only globalHttpProxy", R"({"globalHttpProxy":"http://p:1"})", nullptr,
     {true, false, false}, 0},
    {"only globalHttpsProxy", R"({"globalHttpsProxy":"http://p:1"})", nullptr,
     {false, true, false}, 0},
    {"only globalNoProxyList", R"({"globalNoProxyList":["a"]})", nullptr, {false, false, true}, 1},
    {"empty list is present", R"({"globalNoProxyList":[]})", nullptr, {false, false, true}, 0},
    {"all three", R"({"globalHttpProxy":"","globalHttpsProxy":"","globalNoProxyList":["a","b"]})",
     nullptr, {true, true, true}, 2},
    {"1000 items", R"({"globalNoProxyList":)" + json_hosts(1000) + "}", nullptr,
     {false, false, true}, 1000},

    {"root is an array", R"([{"globalHttpProxy":"http://p:1"}])",
     "Set root: Expected JSON object but got array", {false, false, false}, 0},
    {"root is a string", R"("globalHttpProxy")", "Set root: Expected JSON object but got string",
     {false, false, false}, 0},
    {"root is an integer", "1", "Set root: Expected JSON object but got integer",
     {false, false, false}, 0},
    {"root is null", "null", "Set root: Expected JSON object but got null", {false, false, false}, 0},
    {"no root value", std::nullopt, "Set root: Expected JSON object but got none",
     {false, false, false}, 0},

    // The unknown key comes last: no valid member before it may be read.
    {"a fourth key beside three valid ones",
     R"({"globalHttpProxy":"http://p:1","globalHttpsProxy":"http://s:2","globalNoProxyList":["a"],"globalFtpProxy":"x"})",
     "Set root: Unexpected member \"globalFtpProxy\"", {false, false, false}, 0},
    {"keys are case sensitive", R"({"GlobalHttpProxy":"http://p:1"})",
     "Set root: Unexpected member \"GlobalHttpProxy\"", {false, false, false}, 0},

    {"null globalHttpProxy is present, then refused", R"({"globalHttpProxy":null})",
     "globalHttpProxy: Expected JSON string but got null", {true, false, false}, 0},
    {"null globalNoProxyList is present, then refused", R"({"globalNoProxyList":null})",
     "globalNoProxyList: Expected JSON array but got null", {false, false, true}, 0},
    {"failing first member stops the read",
     R"({"globalHttpProxy":["http://p:1"],"globalHttpsProxy":"http://s:2","globalNoProxyList":["a"]})",
     "globalHttpProxy: Expected JSON string but got array", {true, false, false}, 0},
    {"failing middle member stops the read",
     R"({"globalHttpProxy":"http://p:1","globalHttpsProxy":5,"globalNoProxyList":["a"]})",
     "globalHttpsProxy: Expected JSON string but got integer", {true, true, false}, 0},
    {"list as one text", R"({"globalNoProxyList":"a,b"})",
     "globalNoProxyList: Expected JSON array but got string", {false, false, true}, 0},
    {"list item not a string", R"({"globalNoProxyList":["a",7]})",
     "globalNoProxyList[1]: Expected JSON string but got integer", {false, false, true}, 0},
    {"null list item", R"({"globalNoProxyList":["a",null]})",
     "globalNoProxyList[1]: Expected JSON string but got null", {false, false, true}, 0},
    {"1001 items", R"({"globalNoProxyList":)" + json_hosts(1001) + "}",
     "globalNoProxyList: Has 1001 items, at most 1000 are allowed", {false, false, true}, 0},
};

TEST(SetRecordFromJson, PresenceFlagsAndRefusals)
{
    for (const ReadCase &c : READ_CASES) {
        SCOPED_TRACE(c.name);
        // Without a JSON text the pointer stays empty and the reader is handed a null pointer,
        // which it must report as "none". That differs from a parsed JSON null, which it reports
        // as "null".
        owned_json value = c.json ? parse(*c.json) : nullptr;
        // A fresh record for each case keeps flags and items from the case before out of the
        // checks.
        SetRecord record;
        g_autoptr(orv_error) error = nullptr;
        sdt_unified_proxy_configuration_v1_from_json(&record.r, value.get(), &error);

        if (c.message == nullptr) {
            EXPECT_EQ(error, nullptr) << orv_error_message(error);
        } else {
            // A fatal check, since the lines after it need an error to look at. It leaves the
            // whole test, so the remaining cases are not run.
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(orv_error_code(error), ORV_ERROR_REFUSED_INPUT);
            EXPECT_STREQ(orv_error_message(error), c.message);
        }
        // The flags are checked after failures too, because they show how far the read got: with a
        // bad globalHttpsProxy the first two are true and the third is false.
        EXPECT_EQ(record.r.globalHttpProxy_present, c.present.http);
        EXPECT_EQ(record.r.globalHttpsProxy_present, c.present.https);
        EXPECT_EQ(record.r.globalNoProxyList_present, c.present.no_proxy);
        // A member that was not read holds nothing.
        if (!c.present.http) {
            EXPECT_FALSE(record.r.globalHttpProxy.is_set);
        }
        if (!c.present.https) {
            EXPECT_FALSE(record.r.globalHttpsProxy.is_set);
        }
        EXPECT_EQ(orv_array_length(&record.r.globalNoProxyList), c.list_length);
    }
}

// Adds to the table what happens to the value read before the failure: it stays in the record. A
// caller must therefore look at the error before using any member.
TEST(SetRecordFromJson, MembersAfterAFailureAreNotRead)
{
    owned_json value = parse(
        R"({"globalHttpProxy":"http://p:1","globalHttpsProxy":null,"globalNoProxyList":["a"]})");
    SetRecord record;
    g_autoptr(orv_error) error = nullptr;
    sdt_unified_proxy_configuration_v1_from_json(&record.r, value.get(), &error);

    ASSERT_NE(error, nullptr);
    EXPECT_EQ(orv_error_code(error), ORV_ERROR_REFUSED_INPUT);
    EXPECT_STREQ(orv_error_message(error), "globalHttpsProxy: Expected JSON string but got null");
    EXPECT_STREQ(orv_string_value(&record.r.globalHttpProxy), "http://p:1");
    EXPECT_TRUE(record.r.globalHttpsProxy_present);
    EXPECT_FALSE(record.r.globalHttpsProxy.is_set);
    // The key is in the request, but its flag stays false because the read ends at the null before
    // it.
    EXPECT_FALSE(record.r.globalNoProxyList_present);
    EXPECT_EQ(orv_array_length(&record.r.globalNoProxyList), 0u);
}

TEST(SetRecordFromJson, ReadsValuesAsSent)
{
    // Nothing is masked or trimmed on the way in; the iterator starts at the
    // first item, as the change walks the list without a reset.
    owned_json value = parse(
        R"({"globalHttpProxy":"http://u:pw@p:1","globalHttpsProxy":"","globalNoProxyList":["a",""," b"]})");
    SetRecord record;
    g_autoptr(orv_error) error = nullptr;
    sdt_unified_proxy_configuration_v1_from_json(&record.r, value.get(), &error);
    ASSERT_EQ(error, nullptr) << orv_error_message(error);

    EXPECT_STREQ(orv_string_value(&record.r.globalHttpProxy), "http://u:pw@p:1");
    // The empty text counts as set. That is how a request to clear a proxy differs from one that
    // does not mention it, where is_set stays false.
    EXPECT_TRUE(record.r.globalHttpsProxy.is_set);
    EXPECT_STREQ(orv_string_value(&record.r.globalHttpsProxy), "");
    // Taken without a reset on purpose, and before items_of below, which resets the list and would
    // hide a wrong starting position.
    orv_string *first = string_list_iterator_next(&record.r.globalNoProxyList);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(orv_string_value(first), "a");
    EXPECT_EQ(show(items_of(&record.r.globalNoProxyList)), show({"a", "", " b"}));
}

// ---------------------------------------------------------------------------
// Accessors

TEST(RecordAccessors, GetAccessorsReturnTheMembers)
{
    // The comparisons are between addresses: the accessors must point into the record itself, not
    // at a copy.
    GetRecord record;
    EXPECT_EQ(gdt_unified_proxy_configuration_v1_globalHttpProxy(&record.r),
              &record.r.globalHttpProxy);
    EXPECT_EQ(gdt_unified_proxy_configuration_v1_globalHttpsProxy(&record.r),
              &record.r.globalHttpsProxy);
    EXPECT_EQ(gdt_unified_proxy_configuration_v1_globalNoProxyList(&record.r),
              &record.r.globalNoProxyList);
}

// An absent member gives a null pointer, which lets a caller tell "leave as it is" from "set to
// empty". The cases with "", [] and [""] show that the key decides, not the content.
TEST(RecordAccessors, SetAccessorsGiveOnlyPresentMembers)
{
    const struct {
        const char *json;
        Presence present;
    } cases[] = {
        {"{}", {false, false, false}},
        {R"({"globalHttpsProxy":"http://s:2"})", {false, true, false}},
        {R"({"globalHttpProxy":"http://p:1","globalNoProxyList":[]})", {true, false, true}},
        {R"({"globalHttpProxy":"","globalHttpsProxy":"","globalNoProxyList":[""]})",
         {true, true, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        SetRecord record;
        owned_json value = parse(c.json);
        g_autoptr(orv_error) error = nullptr;
        sdt_unified_proxy_configuration_v1_from_json(&record.r, value.get(), &error);
        ASSERT_EQ(error, nullptr) << orv_error_message(error);

        EXPECT_EQ(sdt_unified_proxy_configuration_v1_globalHttpProxy(&record.r),
                  c.present.http ? &record.r.globalHttpProxy : nullptr);
        EXPECT_EQ(sdt_unified_proxy_configuration_v1_globalHttpsProxy(&record.r),
                  c.present.https ? &record.r.globalHttpsProxy : nullptr);
        EXPECT_EQ(sdt_unified_proxy_configuration_v1_globalNoProxyList(&record.r),
                  c.present.no_proxy ? &record.r.globalNoProxyList : nullptr);
    }
}

// The suite name ends in DeathTest because GoogleTest runs suites named so before the others. Each
// accessor is called in a child process of its own, as the call is expected to end the process.
TEST(RecordAccessorsDeathTest, NoRecordIsFatal)
{
    const struct {
        const char *accessor;
        std::function<void()> call;
    } cases[] = {
        {"gdt_unified_proxy_configuration_v1_globalHttpProxy",
         [] { gdt_unified_proxy_configuration_v1_globalHttpProxy(nullptr); }},
        {"gdt_unified_proxy_configuration_v1_globalHttpsProxy",
         [] { gdt_unified_proxy_configuration_v1_globalHttpsProxy(nullptr); }},
        {"gdt_unified_proxy_configuration_v1_globalNoProxyList",
         [] { gdt_unified_proxy_configuration_v1_globalNoProxyList(nullptr); }},
        {"sdt_unified_proxy_configuration_v1_globalHttpProxy",
         [] { sdt_unified_proxy_configuration_v1_globalHttpProxy(nullptr); }},
        {"sdt_unified_proxy_configuration_v1_globalHttpsProxy",
         [] { sdt_unified_proxy_configuration_v1_globalHttpsProxy(nullptr); }},
        {"sdt_unified_proxy_configuration_v1_globalNoProxyList",
         [] { sdt_unified_proxy_configuration_v1_globalNoProxyList(nullptr); }},
    };
    for (const auto &c : cases) {
        // A regular expression matched against the child's standard error: the source name, then
        // the accessor, then the failed condition. Naming the accessor proves that this one
        // stopped the process. If the redirection fails, the call is skipped, the child survives
        // and the check fails.
        const std::string pattern = std::string("unified_proxy_configuration_v1_backend.*") +
                                    c.accessor + ".*obj != NULL";
        // GLib also writes the message to standard output; keep that quiet.
        EXPECT_DEATH(
            {
                if (std::freopen("/dev/null", "w", stdout) != nullptr)
                    c.call();
            },
            pattern)
            << c.accessor;
    }
}

// ---------------------------------------------------------------------------
// GET record: validation and conversion

enum class ListState { empty, items, null, unset_item };

// A failed ASSERT in here only leaves this helper, and the calling test goes on with a partly
// filled record. The ASSERT macros also require the void return type.
void fill(GetRecord &record, bool http, bool https, ListState list)
{
    if (http) {
        ASSERT_TRUE(orv_string_set(&record.r.globalHttpProxy, "http://p:1", nullptr));
    }
    if (https) {
        ASSERT_TRUE(orv_string_set(&record.r.globalHttpsProxy, "http://s:2", nullptr));
    }
    orv_array *items = &record.r.globalNoProxyList;
    switch (list) {
    case ListState::empty:
        break;
    case ListState::items:
        for (const char *text : {"a", "", "b"})
            ASSERT_TRUE(orv_string_set(string_list_add_item(items, nullptr), text, nullptr));
        break;
    case ListState::null:
        // A null list differs from an empty one: validation accepts the empty list and refuses the
        // null one.
        ASSERT_TRUE(string_list_set_null(items, nullptr));
        break;
    case ListState::unset_item:
        // The item is added but gets no text, so the list has length 1 and still counts as not
        // set.
        ASSERT_NE(string_list_add_item(items, nullptr), nullptr);
        break;
    }
}

// Where several members are wrong, the message shows which check comes first: HTTP, then HTTPS,
// then the list. A null list passes the "has been set" check and is refused only afterwards, with
// a different code.
TEST(GetRecordValidate, ChecksInOrderAndStopsAtTheFirstFailure)
{
    const struct {
        const char *name;
        bool http, https;
        ListState list;
        // The value -1 is also what orv_error_code is expected to give when there is no error, so
        // one comparison serves valid and invalid records alike.
        int code;             // -1: valid
        const char *message;
    } cases[] = {
        {"nothing set", false, false, ListState::unset_item, ORV_ERROR_NOT_SET,
         "root.globalHttpProxy has not been set"},
        {"only the list", false, false, ListState::items, ORV_ERROR_NOT_SET,
         "root.globalHttpProxy has not been set"},
        {"HTTPS without HTTP", false, true, ListState::items, ORV_ERROR_NOT_SET,
         "root.globalHttpProxy has not been set"},
        {"HTTP without HTTPS, null list", true, false, ListState::null, ORV_ERROR_NOT_SET,
         "root.globalHttpsProxy has not been set"},
        {"null list fails final validation", true, true, ListState::null, ORV_ERROR_INTERNAL,
         "globalNoProxyList: Is null but may not be"},
        {"item never set", true, true, ListState::unset_item, ORV_ERROR_NOT_SET,
         "root.globalNoProxyList has not been set"},
        {"no items", true, true, ListState::empty, -1, nullptr},
        {"items", true, true, ListState::items, -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GetRecord record;
        fill(record, c.http, c.https, c.list);
        g_autoptr(orv_error) error = nullptr;
        const gboolean valid = gdt_unified_proxy_configuration_v1_validate(&record.r, &error);
        EXPECT_EQ(valid, c.code == -1);
        EXPECT_EQ(orv_error_code(error), c.code);
        // For a valid record both sides are null pointers, which EXPECT_STREQ treats as equal.
        EXPECT_STREQ(orv_error_message(error), c.message);
    }
}

// With skip set the content of the record must not matter. Even a record with neither proxy set,
// which validate refuses, converts to {} here.
TEST(GetRecordToJson, SkipGivesAnEmptyObject)
{
    for (ListState list : {ListState::empty, ListState::items, ListState::null}) {
        for (bool filled : {false, true}) {
            GetRecord record;
            fill(record, filled, filled, list);
            owned_json object(gdt_unified_proxy_configuration_v1_to_json(&record.r, TRUE));
            EXPECT_EQ(dump(object.get()), "{}") << static_cast<int>(list) << filled;
        }
    }
}

TEST(GetRecordToJson, MembersInRecordOrderAndOwnedByTheObject)
{
    const struct {
        ListState list;
        const char *json;
    } cases[] = {
        {ListState::items,
         R"({"globalHttpProxy":"http://p:1","globalHttpsProxy":"http://s:2","globalNoProxyList":["a","","b"]})"},
        {ListState::empty,
         R"({"globalHttpProxy":"http://p:1","globalHttpsProxy":"http://s:2","globalNoProxyList":[]})"},
    };
    for (const auto &c : cases) {
        // Declared outside the inner scope so that it outlives the record. The dump below would go
        // wrong if the object still relied on text held by the record.
        owned_json object;
        {
            GetRecord record;
            fill(record, true, true, c.list);
            object.reset(gdt_unified_proxy_configuration_v1_to_json(&record.r, FALSE));
        }
        // The record is gone by now.
        EXPECT_EQ(dump(object.get()), c.json);
    }
}

// ---------------------------------------------------------------------------
// The no-proxy text and the list

TEST(FillNoProxyList, SplitsAtEveryComma)
{
    // A text with n commas gives n + 1 items, so "," gives two empty ones, and blanks are kept.
    // The empty text is the exception, with no items instead of one empty item. An absent text
    // makes the list null.
    const struct {
        std::optional<std::string> text;
        bool null;
        Items items;
    } cases[] = {
        {"a", false, {"a"}},
        {"a,b", false, {"a", "b"}},
        {"a,,b", false, {"a", "", "b"}},
        {",a", false, {"", "a"}},
        {"a,", false, {"a", ""}},
        {",", false, {"", ""}},
        {" a , b", false, {" a ", " b"}},
        {"", false, {}},
        {std::nullopt, true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? "\"" + *c.text + "\"" : std::string("absent"));
        StringList list;
        g_autoptr(orv_error) error = nullptr;
        fill_no_proxy_list(&list.list, c.text, &error);
        EXPECT_EQ(error, nullptr) << orv_error_message(error);
        EXPECT_EQ(orv_array_is_null(&list.list), c.null);
        EXPECT_EQ(show(items_of(&list.list)), show(c.items));
        // Holds for all cases, the null and the empty list included: after the split the list must
        // count as set, or validating the record would refuse it.
        EXPECT_TRUE(string_list_is_set(&list.list));
    }
}

TEST(FillNoProxyList, StopsAtTheItemCap)
{
    std::string text = "h";
    // Starts at 1 because the first "h" is already there: 1 + 1000 gives 1001 items, one more than
    // the list takes.
    for (int i = 1; i < 1001; ++i)
        text += ",h";
    StringList list;
    g_autoptr(orv_error) error = nullptr;
    fill_no_proxy_list(&list.list, text, &error);
    ASSERT_NE(error, nullptr);
    // The same overflow has a different code here than in a change request, where 1001 items are
    // refused as bad input. Here the text does not come from a request.
    EXPECT_EQ(orv_error_code(error), ORV_ERROR_INTERNAL);
    EXPECT_STREQ(orv_error_message(error), "globalNoProxyList: Cannot hold more than 1000 items");
    // The items added before the overflow stay in the list, unlike a refused JSON list, which is
    // left empty. Only the error tells that the list is incomplete.
    EXPECT_EQ(orv_array_length(&list.list), 1000u);
}

// The comma depends on the text built so far, not on the item's position. For ["a","","b"] the
// text grows from "a" to "a," to "a,,b", but leading empty items leave no trace. Joining therefore
// does not always undo the split: ",a" splits into "" and "a" and joins to "a".
TEST(JoinNoProxyList, SeparatorOnlyAfterANonEmptyText)
{
    const struct {
        const char *items;
        const char *joined;
    } cases[] = {
        {R"(["a","b"])", "a,b"},
        {R"(["","a"])", "a"},
        {R"(["","","a"])", "a"},
        {R"(["a","","b"])", "a,,b"},
        {R"(["a",""])", "a,"},
        {R"(["","a",""])", "a,"},
        {R"([""])", ""},
        {R"(["",""])", ""},
        {"[]", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.items);
        StringList list;
        owned_json value = parse(c.items);
        ASSERT_TRUE(string_list_deserialize(&list.list, value.get(), nullptr));
        std::string joined;
        EXPECT_TRUE(join_no_proxy_list(&list.list, joined));
        EXPECT_EQ(joined, c.joined);
    }
}

// An item set to the empty text joins normally, while one that was never given a text makes the
// join fail. The good item before it makes the failure come partway through. What is left in the
// joined text is not checked, so callers should rely on the return value.
TEST(JoinNoProxyList, ItemWithoutTextFails)
{
    const struct {
        const char *name;
        std::function<void(orv_array *)> make;
    } cases[] = {
        {"item never set",
         [](orv_array *list) {
             ASSERT_TRUE(orv_string_set(string_list_add_item(list, nullptr), "a", nullptr));
             ASSERT_NE(string_list_add_item(list, nullptr), nullptr);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StringList list;
        c.make(&list.list);
        std::string joined;
        EXPECT_FALSE(join_no_proxy_list(&list.list, joined));
    }
}

// ---------------------------------------------------------------------------
// The root handlers through the framework

class RootHandlers : public ::testing::Test {
protected:
    owned<orv_api, orv_delete_api> api;
    // Declared after the API because members are destroyed in reverse order: the handler has to go
    // before the API whose interface it was given.
    owned<orv_request_handler, orv_request_handler_free> handler;

    // Takes ownership of the API and replaces whatever was served before, so a test can call it
    // again after SetUp.
    void serve(orv_api *served)
    {
        // The old handler is dropped before the old API, the same order as in destruction. The
        // other way round it would briefly refer to an interface whose API is gone.
        handler.reset();
        api.reset(served);
        ASSERT_NE(api, nullptr);
        orv_api_interface *interface = orv_get_api_interface(api.get());
        ASSERT_NE(interface, nullptr);
        handler.reset(orv_request_handler_new(interface));
        ASSERT_NE(handler, nullptr);
        g_autoptr(orv_error) error = nullptr;
        ASSERT_TRUE(orv_request_handler_add_api(handler.get(), interface, &error))
            << orv_error_message(error);
    }

    void SetUp() override { serve(unified_proxy_configuration_v1_create_api(0)); }

    // The response text, or "error <code>: <message>".
    std::string process(const std::string &request)
    {
        // On success the response is copied into the returned string before this buffer is freed.
        g_autofree char *response = nullptr;
        g_autoptr(orv_error) error = nullptr;
        if (orv_request_handler_process_request(handler.get(), request.c_str(), &response, &error))
            return response;
        // A failed request must not hand out a response as well, so callers can rely on getting
        // exactly one of the two.
        EXPECT_EQ(response, nullptr);
        return "error " + std::to_string(orv_error_code(error)) + ": " + orv_error_message(error);
    }
};

TEST_F(RootHandlers, ReadWithNothingStored)
{
    // These checks pin down the starting point, so that a failure below points at the handler and
    // not at the stored settings. The no-proxy getter must give an empty text, not nullopt, since
    // nullopt would make the list null and the record invalid.
    ASSERT_EQ(proxy_mngr_get_global_http_proxy(), "");
    ASSERT_EQ(proxy_mngr_get_global_https_proxy(), "");
    ASSERT_EQ(proxy_mngr_get_global_no_proxy(), std::optional<std::string>(""));
    EXPECT_EQ(process(R"({"api":"unified-proxy-configuration","version":1,"method":"get"})"),
              EMPTY_READ);
}

// The framework always asks with skip clear; this root node asks with it set.
json_t *skipping_get_handler(orv_api *api, const orv_node_description *node, json_t *parent,
                             gboolean, orv_error **error, const char *path, const char *method,
                             gpointer user_data) noexcept
{
    // Everything is passed on unchanged except the skip argument, which is replaced by TRUE.
    return root_get_handler(api, node, parent, TRUE, error, path, method, user_data);
}

// Builds the normal root node and swaps only its read handler, so its children and the rest stay
// as in the real API.
orv_node_description *skipping_root_new() noexcept
{
    orv_node_description *node = root_type_new();
    if (node != nullptr)
        node->get_handler = skipping_get_handler;
    return node;
}

TEST_F(RootHandlers, ReadWithSkipGivesAnEmptyObject)
{
    // Static because the fixture frees the API after the test body has returned, and the
    // description must still exist then.
    static const orv_api_description skipping_api = {
        skipping_root_new, "unified-proxy-configuration", 1, nullptr, nullptr};
    // Replaces the API that SetUp installed, under the same name and version, so the request is
    // the same as in the normal read.
    serve(orv_create_api(&skipping_api, 0));
    EXPECT_EQ(process(R"({"api":"unified-proxy-configuration","version":1,"method":"get"})"),
              R"({"api":"unified-proxy-configuration","version":1,"data":{}})");
}

// The node's children and the allowed fields of a change are separate lists of the same keys.
// Comparing both with one fixed list catches a key added to only one of them, and a changed order
// as well.
TEST(ApiDescription, RootNodeChildrenAreTheAllowedFields)
{
    orv_node_description *node = root_type_new();
    ASSERT_NE(node, nullptr);
    std::vector<std::string> children;
    for (const GList *link = node->child_names->head; link != nullptr; link = link->next)
        children.emplace_back(static_cast<const char *>(link->data));
    std::vector<std::string> allowed;
    // The walk ends at a null pointer or at an empty text, whichever comes first.
    for (const char *const *field = sdt_unified_proxy_configuration_v1_allowed_fields;
         *field != nullptr && **field != '\0'; ++field)
        allowed.emplace_back(*field);
    // The queue goes first, since it is reached through the node. g_queue_free releases the links
    // but not the names they point to. The vectors hold copies, so the comparisons below still
    // work.
    g_queue_free(node->child_names);
    free(node);

    const std::vector<std::string> keys = {"globalHttpProxy", "globalHttpsProxy",
                                           "globalNoProxyList"};
    EXPECT_EQ(children, keys);
    EXPECT_EQ(allowed, keys);
}

// The second group mixes a bad proxy with a fault in the request's form. With "not a url" and the
// list ["a",1], the error names the list item and not the proxy, which shows that the whole
// request is read before the first value is checked for use.
TEST_F(RootHandlers, RefusedChangeChangesNothing)
{
    const struct {
        const char *data;
        const char *error;
    } cases[] = {
        {R"({"globalHttpProxy":"not a url"})", "error 5: Invalid global HTTP proxy"},
        {R"({"globalHttpsProxy":"not a url"})", "error 5: Invalid global HTTPS proxy"},
        {R"({"globalNoProxyList":["bad entry"]})", "error 5: Invalid global no_proxy"},
        // Refused before any member is applied.
        {R"({"globalHttpProxy":null})", "error 5: globalHttpProxy: Expected JSON string but got null"},
        {R"({"globalHttpProxy":"not a url","globalNoProxyList":["a",1]})",
         "error 5: globalNoProxyList[1]: Expected JSON string but got integer"},
        {R"({"globalHttpProxy":"not a url","proxy":"x"})",
         "error 5: Set root: Unexpected member \"proxy\""},
        {R"(["not a url"])", "error 5: Set root: Expected JSON object but got array"},
        {"null", "error 5: Set root: Expected JSON object but got null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        // The data is pasted in as raw JSON, so null arrives as JSON null and not as a text. All
        // cases share one handler, which must stay usable after each refusal.
        EXPECT_EQ(process(std::string(R"({"api":"unified-proxy-configuration","version":1,)") +
                          R"("method":"set","data":)" + c.data + "}"),
                  c.error);
        EXPECT_EQ(process(R"({"api":"unified-proxy-configuration","version":1,"method":"get"})"),
                  EMPTY_READ);
    }
}

} // namespace
