// The JSON framework and the change-request reader: any request text gives
// success or a refusal (never an internal error, never a leak), the answer
// matches what a reader of the request written here expects, a refused
// request changes no record, and no refusal quotes a string of the request.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "orvane.h"
#include "owned.h"
#include "proxy_dbus.h"
#include "unified_proxy_configuration_v1_backend.h"
#include "vetra.h"

namespace {

// These names serve both sides of the comparison. The node tree registered with the framework is
// built from them, and so is the independent reader in expect(), so a key changed here changes for
// both at once.
constexpr const char *API_NAME = "unified-proxy-configuration";
constexpr int API_VERSION = 1;
constexpr const char *KEY_HTTP = "globalHttpProxy";
constexpr const char *KEY_HTTPS = "globalHttpsProxy";
constexpr const char *KEY_NO_PROXY = "globalNoProxyList";
// The reader's own copy of the list limit: 1000 items are still accepted, 1001 make the whole
// change request refused.
constexpr size_t NO_PROXY_MAX_ITEMS = 1000;
// Shorter strings are too common to tell a quote from a coincidence.
constexpr size_t SECRET_MIN_LENGTH = 8;
// Every read returns this text whatever was set. The reply is compared with it byte for byte, so
// it must stay compact and in this member order.
constexpr const char *FIXED_DATA =
    R"({"globalHttpProxy":"","globalHttpsProxy":"","globalNoProxyList":[]})";


// What an accepted change request has been applied to.
struct record {
    // Absent and empty differ: a request with "" stores an empty text, which does not compare
    // equal to nullopt.
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::vector<std::string> no_proxy;
    // Memberwise equality, so the order of the list items and any duplicates count as well.
    bool operator==(const record &) const = default;
};
// One proxy is set, one is absent and the list is not empty, so that a member wrongly written or
// wrongly cleared shows up in the comparison.
const record BEFORE = {"http://before.example:1", std::nullopt, {"before.example", "10.0.0.0/8"}};

std::string shown(const record &r)
{
    std::string text = "{http " + (r.http ? fuzz_shown(*r.http, 60) : "(absent)") + ", https " +
                       (r.https ? fuzz_shown(*r.https, 60) : "(absent)") + ", no_proxy [";
    for (const std::string &item : r.no_proxy)
        text += fuzz_shown(item, 40) + " ";
    return text + "]}";
}

// What the handlers saw during one request.
struct handler_log {
    // Stays false when the framework refuses a request before dispatching it. This is how a
    // refused envelope is told from refused data.
    bool set_called = false;
    bool read_ok = false;
    std::string get_method;
    // Starts as the record before the request and is written only after the whole request was read
    // without error.
    record stored = BEFORE;
} current;

// The read position lives in the list itself, so it is rewound before the walk and again after it
// for whoever walks the list next.
std::vector<std::string> items_of(orv_array *list)
{
    std::vector<std::string> items;
    orv_array_iterator_reset(list);
    while (orv_string *item = orv_array_iterator_next(list)) {
        const char *value = orv_string_value(item);
        FUZZ_CHECK(value != nullptr, "an item read from a request has no text");
        items.emplace_back(value);
    }
    orv_array_iterator_reset(list);
    return items;
}

// The list as the settings store it and as a read gives it back: joined,
// and (once the validator accepts the joined text) split again.
void check_join_and_fill(orv_array *list)
{
    // A joined text that the validator refuses ends the check without a failure, because the
    // request reader alone does not promise valid entries. Once accepted, the text must survive a
    // split and a second join unchanged.
    std::string joined;
    orv_array_iterator_reset(list);
    FUZZ_CHECK(join_no_proxy_list(list, joined), "an accepted list does not join");
    if (!vetra_noproxy(joined.c_str()))
        return;
    orv_array filled;
    string_list_init(&filled, KEY_NO_PROXY);
    orv_error *error = nullptr;
    fill_no_proxy_list(&filled, joined, &error);
    // The error's message is fetched only if the check fails, since the macro evaluates its second
    // argument lazily.
    FUZZ_CHECK(error == nullptr, "the stored list " + fuzz_shown(joined) + " does not read back: " +
                                     orv_error_message(error));
    std::string rejoined;
    FUZZ_CHECK(join_no_proxy_list(&filled, rejoined) && rejoined == joined,
               "the stored list " + fuzz_shown(joined) + " reads back and joins as " +
                   fuzz_shown(rejoined));
    string_list_deinit(&filled);
}

// Stands in for the real root set handler: it reads the request with the code under test, then
// applies it to the global log instead of the settings. The record is initialised before the read
// and released on both outcomes.
void fuzz_set_handler(orv_api *, json_t *value, const orv_node_description *, orv_error **error,
                      json_t *, const char *, gpointer) noexcept
{
    sdt_unified_proxy_configuration_v1 request;
    sdt_unified_proxy_configuration_v1_init(&request);
    sdt_unified_proxy_configuration_v1_from_json(&request, value, error);
    // Set even when the read failed; read_ok holds the result of the read.
    current.set_called = true;
    current.read_ok = *error == nullptr;
    if (current.read_ok) {
        // A null member means the key was not given, so the earlier value stays. With
        // {"globalHttpProxy":"a"} only http becomes "a", while https stays absent and the list
        // keeps its two items.
        if (orv_string *member = sdt_unified_proxy_configuration_v1_globalHttpProxy(&request)) {
            FUZZ_CHECK(orv_string_value(member) != nullptr, "an accepted globalHttpProxy has no text");
            current.stored.http = orv_string_value(member);
        }
        if (orv_string *member = sdt_unified_proxy_configuration_v1_globalHttpsProxy(&request)) {
            FUZZ_CHECK(orv_string_value(member) != nullptr, "an accepted globalHttpsProxy has no text");
            current.stored.https = orv_string_value(member);
        }
        if (orv_array *list = sdt_unified_proxy_configuration_v1_globalNoProxyList(&request)) {
            // The given list replaces the earlier one, so an empty array leaves no items.
            current.stored.no_proxy = items_of(list);
            check_join_and_fill(list);
        }
    }
    sdt_unified_proxy_configuration_v1_deinit(&request);
}

// Answers a plain read and also the read that follows an accepted change. The recorded method
// tells the two apart.
json_t *fuzz_get_handler(orv_api *api, const orv_node_description *node, json_t *parent,
                         gboolean skip, orv_error **error, const char *path, const char *method,
                         gpointer user_data) noexcept
{
    current.get_method = method != nullptr ? method : "(none)";
    json_t *object = json_loads(FIXED_DATA, 0, nullptr);
    if (!orv_add_to_json_from_children(object, api, node, parent != nullptr, skip, error, path,
                                       method, user_data)) {
        // On success the caller receives this reference; on failure it has to be dropped here, or
        // the object would leak.
        json_decref(object);
        return nullptr;
    }
    return object;
}

orv_node_description *fuzz_root_new() noexcept
{
    // calloc leaves each field not assigned below zero or null.
    auto *node = static_cast<orv_node_description *>(calloc(1, sizeof(orv_node_description)));
    node->kind = ORV_NODE_KIND_OBJECT;
    node->name = "root";
    // The queue stores the pointers to the constant key names, not copies, so its elements must
    // not be freed.
    node->child_names = g_queue_new();
    for (const char *key : {KEY_HTTP, KEY_HTTPS, KEY_NO_PROXY})
        g_queue_push_tail(node->child_names, const_cast<char *>(key));
    node->get_handler = fuzz_get_handler;
    node->set_handler = fuzz_set_handler;
    return node;
}

// Created once in LLVMFuzzerInitialize and reused by each run, so state left behind by one request
// could affect the next.
orv_request_handler *handler = nullptr;

struct outcome {
    bool ok = false;
    bool refused = false;
    int code = -1;
    std::string message;
    std::string response;
    // A copy, because check_no_value_quoted runs further requests that reset the global log while
    // the first outcome is still in use.
    handler_log log;
};

// Sends one request through the framework with a fresh log. Exactly one of response and error must
// come back. Both are copied into the outcome before they are freed, so the result owns all it
// holds.
outcome run(const std::string &text)
{
    current = handler_log();
    outcome result;
    char *response = nullptr;
    orv_error *error = nullptr;
    result.ok = orv_request_handler_process_request(handler, text.c_str(), &response, &error);
    FUZZ_CHECK(result.ok == (error == nullptr), "success and a filled error slot disagree");
    FUZZ_CHECK(result.ok == (response != nullptr), "success and a response disagree");
    if (response != nullptr)
        result.response = response;
    result.code = orv_error_code(error);
    result.refused = orv_error_is_refused_request(error);
    if (error != nullptr)
        result.message = orv_error_message(error);
    g_free(response);
    orv_error_free(error);
    result.log = current;
    return result;
}

// ---------------------------------------------------------------------------
// What the request should get, read here with jansson alone.

enum class verdict { parse_error, envelope_refused, get, read_refused, read_ok };

struct expectation {
    // The default covers a text that did not parse, for which expect() returns at once.
    verdict kind = verdict::parse_error;
    record stored = BEFORE;
};

// An object without members passes, so a "set" with the data {} is an accepted change that alters
// nothing.
bool has_only(json_t *object, std::initializer_list<std::string_view> allowed)
{
    const char *key;
    size_t length;
    json_t *member;
    json_object_keylen_foreach(object, key, length, member)
    {
        (void)member;
        bool known = false;
        for (std::string_view name : allowed)
            known = known || std::string_view(key, length) == name;
        if (!known)
            return false;
    }
    return true;
}

// A missing member arrives as a null pointer and counts as no match, so callers need no check of
// their own.
bool is_text(json_t *value, std::string_view text)
{
    return json_is_string(value) &&
           std::string_view(json_string_value(value), json_string_length(value)) == text;
}

// The verdict is set to the refusal of the current stage before that stage's checks, so each early
// return already carries the right one. The stages run in order: envelope first, then data.
expectation expect(json_t *request)
{
    expectation e;
    if (request == nullptr)
        return e;
    e.kind = verdict::envelope_refused;
    if (!json_is_object(request) || !has_only(request, {"api", "version", "method", "data"}))
        return e;
    json_t *version = json_object_get(request, "version");
    json_t *method = json_object_get(request, "method");
    json_t *data = json_object_get(request, "data");
    // The version must be a JSON integer: 1 matches, but 1.0 is a real number and "1" a string,
    // and both are refused.
    if (!is_text(json_object_get(request, "api"), API_NAME) || !json_is_integer(version) ||
        json_integer_value(version) != API_VERSION)
        return e;
    if (is_text(method, "get")) {
        // Any "data" member spoils a read, even null, because jansson returns a non-null pointer
        // for a JSON null.
        if (data == nullptr)
            e.kind = verdict::get;
        return e;
    }
    // By the same rule "data":null gets past this line; it is then refused as data that is no
    // object, which is a different verdict.
    if (!is_text(method, "set") || data == nullptr)
        return e;

    e.kind = verdict::read_refused;
    if (!json_is_object(data) || !has_only(data, {KEY_HTTP, KEY_HTTPS, KEY_NO_PROXY}))
        return e;
    // Collected in a local copy, so a bad member found late leaves the expectation's record
    // untouched.
    record stored = BEFORE;
    // The loop takes its keys from the constants themselves, which is why comparing the pointers
    // is enough to choose the target.
    for (const char *key : {KEY_HTTP, KEY_HTTPS}) {
        json_t *member = json_object_get(data, key);
        if (member == nullptr)
            continue;
        if (!json_is_string(member))
            return e;
        (key == KEY_HTTP ? stored.http : stored.https) = json_string_value(member);
    }
    if (json_t *list = json_object_get(data, KEY_NO_PROXY)) {
        if (!json_is_array(list) || json_array_size(list) > NO_PROXY_MAX_ITEMS)
            return e;
        stored.no_proxy.clear();
        size_t index;
        json_t *item;
        json_array_foreach(list, index, item)
        {
            if (!json_is_string(item))
                return e;
            stored.no_proxy.emplace_back(json_string_value(item));
        }
    }
    e.kind = verdict::read_ok;
    e.stored = stored;
    return e;
}

// Gathers string values and member keys separately, at every depth, because a refusal may name a
// key but not a value.
void collect_strings(json_t *value, std::vector<std::string> &strings, std::vector<std::string> &keys)
{
    if (json_is_string(value)) {
        strings.emplace_back(json_string_value(value), json_string_length(value));
    } else if (json_is_array(value)) {
        size_t index;
        json_t *item;
        json_array_foreach(value, index, item)
            collect_strings(item, strings, keys);
    } else if (json_is_object(value)) {
        const char *key;
        size_t length;
        json_t *member;
        json_object_keylen_foreach(value, key, length, member)
        {
            keys.emplace_back(key, length);
            collect_strings(member, strings, keys);
        }
    }
}

// Every string value equal to `text` replaced by one as long that shares
// no byte with it; keys and everything else stay.
void replace_strings(json_t *value, const std::string &text, const std::string &filler)
{
    // Only members and items are replaced, never the value passed in, since a replacement needs a
    // container to be stored in.
    if (json_is_array(value)) {
        size_t index;
        json_t *item;
        json_array_foreach(value, index, item)
        {
            if (is_text(item, text))
                json_array_set_new(value, index, json_stringn(filler.data(), filler.size()));
            else
                replace_strings(item, text, filler);
        }
    } else if (json_is_object(value)) {
        const char *key;
        json_t *member;
        void *tmp;
        json_object_foreach_safe(value, tmp, key, member)
        {
            if (is_text(member, text))
                json_object_set_new(value, key, json_stringn(filler.data(), filler.size()));
            else
                replace_strings(member, text, filler);
        }
    }
}

// A refusal may name member keys and the API it serves, but never quote a
// string value. A value found in the message counts as quoted when the
// message loses it once the value is replaced by another of its length;
// otherwise it is only the message's own wording.
void check_no_value_quoted(json_t *request, const std::string &message)
{
    std::vector<std::string> strings;
    std::vector<std::string> keys;
    collect_strings(request, strings, keys);
    for (const std::string &value : strings) {
        if (value.size() < SECRET_MIN_LENGTH || value == API_NAME ||
            message.find(value) == std::string::npos)
            continue;
        bool is_key = false;
        for (const std::string &key : keys)
            is_key = is_key || key == value;
        if (is_key)
            continue;
        // Picks a byte the value does not contain. For "xylophone" both x and y occur, so the
        // filler is nine times z.
        char fill = 'x';
        while (value.find(fill) != std::string::npos)
            ++fill;
        // A deep copy keeps the original request intact for the remaining values.
        owned_json variant(json_deep_copy(request));
        replace_strings(variant.get(), value, std::string(value.size(), fill));
        // Member order is kept so that the variant differs from the request in the replaced value
        // alone. A request may be a bare array, or any other JSON value, hence the permission to
        // encode any type.
        g_autofree char *text =
            json_dumps(variant.get(), JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY);
        FUZZ_CHECK(text != nullptr, "the request with one value replaced does not dump");
        const outcome again = run(text);
        // The variant has to be refused too; if it succeeds, the check fails.
        FUZZ_CHECK(!again.ok && again.message.find(value) != std::string::npos,
                   "the refusal " + fuzz_shown(message) + " quotes the request's value " +
                       fuzz_shown(value));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_silence_glib_log();
    // Static, so the description outlives this function along with the API made from it.
    static const orv_api_description description = {fuzz_root_new, API_NAME, API_VERSION, nullptr,
                                                    nullptr};
    orv_api *api = orv_create_api(&description, 0);
    FUZZ_CHECK(api != nullptr, "the test API cannot be created");
    handler = orv_request_handler_new(orv_get_api_interface(api));
    orv_error *error = nullptr;
    FUZZ_CHECK(orv_request_handler_add_api(handler, orv_get_api_interface(api), &error),
               "the test API cannot be served");
    // Both live as long as the process.
    return 0;
}

// Runs the request first and checks what holds for any refusal. It then parses the same text on
// its own, derives the expected verdict and compares the outcome with it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The request is a C string: it ends at the first NUL.
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string text = input.c_str();

    const outcome got = run(text);
    if (!got.ok) {
        FUZZ_CHECK(got.refused,
                   "request " + fuzz_shown(text) + " failed with code " + std::to_string(got.code) +
                       ", not as a refusal: " + fuzz_shown(got.message));
        // Holds for data refused halfway too, such as a valid proxy followed by a list with a
        // number in it.
        FUZZ_CHECK(got.log.stored == BEFORE, "refused request " + fuzz_shown(text) +
                                                 " changed the record to " + shown(got.log.stored));
    }

    json_error_t parse_error;
    // A text above the size limit counts as malformed without being parsed. Duplicate keys are
    // parse errors as well, while a bare 5 parses and so ends as a refused envelope.
    const owned_json request(text.size() > ORV_REQUEST_MAX_SIZE
                               ? nullptr
                               : json_loadb(text.data(), text.size(),
                                            JSON_REJECT_DUPLICATES | JSON_DECODE_ANY, &parse_error));
    const expectation expected = expect(request.get());
    const std::string where = "request " + fuzz_shown(text) + " got " +
                              (got.ok ? "success" : "code " + std::to_string(got.code) + " " +
                                                        fuzz_shown(got.message));
    switch (expected.kind) {
    case verdict::parse_error:
        FUZZ_CHECK(!got.ok && got.code == ORV_ERROR_MALFORMED_REQUEST && !got.log.set_called,
                   where + ", expected a malformed request (not JSON)");
        break;
    case verdict::envelope_refused:
        // The exact code is left open here, except that it must not be the one for refused data.
        FUZZ_CHECK(!got.ok && got.code != ORV_ERROR_REFUSED_INPUT && !got.log.set_called,
                   where + ", expected the envelope to be refused");
        break;
    case verdict::get:
        FUZZ_CHECK(got.ok && !got.log.set_called && got.log.get_method == "get",
                   where + ", expected a read");
        break;
    case verdict::read_refused:
        FUZZ_CHECK(!got.ok && got.code == ORV_ERROR_REFUSED_INPUT && got.log.set_called &&
                       !got.log.read_ok,
                   where + ", expected the change request to be refused");
        break;
    case verdict::read_ok:
        // The method "set" shows that the reply to a change was produced by the get handler after
        // the change was read.
        FUZZ_CHECK(got.ok && got.log.read_ok && got.log.get_method == "set",
                   where + ", expected the change request to be read");
        FUZZ_CHECK(got.log.stored == expected.stored,
                   where + ": applied " + shown(got.log.stored) + ", expected " +
                       shown(expected.stored));
        break;
    }
    if (got.ok) {
        // A read and an accepted change get the same reply, since the get handler returns fixed
        // data.
        const std::string reply = std::string(R"({"api":")") + API_NAME + R"(","version":)" +
                                  std::to_string(API_VERSION) + R"(,"data":)" + FIXED_DATA + "}";
        FUZZ_CHECK(got.response == reply, where + " with the response " + fuzz_shown(got.response));
    } else if (request) {
        // Comes last because it sends more requests. A text that did not parse has no values to
        // look for and is skipped.
        check_no_value_quoted(request.get(), got.message);
    }
    return 0;
}
