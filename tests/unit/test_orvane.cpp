#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane.h"
#include "owned.h"

namespace {

constexpr const char *API_NAME = "unified-proxy-configuration";
constexpr const char *MARK = "s3cr3t-MARK";

owned_json parse(const char *text)
{
    owned_json value(json_loads(text, JSON_DECODE_ANY, nullptr));
    EXPECT_NE(value, nullptr) << text;
    return value;
}

std::string dump(const json_t *value)
{
    if (value == nullptr)
        return "<none>";
    g_autofree char *text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    return text != nullptr ? text : "<not dumpable>";
}

// "[\"i0\",\"i1\",...]" with n items.
std::string json_array_of(size_t n)
{
    std::string text = "[";
    for (size_t i = 0; i < n; ++i)
        text += (i > 0 ? ",\"i" : "\"i") + std::to_string(i) + "\"";
    return text + "]";
}

// An orv_string held in place for one test.
struct StringValue {
    orv_string s;
    explicit StringValue(const char *name = "member") { orv_string_init(&s, 0, name); }
    ~StringValue() { orv_string_deinit(&s); }
    StringValue(const StringValue &) = delete;
    StringValue &operator=(const StringValue &) = delete;
};

// ---------------------------------------------------------------------------
// Errors and type names

TEST(OrvaneError, FirstErrorInTheSlotWins)
{
    g_autoptr(orv_error) error = nullptr;
    orv_api_error_new(&error, ORV_ERROR_REFUSED_INPUT, "%s: first %d", "x", 1);
    orv_api_error_new(&error, ORV_ERROR_INTERNAL, "second");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(orv_error_code(error), ORV_ERROR_REFUSED_INPUT);
    EXPECT_STREQ(orv_error_message(error), "x: first 1");

    orv_api_error_new(nullptr, ORV_ERROR_INTERNAL, "dropped");
    orv_error_free(nullptr);
    EXPECT_EQ(orv_error_code(nullptr), -1);
    EXPECT_EQ(orv_error_message(nullptr), nullptr);
}

TEST(OrvaneError, RefusedRequestIsTheClientsFault)
{
    const struct {
        int code;
        bool refused;
    } cases[] = {
        {ORV_ERROR_NOT_SET, false},       {ORV_ERROR_MALFORMED_REQUEST, true},
        {ORV_ERROR_UNKNOWN_API, true},    {ORV_ERROR_UNKNOWN_VERSION, true},
        {ORV_ERROR_UNKNOWN_METHOD, true}, {ORV_ERROR_REFUSED_INPUT, true},
        {ORV_ERROR_INTERNAL, false},      {42, false},
    };
    for (const auto &c : cases) {
        g_autoptr(orv_error) error = nullptr;
        orv_api_error_new(&error, c.code, "x");
        EXPECT_EQ(orv_error_is_refused_request(error), c.refused) << c.code;
    }
    EXPECT_FALSE(orv_error_is_refused_request(nullptr));
    EXPECT_EQ(ORV_ERROR_NOT_SET, 0);
    EXPECT_EQ(ORV_ERROR_REFUSED_INPUT, 5);
}

TEST(OrvaneJsonType, NamesEveryJsonType)
{
    const struct {
        const char *json;
        const char *name;
    } cases[] = {
        {"{}", "object"}, {"[]", "array"},     {"\"\"", "string"},   {"7", "integer"},
        {"0.5", "real"},  {"true", "boolean"}, {"false", "boolean"}, {"null", "null"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(orv_json_type(parse(c.json).get()), c.name) << c.json;
    EXPECT_STREQ(orv_json_type(nullptr), "none");
}

// ---------------------------------------------------------------------------
// Strings

TEST(OrvaneString, SetKeepsACopy)
{
    StringValue value;
    EXPECT_FALSE(value.s.is_set);
    EXPECT_EQ(orv_string_value(&value.s), nullptr);

    char text[] = "abc";
    g_autoptr(orv_error) error = nullptr;
    ASSERT_TRUE(orv_string_set(&value.s, text, &error));
    text[0] = 'x';
    EXPECT_TRUE(value.s.is_set);
    EXPECT_TRUE(orv_string_is_set(&value.s));
    EXPECT_STREQ(orv_string_value(&value.s), "abc");
    EXPECT_EQ(error, nullptr);

    EXPECT_FALSE(orv_string_set(&value.s, nullptr, &error));
    EXPECT_EQ(orv_error_code(error), ORV_ERROR_INTERNAL);
    EXPECT_STREQ(orv_string_value(&value.s), "abc");
}

TEST(OrvaneString, DeserializeTakesStringsOnly)
{
    const struct {
        const char *json; // nullptr: no value
        bool ok;
        const char *value;   // after success
        const char *message; // after failure
    } cases[] = {
        {"\"abc\"", true, "abc", nullptr},
        {"\"\"", true, "", nullptr},
        {"\"\\u00fc\"", true, "\xc3\xbc", nullptr},
        {"null", false, nullptr, "member: Expected JSON string but got null"},
        {"12", false, nullptr, "member: Expected JSON string but got integer"},
        {"1.5", false, nullptr, "member: Expected JSON string but got real"},
        {"true", false, nullptr, "member: Expected JSON string but got boolean"},
        {"[\"a\"]", false, nullptr, "member: Expected JSON string but got array"},
        {"{}", false, nullptr, "member: Expected JSON string but got object"},
        {nullptr, false, nullptr, "member: Expected JSON string but got none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json != nullptr ? c.json : "<none>");
        StringValue value;
        ASSERT_TRUE(orv_string_set(&value.s, "before", nullptr));
        owned_json json = c.json != nullptr ? parse(c.json) : nullptr;
        g_autoptr(orv_error) error = nullptr;

        EXPECT_EQ(orv_string_deserialize(&value.s, json.get(), &error), c.ok);
        EXPECT_TRUE(value.s.is_set);
        if (c.ok) {
            EXPECT_EQ(error, nullptr);
            EXPECT_STREQ(orv_string_value(&value.s), c.value);
        } else {
            EXPECT_EQ(orv_error_code(error), ORV_ERROR_REFUSED_INPUT);
            EXPECT_STREQ(orv_error_message(error), c.message);
            EXPECT_STREQ(orv_string_value(&value.s), "before");
        }
    }
}

TEST(OrvaneString, DeserializeRefusesWhatWouldChangeTheText)
{
    // Neither can come from the request parser, but a value built in code can.
    owned_json with_nul(json_stringn("a\0b", 3));
    owned_json not_utf8(json_stringn_nocheck("a\xff", 2));
    for (json_t *json : {with_nul.get(), not_utf8.get()}) {
        StringValue value;
        g_autoptr(orv_error) error = nullptr;
        EXPECT_FALSE(orv_string_deserialize(&value.s, json, &error));
        EXPECT_EQ(orv_error_code(error), ORV_ERROR_REFUSED_INPUT);
        EXPECT_FALSE(value.s.is_set);
    }
}

TEST(OrvaneString, SerializeGivesStringOrNothing)
{
    StringValue unset;
    EXPECT_EQ(orv_string_serialize(&unset.s), nullptr);

    StringValue text;
    orv_string_set(&text.s, "http://h:1", nullptr);
    EXPECT_EQ(dump(owned_json(orv_string_serialize(&text.s)).get()), "\"http://h:1\"");
}

TEST(OrvaneString, SerializeReplacesInvalidUtf8)
{
    StringValue value;
    // A stray byte inside and a sequence cut short at the end.
    const std::string text = std::string("a\xff") + "b\xc3";
    const std::string repaired = std::string("a\xef\xbf\xbd") + "b\xef\xbf\xbd";
    orv_string_set(&value.s, text.c_str(), nullptr);
    owned_json json(orv_string_serialize(&value.s));
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json_string_value(json.get()), repaired);
    EXPECT_EQ(dump(json.get()), "\"" + repaired + "\"");
}

// ---------------------------------------------------------------------------
// Lists of strings

class OrvaneList : public ::testing::Test {
protected:
    void SetUp() override { reinit(); }
    void TearDown() override { orv_array_deinit(&list); }

    void reinit(size_t max_items = 1000)
    {
        orv_array_deinit(&list);
        orv_array_init(&list, 0, 0, 0, max_items, "names", orv_string_delete);
    }

    gboolean read(const char *json, orv_error **error)
    {
        owned_json value = json != nullptr ? parse(json) : nullptr;
        return orv_array_deserialize(&list, value.get(), orv_string_new, orv_string_deserialize, error);
    }

    std::string written() { return dump(owned_json(orv_array_serialize(&list, orv_string_serialize)).get()); }

    orv_array list{};
};

TEST_F(OrvaneList, HoldsAtMostMaxItems)
{
    g_autoptr(orv_error) error = nullptr;
    ASSERT_TRUE(read(json_array_of(1000).c_str(), &error));
    EXPECT_EQ(orv_array_length(&list), 1000u);

    EXPECT_FALSE(read(json_array_of(1001).c_str(), &error));
    EXPECT_EQ(orv_error_code(error), ORV_ERROR_REFUSED_INPUT);
    EXPECT_STREQ(orv_error_message(error), "names: Has 1001 items, at most 1000 are allowed");
    EXPECT_EQ(orv_array_length(&list), 1000u);
}

TEST_F(OrvaneList, EmptyArrayIsSet)
{
    EXPECT_TRUE(orv_array_is_set(&list, orv_string_is_set));
    ASSERT_TRUE(read("[\"a\"]", nullptr));
    ASSERT_TRUE(read("[]", nullptr));
    EXPECT_EQ(orv_array_length(&list), 0u);
    EXPECT_TRUE(orv_array_is_set(&list, orv_string_is_set));
    EXPECT_TRUE(orv_array_final_validate(&list, 0, nullptr));
    EXPECT_EQ(written(), "[]");
}

TEST_F(OrvaneList, RefusesWhatIsNotAnArray)
{
    const struct {
        const char *json;
        const char *message;
    } cases[] = {
        {"null", "names: Expected JSON array but got null"},
        {"\"a,b\"", "names: Expected JSON array but got string"},
        {"{}", "names: Expected JSON array but got object"},
        {nullptr, "names: Expected JSON array but got none"},
        {"[\"a\",null]", "names[1]: Expected JSON string but got null"},
        {"[\"a\",\"b\",7]", "names[2]: Expected JSON string but got integer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json != nullptr ? c.json : "<none>");
        ASSERT_TRUE(read("[\"before\"]", nullptr));
        g_autoptr(orv_error) error = nullptr;
        EXPECT_FALSE(read(c.json, &error));
        EXPECT_EQ(orv_error_code(error), ORV_ERROR_REFUSED_INPUT);
        EXPECT_STREQ(orv_error_message(error), c.message);
        EXPECT_EQ(written(), "[\"before\"]");
    }
}

TEST_F(OrvaneList, IteratorStartsAtTheFirstItemAfterReading)
{
    ASSERT_NE(orv_array_add_item(&list, orv_string_new, nullptr), nullptr);
    ASSERT_NE(orv_array_iterator_next(&list), nullptr);

    ASSERT_TRUE(read("[\"a\",\"\",\"b\"]", nullptr));
    std::vector<std::string> seen;
    while (orv_string *item = orv_array_iterator_next(&list))
        seen.emplace_back(orv_string_value(item));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(orv_array_iterator_next(&list), nullptr);

    orv_array_iterator_reset(&list);
    orv_string *first = orv_array_iterator_next(&list);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(orv_string_value(first), "a");
}

TEST_F(OrvaneList, NullFailsFinalValidation)
{
    ASSERT_TRUE(read("[\"a\"]", nullptr));
    ASSERT_TRUE(orv_array_set_null(&list, nullptr));
    EXPECT_TRUE(orv_array_is_set(&list, orv_string_is_set));
    EXPECT_EQ(orv_array_length(&list), 0u);
    EXPECT_EQ(written(), "null");

    g_autoptr(orv_error) produced = nullptr;
    g_autoptr(orv_error) received = nullptr;
    EXPECT_FALSE(orv_array_final_validate(&list, 0, &produced));
    EXPECT_FALSE(orv_array_final_validate(&list, 1, &received));
    EXPECT_EQ(orv_error_code(produced), ORV_ERROR_INTERNAL);
    EXPECT_STREQ(orv_error_message(produced), "names: Is null but may not be");
    EXPECT_EQ(orv_error_code(received), ORV_ERROR_REFUSED_INPUT);

    // An item ends the null state.
    ASSERT_NE(orv_array_add_item(&list, orv_string_new, nullptr), nullptr);
    EXPECT_FALSE(orv_array_is_null(&list));
    EXPECT_TRUE(orv_array_final_validate(&list, 0, nullptr));
}

TEST_F(OrvaneList, AddItemStopsAtMaxItems)
{
    reinit(2);
    g_autoptr(orv_error) error = nullptr;
    for (const char *text : {"a", "b"}) {
        orv_string *item = orv_array_add_item(&list, orv_string_new, &error);
        ASSERT_NE(item, nullptr);
        ASSERT_TRUE(orv_string_set(item, text, &error));
    }
    EXPECT_EQ(orv_array_add_item(&list, orv_string_new, &error), nullptr);
    EXPECT_EQ(orv_error_code(error), ORV_ERROR_INTERNAL);
    EXPECT_STREQ(orv_error_message(error), "names: Cannot hold more than 2 items");
    EXPECT_EQ(written(), "[\"a\",\"b\"]");
}

TEST_F(OrvaneList, UnsetItemMakesTheListUnset)
{
    orv_string *item = orv_array_add_item(&list, orv_string_new, nullptr);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(orv_array_is_set(&list, orv_string_is_set));
    EXPECT_EQ(written(), "<none>");

    orv_string_set(item, "a", nullptr);
    EXPECT_TRUE(orv_array_is_set(&list, orv_string_is_set));
    EXPECT_EQ(written(), "[\"a\"]");
}

// ---------------------------------------------------------------------------
// Unexpected members

TEST(OrvaneUnexpectedField, NamesContextAndKeyNeverTheValue)
{
    static const char *const empty_ended[] = {"globalHttpProxy", "globalNoProxyList", ""};
    static const char *const null_ended[] = {"globalHttpProxy", "globalNoProxyList", nullptr};
    // A key after the end marker is not allowed.
    static const char *const ends_early[] = {"globalHttpProxy", "", "globalNoProxyList", nullptr};
    const std::string long_key(ORV_MESSAGE_KEY_MAX + 1, 'k');
    const std::string long_key_json = "{\"" + long_key + "\":1}";
    const std::string longest_key(ORV_MESSAGE_KEY_MAX, 'k');
    const std::string longest_key_json = "{\"" + longest_key + "\":1}";
    const std::string longest_key_message = "Set root: Unexpected member \"" + longest_key + "\"";
    const struct {
        const char *const *allowed;
        const char *json;
        const char *message; // nullptr: nothing unexpected
    } cases[] = {
        {empty_ended, "{}", nullptr},
        {empty_ended, "{\"globalNoProxyList\":[],\"globalHttpProxy\":\"s3cr3t-MARK\"}", nullptr},
        {null_ended, "{\"globalHttpProxy\":1}", nullptr},
        {empty_ended, "{\"globalHttpProxy\":1,\"other\":\"s3cr3t-MARK\",\"more\":2}",
         "Set root: Unexpected member \"other\""},
        {null_ended, "{\"globalHttpsProxy\":\"s3cr3t-MARK\"}",
         "Set root: Unexpected member \"globalHttpsProxy\""},
        {ends_early, "{\"globalNoProxyList\":[]}", "Set root: Unexpected member \"globalNoProxyList\""},
        {nullptr, "{\"a\":1}", "Set root: Unexpected member \"a\""},
        {empty_ended, "{\"global_http-proxy.v2\":1}", "Set root: Unexpected member \"global_http-proxy.v2\""},
        {empty_ended, longest_key_json.c_str(), longest_key_message.c_str()},
        // A key that is not a plain name may be a value typed in the wrong
        // place, a proxy URL with its password: only its length is told.
        {empty_ended, "{\"a\\nb\\\"\\u00fc\":1}",
         "Set root: Unexpected member (not shown: a key of 6 bytes that is not a plain name)"},
        {empty_ended, "{\"http://ops:s3cr3t-MARK@proxy.example:3128\":1}",
         "Set root: Unexpected member (not shown: a key of 41 bytes that is not a plain name)"},
        {empty_ended, long_key_json.c_str(),
         "Set root: Unexpected member (not shown: a key of 65 bytes that is not a plain name)"},
        {empty_ended, "[\"other\"]", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        owned_json object = parse(c.json);
        g_autoptr(orv_error) error = nullptr;
        EXPECT_EQ(orv_json_object_contains_unexpected_field("Set root", object.get(), c.allowed, &error),
                  c.message != nullptr);
        if (c.message == nullptr) {
            EXPECT_EQ(error, nullptr);
            continue;
        }
        EXPECT_EQ(orv_error_code(error), ORV_ERROR_REFUSED_INPUT);
        EXPECT_EQ(std::string(orv_error_message(error)), c.message);
    }
}

// ---------------------------------------------------------------------------
// A small API whose root node has the children "a" (a string) and "b" (a
// list of strings), with handlers built from the framework's own pieces
// that record how they are called.

struct Call {
    std::string what; // "get" or "set"
    orv_api *api;
    const orv_node_description *node;
    json_t *parent;
    std::string path;
    std::string method; // get only
    gboolean skip;      // get only
    gpointer user_data;
};

struct TestState {
    std::vector<Call> calls;
    std::vector<std::string> hooks;
    std::vector<orv_api *> hook_apis;
    orv_api_interface *interface_in_created_hook = nullptr;
    const orv_node_description *root = nullptr;
    std::function<void(orv_node_description &)> mutate_node;
    bool construct_nothing = false;
    // What the get handler reads.
    std::string a = "x";
    std::vector<std::string> b = {"1", "2"};
    // How the get handler misbehaves.
    enum { GET_OK, GET_FAILS, GET_GIVES_NOTHING, GET_GIVES_ARRAY, GET_ADDS_MEMBER } get = GET_OK;
};
TestState state;
int user_data_sentinel;

json_t *test_get(orv_api *api, const orv_node_description *node, json_t *parent, gboolean skip,
                 orv_error **error, const char *path, const char *method,
                 gpointer user_data) noexcept
{
    state.calls.push_back({"get", api, node, parent, path, method, skip, user_data});
    switch (state.get) {
    case TestState::GET_FAILS:
        orv_api_error_new(error, ORV_ERROR_NOT_SET, "root.a has not been set");
        return nullptr;
    case TestState::GET_GIVES_NOTHING:
        return nullptr;
    case TestState::GET_GIVES_ARRAY:
        return json_array();
    default:
        break;
    }
    StringValue a("a");
    orv_array b{};
    orv_array_init(&b, 0, 0, 0, 1000, "b", orv_string_delete);
    orv_string_set(&a.s, state.a.c_str(), error);
    for (const auto &text : state.b)
        orv_string_set(orv_array_add_item(&b, orv_string_new, error), text.c_str(), error);
    json_t *object = json_object();
    if (!skip) {
        json_object_set_new(object, "a", orv_string_serialize(&a.s));
        json_object_set_new(object, "b", orv_array_serialize(&b, orv_string_serialize));
    }
    if (state.get == TestState::GET_ADDS_MEMBER)
        json_object_set_new(object, "c", json_true());
    orv_array_deinit(&b);
    if (!orv_add_to_json_from_children(object, api, node, parent != nullptr, skip, error, path, method,
                                       user_data)) {
        json_decref(object);
        return nullptr;
    }
    return object;
}

void test_set(orv_api *api, json_t *value, const orv_node_description *node, orv_error **error,
              json_t *parent, const char *path, gpointer user_data) noexcept
{
    state.calls.push_back({"set", api, node, parent, path, "", FALSE, user_data});
    if (!json_is_object(value)) {
        orv_api_error_new(error, ORV_ERROR_REFUSED_INPUT, "Set root: Expected JSON object but got %s",
                          orv_json_type(value));
        return;
    }
    static const char *const allowed[] = {"a", "b", ""};
    if (orv_json_object_contains_unexpected_field("Set root", value, allowed, error))
        return;
    StringValue a("a");
    orv_array b{};
    orv_array_init(&b, 0, 0, 0, 1000, "b", orv_string_delete);
    json_t *a_json = json_object_get(value, "a");
    json_t *b_json = json_object_get(value, "b");
    if ((a_json == nullptr || orv_string_deserialize(&a.s, a_json, error)) &&
        (b_json == nullptr ||
         orv_array_deserialize(&b, b_json, orv_string_new, orv_string_deserialize, error))) {
        if (a_json != nullptr)
            state.a = orv_string_value(&a.s);
        if (b_json != nullptr) {
            state.b.clear();
            while (orv_string *item = orv_array_iterator_next(&b))
                state.b.emplace_back(orv_string_value(item));
        }
    }
    orv_array_deinit(&b);
}

orv_node_description *test_root_new() noexcept
{
    if (state.construct_nothing)
        return nullptr;
    auto *node = static_cast<orv_node_description *>(malloc(sizeof(orv_node_description)));
    *node = orv_node_description{};
    node->kind = ORV_NODE_KIND_OBJECT;
    node->name = "root";
    node->child_names = g_queue_new();
    g_queue_push_tail(node->child_names, const_cast<char *>("a"));
    g_queue_push_tail(node->child_names, const_cast<char *>("b"));
    node->user_data = &user_data_sentinel;
    node->get_handler = test_get;
    node->set_handler = test_set;
    if (state.mutate_node)
        state.mutate_node(*node);
    state.root = node;
    return node;
}

void hook_created(orv_api *api) noexcept
{
    state.hooks.emplace_back("created");
    state.hook_apis.push_back(api);
    state.interface_in_created_hook = orv_get_api_interface(api);
}

void hook_destroying(orv_api *api) noexcept
{
    state.hooks.emplace_back("destroying");
    state.hook_apis.push_back(api);
}

const orv_api_description TEST_API = {test_root_new, API_NAME, 1, hook_created, hook_destroying};

std::string get_request()
{
    return std::string("{\"api\":\"") + API_NAME + "\",\"version\":1,\"method\":\"get\"}";
}

std::string set_request(const std::string &data)
{
    return std::string("{\"api\":\"") + API_NAME + "\",\"version\":1,\"method\":\"set\",\"data\":" + data +
           "}";
}

class OrvaneApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        state = TestState{};
        api = orv_create_api(&TEST_API, 0);
        ASSERT_NE(api, nullptr);
        handler = orv_request_handler_new(orv_get_api_interface(api));
        ASSERT_NE(handler, nullptr);
        ASSERT_TRUE(orv_request_handler_add_api(handler, orv_get_api_interface(api), &error));
        state.hooks.clear();
    }

    void TearDown() override
    {
        orv_delete_api(api);
        orv_request_handler_free(handler);
        orv_error_free(error);
    }

    // The response text, or nullopt with the error kept in `error`.
    std::optional<std::string> process(const std::string &request)
    {
        g_clear_pointer(&error, orv_error_free);
        g_autofree char *response = nullptr;
        if (!orv_request_handler_process_request(handler, request.c_str(), &response, &error)) {
            EXPECT_NE(error, nullptr);
            EXPECT_EQ(response, nullptr);
            return std::nullopt;
        }
        EXPECT_EQ(error, nullptr);
        return std::string(response);
    }

    std::vector<std::string> call_names() const
    {
        std::vector<std::string> names;
        for (const auto &call : state.calls)
            names.push_back(call.what);
        return names;
    }

    orv_api *api = nullptr;
    orv_request_handler *handler = nullptr;
    orv_error *error = nullptr; // of the last process()
};

TEST_F(OrvaneApi, GetCallsTheGetHandlerAndAnswersInRecordOrder)
{
    EXPECT_EQ(
        process(get_request()),
        "{\"api\":\"unified-proxy-configuration\",\"version\":1,\"data\":{\"a\":\"x\",\"b\":[\"1\",\"2\"]}}");
    ASSERT_EQ(state.calls.size(), 1u);
    const Call &get = state.calls[0];
    EXPECT_EQ(get.what, "get");
    EXPECT_EQ(get.api, api);
    EXPECT_EQ(get.node, state.root);
    EXPECT_EQ(get.parent, nullptr);
    EXPECT_EQ(get.path, "root");
    EXPECT_EQ(get.method, "get");
    EXPECT_FALSE(get.skip);
    EXPECT_EQ(get.user_data, &user_data_sentinel);
}

TEST_F(OrvaneApi, SetCallsSetThenGetAndAnswersTheResult)
{
    EXPECT_EQ(process(set_request("{\"b\":[\"p\",\"\",\"q\"]}")),
              "{\"api\":\"unified-proxy-configuration\",\"version\":1,\"data\":{\"a\":\"x\",\"b\":[\"p\","
              "\"\",\"q\"]}}");
    EXPECT_EQ(call_names(), (std::vector<std::string>{"set", "get"}));
    const Call &set = state.calls[0];
    EXPECT_EQ(set.api, api);
    EXPECT_EQ(set.node, state.root);
    EXPECT_EQ(set.parent, nullptr);
    EXPECT_EQ(set.path, "root");
    EXPECT_EQ(set.user_data, &user_data_sentinel);
    EXPECT_EQ(state.calls[1].method, "set");
    EXPECT_FALSE(state.calls[1].skip);
}

TEST_F(OrvaneApi, HandlerErrorsPassThroughUnchanged)
{
    // A refused set: no read-back, the handler's code and message.
    EXPECT_EQ(process(set_request("[]")), std::nullopt);
    EXPECT_EQ(call_names(), (std::vector<std::string>{"set"}));
    EXPECT_EQ(orv_error_code(error), ORV_ERROR_REFUSED_INPUT);
    EXPECT_STREQ(orv_error_message(error), "Set root: Expected JSON object but got array");
    EXPECT_TRUE(orv_error_is_refused_request(error));

    // A set that succeeded stays applied when the read-back fails.
    state.calls.clear();
    state.get = TestState::GET_FAILS;
    EXPECT_EQ(process(set_request("{\"a\":\"new\"}")), std::nullopt);
    EXPECT_EQ(call_names(), (std::vector<std::string>{"set", "get"}));
    EXPECT_EQ(state.a, "new");
    EXPECT_EQ(orv_error_code(error), ORV_ERROR_NOT_SET);
    EXPECT_STREQ(orv_error_message(error), "root.a has not been set");
    EXPECT_FALSE(orv_error_is_refused_request(error));
}

TEST_F(OrvaneApi, GetHandlerThatBreaksItsContractIsAnInternalError)
{
    const struct {
        decltype(TestState::get) get;
        const char *message;
    } cases[] = {
        {TestState::GET_GIVES_NOTHING, "root: Get handler gave none instead of a JSON object"},
        {TestState::GET_GIVES_ARRAY, "root: Get handler gave array instead of a JSON object"},
        {TestState::GET_ADDS_MEMBER, "root: Member \"c\" is not a child of the node"},
    };
    for (const auto &c : cases) {
        state.get = c.get;
        EXPECT_EQ(process(get_request()), std::nullopt);
        EXPECT_EQ(orv_error_code(error), ORV_ERROR_INTERNAL);
        EXPECT_STREQ(orv_error_message(error), c.message);
    }
}

TEST_F(OrvaneApi, EnvelopeIsCheckedBeforeAnyHandlerRuns)
{
    const std::string head = std::string("{\"api\":\"") + API_NAME + "\",\"version\":1";
    const struct {
        std::string request;
        int code;
        const char *message;
    } cases[] = {
        {"", ORV_ERROR_MALFORMED_REQUEST,
         "Request is not valid JSON: unexpected end of input at line 1, column 0 (byte 0)"},
        {"{\"api\": get}", ORV_ERROR_MALFORMED_REQUEST,
         "Request is not valid JSON: invalid syntax at line 1, column 11 (byte 11)"},
        {"{\"api\":\"a\"}\n{}", ORV_ERROR_MALFORMED_REQUEST,
         "Request is not valid JSON: unexpected text after the JSON value at line 2, column 1 (byte 13)"},
        {head + ",\"api\":\"x\",\"method\":\"get\"}", ORV_ERROR_MALFORMED_REQUEST,
         "Request is not valid JSON: duplicate object key at line 1, column 54 (byte 54)"},
        {std::string(3000, '['), ORV_ERROR_MALFORMED_REQUEST,
         "Request is not valid JSON: nesting too deep at line 1, column 2049 (byte 2049)"},
        {"[]", ORV_ERROR_MALFORMED_REQUEST, "Request must be a JSON object but got array"},
        {"\"get\"", ORV_ERROR_MALFORMED_REQUEST, "Request must be a JSON object but got string"},
        {head + ",\"method\":\"get\",\"extra\":1}", ORV_ERROR_MALFORMED_REQUEST,
         "Request: Unexpected member \"extra\""},
        {"{\"version\":1,\"method\":\"get\"}", ORV_ERROR_MALFORMED_REQUEST,
         "Request: Missing member \"api\""},
        {"{\"api\":1,\"version\":1,\"method\":\"get\"}", ORV_ERROR_MALFORMED_REQUEST,
         "Request: Member \"api\" must be a JSON string but got integer"},
        {"{\"api\":\"other\",\"version\":1,\"method\":\"get\"}", ORV_ERROR_UNKNOWN_API,
         "Request: Unknown API (this handler serves unified-proxy-configuration)"},
        {"{\"api\":\"unified-proxy-configuration\",\"method\":\"get\"}", ORV_ERROR_MALFORMED_REQUEST,
         "Request: Missing member \"version\""},
        {"{\"api\":\"unified-proxy-configuration\",\"version\":\"1\",\"method\":\"get\"}",
         ORV_ERROR_MALFORMED_REQUEST, "Request: Member \"version\" must be a JSON integer but got string"},
        {"{\"api\":\"unified-proxy-configuration\",\"version\":1.0,\"method\":\"get\"}",
         ORV_ERROR_MALFORMED_REQUEST, "Request: Member \"version\" must be a JSON integer but got real"},
        {"{\"api\":\"unified-proxy-configuration\",\"version\":2,\"method\":\"get\"}",
         ORV_ERROR_UNKNOWN_VERSION,
         "Request: Unknown version of API unified-proxy-configuration (served: 1)"},
        {head + "}", ORV_ERROR_MALFORMED_REQUEST, "Request: Missing member \"method\""},
        {head + ",\"method\":null}", ORV_ERROR_MALFORMED_REQUEST,
         "Request: Member \"method\" must be a JSON string but got null"},
        {head + ",\"method\":\"GET\"}", ORV_ERROR_UNKNOWN_METHOD,
         "Request: Unknown method (expected \"get\" or \"set\")"},
        {head + ",\"method\":\"delete\"}", ORV_ERROR_UNKNOWN_METHOD,
         "Request: Unknown method (expected \"get\" or \"set\")"},
        {head + ",\"method\":\"set\"}", ORV_ERROR_MALFORMED_REQUEST,
         "Request: Method \"set\" needs member \"data\""},
        {head + ",\"method\":\"get\",\"data\":{}}", ORV_ERROR_MALFORMED_REQUEST,
         "Request: Method \"get\" takes no member \"data\""},
        {head + ",\"method\":\"get\"}" + std::string(ORV_REQUEST_MAX_SIZE, ' '), ORV_ERROR_MALFORMED_REQUEST,
         "Request is larger than 1048576 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.substr(0, 80));
        EXPECT_EQ(process(c.request), std::nullopt);
        EXPECT_EQ(orv_error_code(error), c.code);
        EXPECT_STREQ(orv_error_message(error), c.message);
        EXPECT_TRUE(orv_error_is_refused_request(error));
    }
    EXPECT_TRUE(state.calls.empty());
}

TEST_F(OrvaneApi, AcceptsMembersInAnyOrderAndUpToTheSizeLimit)
{
    const std::string reordered =
        "{\"method\":\"get\",\"version\":1,\"api\":\"unified-proxy-configuration\"}";
    EXPECT_NE(process(reordered), std::nullopt);
    const std::string get = get_request();
    EXPECT_NE(process(get + std::string(ORV_REQUEST_MAX_SIZE - get.size(), '\n')), std::nullopt);
    EXPECT_EQ(state.calls.size(), 2u);
}

TEST_F(OrvaneApi, NoMessageHoldsASubmittedValue)
{
    const std::string mark = MARK;
    const std::string head = std::string("{\"api\":\"") + API_NAME + "\",\"version\":1";
    const std::string requests[] = {
        mark,
        "\"" + mark + "\"",
        "{\"api\":\"" + mark,
        "{\"api\":" + mark + "}",
        "{\"api\":\"" + mark + "\",\"version\":1,\"method\":\"get\"}",
        "{\"api\":\"a\",\"api\":\"" + mark + "\"}",
        head + ",\"version\":\"" + mark + "\"}",
        head + ",\"method\":\"" + mark + "\"}",
        head + ",\"method\":\"get\",\"x\":\"" + mark + "\"}",
        head + ",\"method\":\"get\",\"data\":\"" + mark + "\"}",
        head + ",\"method\":\"set\",\"data\":{\"a\":\"" + mark + "\\u0000\"}}",
        head + ",\"method\":\"set\",\"data\":{\"a\":\"" + mark + "\xff\"}}",
        head + ",\"method\":\"set\",\"data\":{\"a\":\"\\ud800" + mark + "\"}}",
        head + ",\"method\":\"set\",\"data\":{\"a\":{\"p\":\"" + mark + "\"}}}",
        head + ",\"method\":\"set\",\"data\":{\"b\":\"" + mark + "\"}}",
        head + ",\"method\":\"set\",\"data\":{\"b\":[\"ok\",[\"" + mark + "\"]]}}",
        head + ",\"method\":\"set\",\"data\":{\"a\":\"ok\",\"c\":\"" + mark + "\"}}",
    };
    for (const auto &request : requests) {
        SCOPED_TRACE(request);
        EXPECT_EQ(process(request), std::nullopt);
        ASSERT_NE(orv_error_message(error), nullptr);
        EXPECT_EQ(std::string(orv_error_message(error)).find("s3cr3t"), std::string::npos)
            << orv_error_message(error);
        EXPECT_TRUE(orv_error_is_refused_request(error));
    }
    EXPECT_EQ(state.a, "x");
}

TEST_F(OrvaneApi, ChildNamesCheck)
{
    const struct {
        const char *json;
        gboolean skip;
        gboolean has_parent;
        int code; // -1: accepted
        const char *message;
    } cases[] = {
        {"{\"a\":\"\",\"b\":[]}", FALSE, FALSE, -1, nullptr},
        {"{}", TRUE, FALSE, -1, nullptr},
        {"{\"b\":[]}", TRUE, FALSE, -1, nullptr},
        {"{}", FALSE, FALSE, ORV_ERROR_NOT_SET, "root.a has not been set"},
        {"{\"a\":\"\"}", FALSE, FALSE, ORV_ERROR_NOT_SET, "root.b has not been set"},
        {"{\"a\":\"\",\"b\":[],\"z\":\"s3cr3t-MARK\"}", FALSE, FALSE, ORV_ERROR_INTERNAL,
         "root: Member \"z\" is not a child of the node"},
        {"{\"z\":1}", TRUE, FALSE, ORV_ERROR_INTERNAL, "root: Member \"z\" is not a child of the node"},
        {"[]", TRUE, FALSE, ORV_ERROR_INTERNAL, "root: Expected JSON object but got array"},
        {"{}", TRUE, TRUE, -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        owned_json object = parse(c.json);
        const std::string before = dump(object.get());
        g_autoptr(orv_error) check_error = nullptr;
        EXPECT_EQ(orv_add_to_json_from_children(object.get(), api, state.root, c.has_parent, c.skip,
                                                &check_error, "root", "get", nullptr),
                  c.code == -1);
        EXPECT_EQ(dump(object.get()), before);
        if (c.code == -1) {
            EXPECT_EQ(check_error, nullptr);
        } else {
            EXPECT_EQ(orv_error_code(check_error), c.code);
            EXPECT_STREQ(orv_error_message(check_error), c.message);
        }
    }

    // A node other than the API's root, given as the root.
    orv_node_description other = *state.root;
    owned_json empty(json_object());
    g_autoptr(orv_error) check_error = nullptr;
    EXPECT_FALSE(orv_add_to_json_from_children(empty.get(), api, &other, FALSE, TRUE, &check_error, nullptr,
                                               nullptr, nullptr));
    EXPECT_EQ(orv_error_code(check_error), ORV_ERROR_INTERNAL);
}

TEST_F(OrvaneApi, HooksRunAtCreationAndDeletion)
{
    state = TestState{};
    orv_api *second = orv_create_api(&TEST_API, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(state.hooks, (std::vector<std::string>{"created"}));
    EXPECT_EQ(state.interface_in_created_hook, orv_get_api_interface(second));
    orv_delete_api(second);
    EXPECT_EQ(state.hooks, (std::vector<std::string>{"created", "destroying"}));
    EXPECT_EQ(state.hook_apis, (std::vector<orv_api *>{second, second}));
}

TEST_F(OrvaneApi, AddApiServesOneInterface)
{
    orv_api_description v2 = TEST_API;
    v2.version = 2;
    g_autoptr(orv_api) second = orv_create_api(&v2, 0);
    orv_api_description other_name = TEST_API;
    other_name.name = "other";
    g_autoptr(orv_api) other = orv_create_api(&other_name, 0);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(other, nullptr);

    for (orv_api *refused : {api, other, second}) {
        g_autoptr(orv_error) add_error = nullptr;
        EXPECT_FALSE(orv_request_handler_add_api(handler, orv_get_api_interface(refused), &add_error));
        EXPECT_EQ(orv_error_code(add_error), ORV_ERROR_INTERNAL);
    }
    const std::string v2_get = "{\"api\":\"unified-proxy-configuration\",\"version\":2,\"method\":\"get\"}";
    EXPECT_EQ(process(v2_get), std::nullopt);
    EXPECT_STREQ(orv_error_message(error),
                 "Request: Unknown version of API unified-proxy-configuration (served: 1)");

    // Nothing is served before an interface is added.
    g_autoptr(orv_request_handler) empty = orv_request_handler_new(orv_get_api_interface(second));
    g_autofree char *response = nullptr;
    g_autoptr(orv_error) empty_error = nullptr;
    EXPECT_FALSE(orv_request_handler_process_request(empty, v2_get.c_str(), &response, &empty_error));
    EXPECT_STREQ(orv_error_message(empty_error),
                 "Request: Unknown version of API unified-proxy-configuration (served: none)");
    EXPECT_TRUE(state.calls.empty());
}

TEST_F(OrvaneApi, RequestForADeletedApiFailsInternally)
{
    orv_delete_api(api);
    api = nullptr;
    EXPECT_EQ(process(get_request()), std::nullopt);
    EXPECT_EQ(orv_error_code(error), ORV_ERROR_INTERNAL);
    EXPECT_FALSE(orv_error_is_refused_request(error));
    EXPECT_TRUE(state.calls.empty());
}

TEST_F(OrvaneApi, SetIsRefusedWithoutASetHandler)
{
    state.mutate_node = [](orv_node_description &node) { node.set_handler = nullptr; };
    g_autoptr(orv_api) read_only = orv_create_api(&TEST_API, 0);
    ASSERT_NE(read_only, nullptr);
    g_autoptr(orv_request_handler) read_only_handler =
        orv_request_handler_new(orv_get_api_interface(read_only));
    ASSERT_TRUE(orv_request_handler_add_api(read_only_handler, orv_get_api_interface(read_only), nullptr));
    g_autofree char *response = nullptr;
    g_autoptr(orv_error) set_error = nullptr;
    EXPECT_FALSE(orv_request_handler_process_request(read_only_handler, set_request("{}").c_str(), &response,
                                                     &set_error));
    EXPECT_EQ(orv_error_code(set_error), ORV_ERROR_UNKNOWN_METHOD);
    EXPECT_TRUE(state.calls.empty());
}

TEST(OrvaneCreateApi, RefusesUnusableDescriptionsAndNodes)
{
    const struct {
        const char *why;
        std::function<void(orv_api_description &)> description;
        std::function<void(orv_node_description &)> node;
        bool construct_nothing;
        int flags;
    } cases[] = {
        {"flags", nullptr, nullptr, false, 1},
        {"no constructor", [](orv_api_description &d) { d.root_node_new = nullptr; }, nullptr, false, 0},
        {"no name", [](orv_api_description &d) { d.name = nullptr; }, nullptr, false, 0},
        {"empty name", [](orv_api_description &d) { d.name = ""; }, nullptr, false, 0},
        {"negative version", [](orv_api_description &d) { d.version = -1; }, nullptr, false, 0},
        {"no node", nullptr, nullptr, true, 0},
        {"node kind", nullptr, [](orv_node_description &n) { n.kind = 1; }, false, 0},
        {"node name", nullptr, [](orv_node_description &n) { n.name = nullptr; }, false, 0},
        {"no get handler", nullptr, [](orv_node_description &n) { n.get_handler = nullptr; }, false, 0},
        {"NULL child name", nullptr,
         [](orv_node_description &n) { g_queue_push_tail(n.child_names, nullptr); }, false, 0},
        {"no child names", nullptr,
         [](orv_node_description &n) { g_clear_pointer(&n.child_names, g_queue_free); }, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        state = TestState{};
        state.mutate_node = c.node;
        state.construct_nothing = c.construct_nothing;
        orv_api_description description = TEST_API;
        if (c.description)
            c.description(description);
        errno = 0;
        EXPECT_EQ(orv_create_api(&description, c.flags), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(state.hooks.empty());
    }
    errno = 0;
    EXPECT_EQ(orv_create_api(nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(orv_get_api_interface(nullptr), nullptr);
    EXPECT_EQ(orv_request_handler_new(nullptr), nullptr);
    orv_delete_api(nullptr);
    orv_request_handler_free(nullptr);
}

TEST(OrvaneCreateApi, HandlerMayOutliveTheApi)
{
    state = TestState{};
    orv_api *api = orv_create_api(&TEST_API, 0);
    ASSERT_NE(api, nullptr);
    g_autoptr(orv_request_handler) handler = orv_request_handler_new(orv_get_api_interface(api));
    ASSERT_TRUE(orv_request_handler_add_api(handler, orv_get_api_interface(api), nullptr));
    // The teardown order of the daemon: the API first, then the handler.
    orv_delete_api(api);
    g_autofree char *response = nullptr;
    g_autoptr(orv_error) error = nullptr;
    EXPECT_FALSE(orv_request_handler_process_request(handler, get_request().c_str(), &response, &error));
    EXPECT_EQ(orv_error_code(error), ORV_ERROR_INTERNAL);
}

} // namespace

namespace {

// A read-only verdict must never be given to a request that reaches the
// set handler: the daemon skips its authorization for exactly those.
TEST_F(OrvaneApi, ReadOnlyOnlyForRequestsThatCannotChangeAnything)
{
    const std::string prefix = std::string("{\"api\":\"") + API_NAME + "\",\"version\":1,";
    struct row {
        std::string request;
        bool read_only;
    };
    const row rows[] = {
        {get_request(), true},
        {"{\"method\":\"get\",\"version\":1,\"api\":\"" + std::string(API_NAME) + "\"}", true},
        // Refused by processing, so reading at most.
        {"{\"method\":\"get\"}", true},
        {prefix + "\"method\":\"get\",\"extra\":1}", true},
        {set_request("{\"a\":\"y\"}"), false},
        {prefix + "\"method\":\"get\",\"data\":{\"a\":\"y\"}}", false},
        {prefix + "\"method\":\"get\",\"method\":\"set\",\"data\":{}}", false},
        {prefix + "\"method\":\"set\",\"method\":\"get\"}", false},
        {prefix + "\"method\":\"GET\"}", false},
        {prefix + "\"method\":1}", false},
        {"[\"get\"]", false},
        {"\"get\"", false},
        {"{\"method\":\"get\"", false},
        {"", false},
        {std::string("{\"method\":\"get\"}\0{\"method\":\"set\"}", 33), true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.request);
        EXPECT_EQ(bool(orv_request_is_read_only(r.request.c_str())), r.read_only);
        state.calls.clear();
        process(r.request);
        if (r.read_only) {
            for (const std::string &name : call_names())
                EXPECT_NE(name, "set");
        }
    }
    EXPECT_FALSE(orv_request_is_read_only(nullptr));
    // Over the size limit: refused by processing, and not read-only here.
    std::string big = get_request();
    big.insert(big.size() - 1, ",\"pad\":\"" + std::string(ORV_REQUEST_MAX_SIZE, 'x') + "\"");
    EXPECT_FALSE(orv_request_is_read_only(big.c_str()));
}

} // namespace
