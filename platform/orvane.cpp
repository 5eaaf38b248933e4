// JSON API framework on jansson.
//
// Messages are built only from the program's own texts (names, type names,
// counts, positions) and from escaped, shortened object keys; a value that
// came with a request never reaches one.
#include "orvane.h"

#include <algorithm>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "owned.h"

// The struct and its message are two separate GLib allocations, made together in
// set_error_valist() and released together by orv_error_free().
struct orv_error {
    int code;
    gchar *message;
};

namespace {

// These two words serve twice: read_envelope() compares the request's method with them, and
// serve() passes one on to the get handler, which can so tell a plain read from the read that
// follows a set.
constexpr const char *METHOD_GET = "get";
constexpr const char *METHOD_SET = "set";
// The four member names a request may carry. The reply repeats "api", "version" and "data" but has
// no "method".
constexpr const char *ENVELOPE_API = "api";
constexpr const char *ENVELOPE_VERSION = "version";
constexpr const char *ENVELOPE_METHOD = "method";
constexpr const char *ENVELOPE_DATA = "data";

using owned_orv_error = owned<orv_error, orv_error_free>;

// The node comes from the program's malloc().
void free_node(orv_node_description *node)
{
    // g_queue_free() releases the queue and its links but not the strings they point to, so the
    // child names are not owned by the node. The check is needed because g_queue_free() does not
    // accept NULL.
    if (node->child_names != nullptr)
        g_queue_free(node->child_names);
    free(node);
}
using owned_node = owned<orv_node_description, free_node>;

// A client's key as a message may show it: only a plain name (letters,
// digits, "_", "-" and ".", at most ORV_MESSAGE_KEY_MAX bytes) is shown.
// Anything else may be a value typed where a key belongs — a proxy URL with
// its password — so only its length is told.
std::string printable_key(std::string_view key)
{
    // Example: "proxy.port" is shown in quotes, while "my key" fails on the space and becomes
    // "(not shown: a key of 6 bytes that is not a plain name)". An empty key is not shown either
    // and is told as 0 bytes.
    const bool plain = !key.empty() && key.size() <= ORV_MESSAGE_KEY_MAX &&
                       std::all_of(key.begin(), key.end(), [](char c) {
                           // g_ascii_isalnum() ignores the locale and is false for bytes above
                           // 127, so a non-ASCII letter makes the key count as not plain.
                           return g_ascii_isalnum(c) || c == '_' || c == '-' || c == '.';
                       });
    if (plain)
        return "\"" + std::string(key) + "\"";
    return "(not shown: a key of " + std::to_string(key.size()) + " bytes that is not a plain name)";
}

const char *name_or(const char *name, const char *fallback)
{
    return name != nullptr ? name : fallback;
}

// "<name>: " or nothing, for messages about a value that may have no name.
std::string message_prefix(const char *name)
{
    // Example: "port" gives "port: ", which callers put before their text through a leading %s.
    return name != nullptr ? std::string(name) + ": " : std::string();
}

// The attribute needs this separate declaration because GCC does not accept it on a function
// definition. The 0 says that the arguments come as a va_list, so the compiler checks the format
// string alone.
void set_error_valist(orv_error **error, int code, const char *format, va_list args)
    G_GNUC_PRINTF(3, 0);
void set_error_valist(orv_error **error, int code, const char *format, va_list args)
{
    // The first error wins and later ones are dropped unformatted. Because *error is read here,
    // the caller must set its pointer to NULL beforehand; a NULL slot means that the caller does
    // not want the details.
    if (error == nullptr || *error != nullptr)
        return;
    *error = g_new(orv_error, 1);
    (*error)->code = code;
    (*error)->message = g_strdup_vprintf(format, args);
}

// orv_api_error_new() that answers FALSE, for the many early returns.
gboolean refuse(orv_error **error, int code, const char *format, ...) G_GNUC_PRINTF(3, 4);
gboolean refuse(orv_error **error, int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    set_error_valist(error, code, format, args);
    va_end(args);
    return FALSE;
}

// Moves a local error into the caller's slot, where the first one wins.
gboolean fail_with(owned_orv_error local, orv_error **error)
{
    // release() gives up ownership just when the slot takes the error. If the slot is absent or
    // already filled, local still owns the error and frees it on return.
    if (error != nullptr && *error == nullptr)
        *error = local.release();
    return FALSE;
}

} // namespace

// ---------------------------------------------------------------------------
// Errors

void orv_api_error_new(orv_error **error, int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    set_error_valist(error, code, format, args);
    va_end(args);
}

// The text belongs to the error and is valid until orv_error_free().
const char *orv_error_message(const orv_error *error)
{
    return error != nullptr ? error->message : nullptr;
}

// -1 stands for "no error" when the pointer is NULL.
int orv_error_code(const orv_error *error)
{
    return error != nullptr ? error->code : -1;
}

// Tells errors caused by the content of a request from failures on the program's side.
// ORV_ERROR_INTERNAL and ORV_ERROR_NOT_SET fall to the default, so a new code counts as the
// program's failure until it is listed here.
gboolean orv_error_is_refused_request(const orv_error *error)
{
    if (error == nullptr)
        return FALSE;
    switch (error->code) {
    case ORV_ERROR_MALFORMED_REQUEST:
    case ORV_ERROR_UNKNOWN_API:
    case ORV_ERROR_UNKNOWN_VERSION:
    case ORV_ERROR_UNKNOWN_METHOD:
    case ORV_ERROR_REFUSED_INPUT:
        return TRUE;
    default:
        return FALSE;
    }
}

void orv_error_free(orv_error *error)
{
    if (error == nullptr)
        return;
    // The message goes first, as its pointer is read from the struct that the next line frees.
    g_free(error->message);
    g_free(error);
}

// ---------------------------------------------------------------------------
// Strings

void orv_string_init(orv_string *string, int nullable, const char *name)
{
    if (string == nullptr)
        return;
    // The old field values are overwritten without being freed, so the struct must be fresh or
    // already deinitialised.
    string->is_set = FALSE;
    string->value = nullptr;
    string->name = g_strdup(name);
    // A nullable string is not supported. The macro just logs a warning, and the string is
    // initialised and usable all the same.
    g_warn_if_fail(nullable == 0);
}

void orv_string_deinit(orv_string *string)
{
    if (string == nullptr)
        return;
    // g_clear_pointer() also sets the field to NULL, so a second deinit finds nothing to free. The
    // struct itself stays with its owner; orv_string_delete() is the call that frees both.
    g_clear_pointer(&string->value, g_free);
    g_clear_pointer(&string->name, g_free);
    string->is_set = FALSE;
}

gboolean orv_string_set(orv_string *string, const char *text, orv_error **error)
{
    if (string == nullptr || text == nullptr) {
        // A missing text is the program's mistake and not the client's, hence the internal code.
        // The string keeps its old value.
        orv_api_error_new(error, ORV_ERROR_INTERNAL, "%sNo text given",
                          message_prefix(string != nullptr ? string->name : nullptr).c_str());
        return FALSE;
    }
    // The copy is made before the old value is freed, so text may point into the string's own
    // current value.
    gchar *copy = g_strdup(text);
    g_free(string->value);
    string->value = copy;
    string->is_set = TRUE;
    return TRUE;
}

// The pointer is borrowed: the next set, a successful deserialize or a deinit frees the text
// behind it.
const char *orv_string_value(const orv_string *string)
{
    return string != nullptr ? string->value : nullptr;
}

// An empty text counts as set. Wherever is_set becomes TRUE, value has just received a copy, so a
// set string has a value that is not NULL.
gboolean orv_string_is_set(const orv_string *string)
{
    return string != nullptr && string->is_set;
}

orv_string *orv_string_new(void)
{
    orv_string *string = g_new0(orv_string, 1);
    // No name is given, so messages about this string have no prefix of their own. In a list,
    // orv_array_deserialize() puts the list's name and the position in front instead.
    orv_string_init(string, 0, nullptr);
    return string;
}

void orv_string_delete(orv_string *string)
{
    // NULL is accepted: the deinit returns at once and g_free() ignores it.
    orv_string_deinit(string);
    g_free(string);
}

json_t *orv_string_serialize(const orv_string *string)
{
    // An unset string gives no value at all, not a JSON null. orv_array_serialize() takes that as
    // a failure of the whole list.
    if (string == nullptr || !string->is_set)
        return nullptr;
    const size_t length = strlen(string->value);
    if (g_utf8_validate_len(string->value, length, nullptr))
        return json_stringn(string->value, length);
    // Stored text need not be UTF-8; JSON must be.
    g_autofree gchar *valid = g_utf8_make_valid(string->value, length);
    // g_utf8_make_valid() puts U+FFFD in place of each invalid byte, so the length must be
    // measured again: "a" followed by one bad byte is 2 bytes long before and 4 after. The stored
    // text itself is not changed.
    return json_stringn(valid, strlen(valid));
}

gboolean orv_string_deserialize(orv_string *string, json_t *value, orv_error **error)
{
    if (string == nullptr) {
        orv_api_error_new(error, ORV_ERROR_INTERNAL, "No string to read into");
        return FALSE;
    }
    const std::string prefix = message_prefix(string->name);
    // json_is_string() is false for NULL too, and orv_json_type() then says "none", so a missing
    // value is refused with a readable message.
    if (!json_is_string(value)) {
        orv_api_error_new(error, ORV_ERROR_REFUSED_INPUT, "%sExpected JSON string but got %s",
                          prefix.c_str(), orv_json_type(value));
        return FALSE;
    }
    const char *text = json_string_value(value);
    const size_t length = json_string_length(value);
    // A NUL would silently cut the text short; the parser refuses it, but
    // a value built in code can hold one.
    if (memchr(text, '\0', length) != nullptr) {
        orv_api_error_new(error, ORV_ERROR_REFUSED_INPUT, "%sString contains a NUL character",
                          prefix.c_str());
        return FALSE;
    }
    // Like the NUL check, this matters for values built in code, since jansson's parser already
    // rejects invalid UTF-8.
    if (!g_utf8_validate_len(text, length, nullptr)) {
        orv_api_error_new(error, ORV_ERROR_REFUSED_INPUT, "%sString is not valid UTF-8",
                          prefix.c_str());
        return FALSE;
    }
    // The old value is replaced after the last check, so a refused input leaves the string as it
    // was.
    gchar *copy = g_strndup(text, length);
    g_free(string->value);
    string->value = copy;
    string->is_set = TRUE;
    return TRUE;
}

// ---------------------------------------------------------------------------
// Lists of strings

namespace {

void free_items(GPtrArray *items, orv_item_free_func free_item)
{
    for (guint i = 0; i < items->len; ++i) {
        auto *item = static_cast<orv_string *>(g_ptr_array_index(items, i));
        // Without a free function the items are just dropped from the array, and releasing them is
        // left to whoever owns them.
        if (free_item != nullptr)
            free_item(item);
    }
    // The array was created without an element free function, so shrinking it frees nothing. The
    // loop above has to run first, while the pointers can still be reached.
    g_ptr_array_set_size(items, 0);
}

} // namespace

void orv_array_init(orv_array *list, int nullable, int min_items, int unique_items,
                    size_t max_items, const char *name, orv_item_free_func free_item)
{
    if (list == nullptr)
        return;
    // A plain pointer array: items are released through free_items() and the list's own callback.
    // An array replaced or unreferenced without that call would leak them.
    list->items = g_ptr_array_new();
    list->next_item = 0;
    list->max_items = max_items;
    // The fallback keeps the name from being NULL, so the messages below can print it directly
    // with %s.
    list->name = g_strdup(name_or(name, "list"));
    list->free_item = free_item;
    list->is_null = FALSE;
    // These three constraints are not enforced by the list. Asking for one logs a warning, and the
    // list is set up without it.
    g_warn_if_fail(nullable == 0 && min_items == 0 && unique_items == 0);
}

void orv_array_deinit(orv_array *list)
{
    if (list == nullptr)
        return;
    // A NULL items pointer marks a list that is not initialised. The clear below restores that
    // state, so a second deinit does nothing and the other functions refuse the list.
    if (list->items != nullptr) {
        free_items(list->items, list->free_item);
        g_clear_pointer(&list->items, g_ptr_array_unref);
    }
    g_clear_pointer(&list->name, g_free);
    list->next_item = 0;
    list->is_null = FALSE;
}

json_t *orv_array_serialize(const orv_array *list, orv_item_serialize_func serialize_item)
{
    if (list == nullptr || list->items == nullptr || serialize_item == nullptr)
        return nullptr;
    // A null list and an empty one are different: the first is written as null, the second as [].
    if (list->is_null)
        return json_null();
    owned_json array(json_array());
    for (guint i = 0; i < list->items->len; ++i) {
        json_t *item = serialize_item(static_cast<const orv_string *>(g_ptr_array_index(list->items, i)));
        // json_array_append_new() takes over the item even when it fails, so there is nothing to
        // release here. One failing item discards the whole array, and no partial list is
        // returned.
        if (item == nullptr || json_array_append_new(array.get(), item) != 0)
            return nullptr;
    }
    return array.release();
}

gboolean orv_array_deserialize(orv_array *list, json_t *value, orv_item_new_func new_item,
                               orv_item_deserialize_func deserialize_item, orv_error **error)
{
    if (list == nullptr || list->items == nullptr || new_item == nullptr ||
        deserialize_item == nullptr) {
        orv_api_error_new(error, ORV_ERROR_INTERNAL, "No list or item callbacks to read with");
        return FALSE;
    }
    if (!json_is_array(value)) {
        orv_api_error_new(error, ORV_ERROR_REFUSED_INPUT, "%s: Expected JSON array but got %s",
                          list->name, orv_json_type(value));
        return FALSE;
    }
    const size_t count = json_array_size(value);
    // The limit is checked before the first item is created, so an oversized array costs no
    // allocation per item. Exactly max_items is still allowed.
    if (count > list->max_items) {
        orv_api_error_new(error, ORV_ERROR_REFUSED_INPUT, "%s: Has %zu items, at most %zu are allowed",
                          list->name, count, list->max_items);
        return FALSE;
    }

    // Read into a list aside, so that a failure leaves this one as it was.
    owned_in_place<orv_array, orv_array_deinit> incoming;
    // The list aside gets the same free function, so items read before a failure are released in
    // the same way as those of the real list.
    orv_array_init(incoming.get(), 0, 0, 0, list->max_items, list->name, list->free_item);
    for (size_t i = 0; i < count; ++i) {
        orv_string *item = new_item();
        if (item == nullptr) {
            orv_api_error_new(error, ORV_ERROR_INTERNAL, "%s[%zu]: Item could not be created",
                              list->name, i);
            return FALSE;
        }
        // The item joins the list aside before it is read. From here on that list owns it, and the
        // early return below needs no cleanup of its own.
        g_ptr_array_add(incoming.value.items, item);
        // The item gets its own error slot because the caller's may be NULL or already filled, and
        // because the text still has to be wrapped with the position.
        orv_error *item_error = nullptr;
        const gboolean ok = deserialize_item(item, json_array_get(value, i), &item_error);
        const owned_orv_error item_error_owner(item_error);
        // An item fails when its callback returns FALSE or leaves an error, even if the two
        // disagree.
        if (!ok || item_error != nullptr) {
            // The item's code is kept, so a client's bad value still counts as refused input.
            // Example: a number as the third item of list "hosts" gives "hosts[2]: Expected JSON
            // string but got integer".
            orv_api_error_new(error, item_error != nullptr ? item_error->code : ORV_ERROR_INTERNAL,
                              "%s[%zu]: %s", list->name, i,
                              item_error != nullptr ? item_error->message : "Item was refused");
            return FALSE;
        }
    }

    // The list aside takes the old items with it.
    std::swap(list->items, incoming.value.items);
    // Reading an array, even an empty one, ends the null state, and the iterator starts over
    // because its position referred to the old items.
    list->is_null = FALSE;
    list->next_item = 0;
    return TRUE;
}

orv_string *orv_array_add_item(orv_array *list, orv_item_new_func new_item, orv_error **error)
{
    if (list == nullptr || list->items == nullptr || new_item == nullptr) {
        orv_api_error_new(error, ORV_ERROR_INTERNAL, "No list or item constructor to add with");
        return nullptr;
    }
    // With max_items 4 the fourth item still fits, as 3 >= 4 is false, and the fifth is refused.
    // The code is internal here, unlike in orv_array_deserialize(), because the program adds the
    // item and not a request.
    if (list->items->len >= list->max_items) {
        orv_api_error_new(error, ORV_ERROR_INTERNAL, "%s: Cannot hold more than %zu items",
                          list->name, list->max_items);
        return nullptr;
    }
    orv_string *item = new_item();
    if (item == nullptr) {
        orv_api_error_new(error, ORV_ERROR_INTERNAL, "%s: Item could not be created", list->name);
        return nullptr;
    }
    g_ptr_array_add(list->items, item);
    // Adding to a null list makes it an ordinary one. orv_array_set_null() emptied it, so this
    // item is then the first.
    list->is_null = FALSE;
    // The list owns the item. The caller fills it in but must not free it.
    return item;
}

gboolean orv_array_set_null(orv_array *list, orv_error **error)
{
    if (list == nullptr || list->items == nullptr) {
        orv_api_error_new(error, ORV_ERROR_INTERNAL, "No list to make null");
        return FALSE;
    }
    // The items go but the array stays allocated, so items can be added again later.
    free_items(list->items, list->free_item);
    list->is_null = TRUE;
    list->next_item = 0;
    return TRUE;
}

gboolean orv_array_is_set(const orv_array *list, orv_item_is_set_func item_is_set)
{
    if (list == nullptr || list->items == nullptr)
        return FALSE;
    // A null list counts as set, since null is a value given on purpose. An empty list is set as
    // well, because the loop below finds no unset item.
    if (list->is_null || item_is_set == nullptr)
        return TRUE;
    for (guint i = 0; i < list->items->len; ++i) {
        if (!item_is_set(static_cast<const orv_string *>(g_ptr_array_index(list->items, i))))
            return FALSE;
    }
    return TRUE;
}

gboolean orv_array_final_validate(const orv_array *list, int for_input, orv_error **error)
{
    // The same finding is blamed on the client when the list came from a request and on the
    // program when it is about to be sent. A missing list is internal in both cases.
    const int code = for_input ? ORV_ERROR_REFUSED_INPUT : ORV_ERROR_INTERNAL;
    if (list == nullptr || list->items == nullptr) {
        orv_api_error_new(error, ORV_ERROR_INTERNAL, "No list to validate");
        return FALSE;
    }
    if (list->is_null) {
        orv_api_error_new(error, code, "%s: Is null but may not be", list->name);
        return FALSE;
    }
    return TRUE;
}

orv_string *orv_array_iterator_next(orv_array *list)
{
    // At the end the position stays put, so further calls keep returning NULL until a reset. The
    // length is read on each call, so items added during a walk are still reached.
    if (list == nullptr || list->items == nullptr || list->next_item >= list->items->len)
        return nullptr;
    // The position lives in the list itself, so two walks over the same list at once would skip
    // each other's items. The returned item still belongs to the list.
    return static_cast<orv_string *>(g_ptr_array_index(list->items, list->next_item++));
}

void orv_array_iterator_reset(orv_array *list)
{
    if (list != nullptr)
        list->next_item = 0;
}

// A null list has length 0, like an empty one; orv_array_is_null() tells them apart.
size_t orv_array_length(const orv_array *list)
{
    return list != nullptr && list->items != nullptr ? list->items->len : 0;
}

gboolean orv_array_is_null(const orv_array *list)
{
    return list != nullptr && list->is_null;
}

// ---------------------------------------------------------------------------
// JSON helpers

const char *orv_json_type(const json_t *value)
{
    if (value == nullptr)
        return "none";
    // With no default branch, the compiler can warn if a JSON type has no case.
    switch (json_typeof(value)) {
    case JSON_OBJECT:
        return "object";
    case JSON_ARRAY:
        return "array";
    case JSON_STRING:
        return "string";
    case JSON_INTEGER:
        return "integer";
    case JSON_REAL:
        return "real";
    case JSON_TRUE:
    case JSON_FALSE:
        return "boolean";
    case JSON_NULL:
        return "null";
    }
    return "none";
}

namespace {

bool is_allowed(std::string_view key, const char *const allowed[])
{
    // No list at all allows nothing, so each member then counts as unexpected.
    if (allowed == nullptr)
        return false;
    // The list may end with NULL or with an empty string. As an empty entry ends the search, an
    // empty key is not accepted.
    for (const char *const *entry = allowed; *entry != nullptr && **entry != '\0'; ++entry) {
        // The comparison covers the key's full length, so a key with a NUL inside does not match
        // the name before the NUL.
        if (key == *entry)
            return true;
    }
    return false;
}

// The unexpected-member check with the code the caller needs: refused
// input for a node's object, a malformed request for the envelope.
gboolean find_unexpected_key(const char *context, json_t *object, const char *const allowed[],
                             int code, orv_error **error)
{
    // FALSE means "nothing unexpected found", which is also the answer for a value that is not an
    // object. Callers have to check the type themselves, as read_envelope() does first.
    if (!json_is_object(object))
        return FALSE;
    const char *key;
    size_t key_length;
    json_t *member;
    json_object_keylen_foreach(object, key, key_length, member)
    {
        (void)member;
        const std::string_view name(key, key_length);
        if (!is_allowed(name, allowed)) {
            // The search stops at the first unexpected member, so one message names one key even
            // if there are several.
            orv_api_error_new(error, code, "%s: Unexpected member %s", name_or(context, "Object"),
                              printable_key(name).c_str());
            return TRUE;
        }
    }
    return FALSE;
}

} // namespace

gboolean orv_json_object_contains_unexpected_field(const char *context, json_t *object,
                                                   const char *const allowed[], orv_error **error)
{
    return find_unexpected_key(context, object, allowed, ORV_ERROR_REFUSED_INPUT, error);
}

// ---------------------------------------------------------------------------
// APIs, interfaces and request handlers

// Shared by the API and every request handler that serves it, so that
// either may go first. The API withdraws it when deleted.
struct orv_api_interface {
    // Starts at 1 for the API itself, and each handler that adds the interface holds one more.
    gint refcount;
    orv_api *api;           // NULL once the API is deleted
    // Name and version outlive the API, so a handler can still say which API has been deleted.
    std::string name;
    int version;
    owned_node root;           // released with the API
};

struct orv_api {
    orv_api_interface *interface;
    orv_api_hook destroying;
};

struct orv_request_handler {
    std::string api_name;
    orv_api_interface *interface = nullptr;   // a reference of its own, once added
};

namespace {

orv_api_interface *interface_ref(orv_api_interface *interface)
{
    // The caller must already hold a valid interface. The pointer is returned so that taking a
    // reference and storing it fit in one statement.
    g_atomic_int_inc(&interface->refcount);
    return interface;
}

void interface_unref(orv_api_interface *interface)
{
    // Whoever drops the last reference deletes the interface, be it the API or a handler that
    // outlived it.
    if (g_atomic_int_dec_and_test(&interface->refcount))
        delete interface;
}

bool node_is_usable(const orv_node_description *node)
{
    // A set handler is not required: an API without one is read-only, and serve() refuses "set"
    // for it.
    if (node->kind != ORV_NODE_KIND_OBJECT || node->name == nullptr ||
        node->get_handler == nullptr || node->child_names == nullptr)
        return false;
    // orv_add_to_json_from_children() compares the names as C strings without checking them, so a
    // NULL name must be kept out here.
    for (const GList *link = node->child_names->head; link != nullptr; link = link->next) {
        if (link->data == nullptr)
            return false;
    }
    return true;
}

} // namespace

orv_api *orv_create_api(const orv_api_description *description, int flags)
{
    // The description is checked before its constructor is called, so a bad one leaves nothing to
    // clean up. No flags are defined, hence 0 is required.
    if (description == nullptr || flags != 0 || description->root_node_new == nullptr ||
        description->name == nullptr || description->name[0] == '\0' ||
        !g_utf8_validate(description->name, -1, nullptr) || description->version < 0) {
        errno = EINVAL;
        return nullptr;
    }
    // The node is owned from here on, so a root that fails the check is freed on return.
    owned_node root(description->root_node_new());
    if (!root || !node_is_usable(root.get())) {
        errno = EINVAL;
        return nullptr;
    }

    auto *api = new orv_api{};
    // The 1 is the API's own reference, which orv_delete_api() drops.
    api->interface = new orv_api_interface{1, api, description->name, description->version,
                                           std::move(root)};
    api->destroying = description->destroying;
    // The hook runs last, when the interface and the root are in place, so it may already ask for
    // the interface.
    if (description->created != nullptr)
        description->created(api);
    return api;
}

void orv_delete_api(orv_api *api)
{
    if (api == nullptr)
        return;
    // The hook runs first, while the API and its root node are still complete.
    if (api->destroying != nullptr)
        api->destroying(api);
    // Handlers may keep the interface alive after this call. With api set to NULL, serve() refuses
    // their requests instead of using freed memory.
    api->interface->api = nullptr;
    api->interface->root.reset();
    // The reference is dropped before the API is deleted, as the interface is reached through it.
    interface_unref(api->interface);
    delete api;
}

orv_api_interface *orv_get_api_interface(orv_api *api)
{
    if (api == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Borrowed: no reference is added. orv_request_handler_add_api() takes one for the handler.
    return api->interface;
}

orv_request_handler *orv_request_handler_new(orv_api_interface *interface)
{
    if (interface == nullptr || interface->api == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Just the name is copied; the interface is not attached yet. Until
    // orv_request_handler_add_api() succeeds, a request that names this API is refused as an
    // unknown version, "served: none".
    return new orv_request_handler{interface->name};
}

gboolean orv_request_handler_add_api(orv_request_handler *handler, orv_api_interface *interface,
                                     orv_error **error)
{
    if (handler == nullptr || interface == nullptr) {
        orv_api_error_new(error, ORV_ERROR_INTERNAL, "No request handler or interface to add");
        return FALSE;
    }
    if (interface->api == nullptr) {
        orv_api_error_new(error, ORV_ERROR_INTERNAL, "API %s version %d has been deleted",
                          interface->name.c_str(), interface->version);
        return FALSE;
    }
    if (interface->name != handler->api_name) {
        orv_api_error_new(error, ORV_ERROR_INTERNAL,
                          "Request handler serves API %s and cannot take API %s",
                          handler->api_name.c_str(), interface->name.c_str());
        return FALSE;
    }
    // A handler serves one version of one API. Replacing the interface here without dropping its
    // reference would leak it, so a second add is refused.
    if (handler->interface != nullptr) {
        orv_api_error_new(error, ORV_ERROR_INTERNAL,
                          "Request handler already serves API %s version %d",
                          handler->api_name.c_str(), handler->interface->version);
        return FALSE;
    }
    handler->interface = interface_ref(interface);
    return TRUE;
}

void orv_request_handler_free(orv_request_handler *handler)
{
    if (handler == nullptr)
        return;
    // If the API was deleted earlier, this may be the last reference, and the interface goes with
    // the handler.
    if (handler->interface != nullptr)
        interface_unref(handler->interface);
    delete handler;
}

namespace {

// jansson's own texts quote the input around the fault ("invalid token
// near 's3cr3t'"), so only its error code is used.
const char *parse_fault(const json_error_t &parse_error)
{
    // jansson keeps the code inside the error struct, so this must be the struct that the failed
    // json_loadb() call filled in.
    switch (json_error_code(&parse_error)) {
    case json_error_out_of_memory:
        return "out of memory";
    case json_error_stack_overflow:
        return "nesting too deep";
    case json_error_invalid_utf8:
        return "invalid UTF-8";
    case json_error_premature_end_of_input:
        return "unexpected end of input";
    case json_error_end_of_input_expected:
        return "unexpected text after the JSON value";
    case json_error_null_character:
        return "NUL character";
    case json_error_null_byte_in_key:
        return "NUL character in an object key";
    case json_error_duplicate_key:
        return "duplicate object key";
    case json_error_numeric_overflow:
        return "number out of range";
    default:
        return "invalid syntax";
    }
}

// A member of the envelope that must be there with the given JSON type.
json_t *envelope_member(json_t *request, const char *key, json_type type, const char *type_name,
                        orv_error **error)
{
    // The member is borrowed from the request, so it must not be released and is valid as long as
    // the request is.
    json_t *member = json_object_get(request, key);
    if (member == nullptr) {
        refuse(error, ORV_ERROR_MALFORMED_REQUEST, "Request: Missing member \"%s\"", key);
        return nullptr;
    }
    // The type must match exactly, without conversion: for "version", both "2" and 2.0 are
    // refused, as a string and as a real.
    if (json_typeof(member) != type) {
        refuse(error, ORV_ERROR_MALFORMED_REQUEST, "Request: Member \"%s\" must be a JSON %s but got %s",
               key, type_name, orv_json_type(member));
        return nullptr;
    }
    return member;
}

// jansson calls this repeatedly with pieces of the output, which need not end in NUL, so the size
// counts. It is noexcept because an exception must not pass through C code; 0 tells jansson to go
// on.
int dump_to_gstring(const char *buffer, size_t size, void *data) noexcept
{
    g_string_append_len(static_cast<GString *>(data), buffer, static_cast<gssize>(size));
    return 0;
}

// The checked envelope: which interface serves it, the method and "data".
struct Envelope {
    orv_api_interface *interface = nullptr;
    bool is_set = false;
    // Borrowed from the parsed request, which must stay alive while the envelope is in use.
    json_t *data = nullptr;
};

gboolean read_envelope(const orv_request_handler *handler, json_t *request, Envelope &envelope,
                       orv_error **error)
{
    if (!json_is_object(request))
        return refuse(error, ORV_ERROR_MALFORMED_REQUEST, "Request must be a JSON object but got %s",
                      orv_json_type(request));
    static const char *const allowed[] = {ENVELOPE_API, ENVELOPE_VERSION, ENVELOPE_METHOD,
                                          ENVELOPE_DATA, nullptr};
    // Unknown members are refused before the known ones are read, so a misspelt name is reported
    // as unexpected and not as a missing member.
    if (find_unexpected_key("Request", request, allowed, ORV_ERROR_MALFORMED_REQUEST, error))
        return FALSE;

    json_t *api = envelope_member(request, ENVELOPE_API, JSON_STRING, "string", error);
    if (api == nullptr)
        return FALSE;
    // The API is checked before the version, because a version number has a meaning just within
    // its API.
    if (handler->api_name != std::string_view(json_string_value(api), json_string_length(api)))
        return refuse(error, ORV_ERROR_UNKNOWN_API, "Request: Unknown API (this handler serves %s)",
                      handler->api_name.c_str());

    json_t *version = envelope_member(request, ENVELOPE_VERSION, JSON_INTEGER, "integer", error);
    if (version == nullptr)
        return FALSE;
    const orv_api_interface *served = handler->interface;
    // The comparison is done in jansson's wider integer type, so a huge number cannot wrap round
    // to the served version. Example: a handler with version 2 answers a request for 3 with
    // "served: 2".
    if (served == nullptr || json_integer_value(version) != served->version)
        return refuse(error, ORV_ERROR_UNKNOWN_VERSION,
                      "Request: Unknown version of API %s (served: %s)", handler->api_name.c_str(),
                      served != nullptr ? std::to_string(served->version).c_str() : "none");
    envelope.interface = handler->interface;

    json_t *method = envelope_member(request, ENVELOPE_METHOD, JSON_STRING, "string", error);
    if (method == nullptr)
        return FALSE;
    const std::string_view method_name(json_string_value(method), json_string_length(method));
    if (method_name != METHOD_GET && method_name != METHOD_SET)
        return refuse(error, ORV_ERROR_UNKNOWN_METHOD,
                      "Request: Unknown method (expected \"get\" or \"set\")");
    envelope.is_set = method_name == METHOD_SET;

    envelope.data = json_object_get(request, ENVELOPE_DATA);
    // Presence is what counts: "data": null is a member, so it satisfies "set" here and is refused
    // for "get". Its type is not checked, so the set handler has to cope with any JSON value.
    if (envelope.is_set && envelope.data == nullptr)
        return refuse(error, ORV_ERROR_MALFORMED_REQUEST, "Request: Method \"set\" needs member \"data\"");
    if (!envelope.is_set && envelope.data != nullptr)
        return refuse(error, ORV_ERROR_MALFORMED_REQUEST,
                      "Request: Method \"get\" takes no member \"data\"");
    return TRUE;
}

// Runs the root node's handlers and gives the response's "data".
owned_json serve(const Envelope &envelope, orv_error **error)
{
    orv_api_interface *interface = envelope.interface;
    const orv_node_description *root = interface->root.get();
    // A handler can outlive its API, so this is checked on each request before the root node is
    // used.
    if (interface->api == nullptr || root == nullptr) {
        refuse(error, ORV_ERROR_INTERNAL, "API %s version %d has been deleted", interface->name.c_str(),
               interface->version);
        return nullptr;
    }
    if (envelope.is_set) {
        if (root->set_handler == nullptr) {
            refuse(error, ORV_ERROR_UNKNOWN_METHOD, "Request: API %s does not accept \"set\"",
                   interface->name.c_str());
            return nullptr;
        }
        // Success is judged by the error slot alone, so a set handler that fails must leave an
        // error there.
        orv_error *set_error = nullptr;
        root->set_handler(interface->api, envelope.data, root, &set_error, nullptr, root->name,
                          root->user_data);
        if (set_error != nullptr) {
            fail_with(owned_orv_error(set_error), error);
            return nullptr;
        }
    }

    // The get handler runs for both methods, so a "set" is answered with the data as it reads
    // afterwards. If this step fails, the request fails although the set handler has already run.
    orv_error *get_error = nullptr;
    owned_json data(root->get_handler(interface->api, root, nullptr, FALSE, &get_error, root->name,
                                   envelope.is_set ? METHOD_SET : METHOD_GET, root->user_data));
    if (get_error != nullptr) {
        fail_with(owned_orv_error(get_error), error);
        return nullptr;
    }
    // A get handler that returns NULL without an error ends up here too, reported as "none".
    if (!json_is_object(data.get())) {
        refuse(error, ORV_ERROR_INTERNAL, "%s: Get handler gave %s instead of a JSON object", root->name,
               orv_json_type(data.get()));
        return nullptr;
    }
    return data;
}

} // namespace

// TRUE needs a clear "get"; anything missing, oversized, unparsable or of another form gives
// FALSE. API name and version are not looked at, so TRUE does not mean that the request will be
// served.
gboolean orv_request_is_read_only(const char *request)
{
    if (request == nullptr)
        return FALSE;
    // The scan stops one byte past the limit, which is enough to tell an oversized text without
    // walking all of it.
    const size_t length = strnlen(request, ORV_REQUEST_MAX_SIZE + 1);
    if (length > ORV_REQUEST_MAX_SIZE)
        return FALSE;
    // The same parse as processing: what this reads as "get" is what the
    // handler will serve as one.
    owned_json parsed(json_loadb(request, length, JSON_REJECT_DUPLICATES | JSON_DECODE_ANY, nullptr));
    // A failed parse gives NULL, which is not an object either. A "get" with "data" is not treated
    // as read-only, since processing refuses it.
    if (!json_is_object(parsed.get()) || json_object_get(parsed.get(), ENVELOPE_DATA) != nullptr)
        return FALSE;
    json_t *method = json_object_get(parsed.get(), ENVELOPE_METHOD);
    return json_is_string(method) &&
           std::string_view(json_string_value(method), json_string_length(method)) == METHOD_GET;
}

gboolean orv_request_handler_process_request(orv_request_handler *handler, const char *request,
                                             char **response, orv_error **error)
{
    // The slot must be empty on entry, so no earlier response can be overwritten and leaked. It is
    // filled on success and stays NULL on failure.
    if (handler == nullptr || response == nullptr || *response != nullptr)
        return refuse(error, ORV_ERROR_INTERNAL, "No request handler or empty response slot");
    if (request == nullptr)
        return refuse(error, ORV_ERROR_MALFORMED_REQUEST, "Request is missing");
    const size_t length = strnlen(request, ORV_REQUEST_MAX_SIZE + 1);
    if (length > ORV_REQUEST_MAX_SIZE)
        return refuse(error, ORV_ERROR_MALFORMED_REQUEST, "Request is larger than %d bytes",
                      ORV_REQUEST_MAX_SIZE);

    json_error_t parse_error;
    // Duplicate keys are refused because the last one would otherwise win silently, as in
    // {"method":"get","method":"set"}. Decoding any value lets a bare 5 parse, so read_envelope()
    // can say that it got an integer instead of reporting a syntax error.
    owned_json parsed(json_loadb(request, length, JSON_REJECT_DUPLICATES | JSON_DECODE_ANY, &parse_error));
    if (!parsed)
        return refuse(error, ORV_ERROR_MALFORMED_REQUEST,
                      "Request is not valid JSON: %s at line %d, column %d (byte %d)",
                      parse_fault(parse_error), parse_error.line, parse_error.column,
                      parse_error.position);

    Envelope envelope;
    // envelope.data points into parsed, which therefore has to live until serve() is done.
    if (!read_envelope(handler, parsed.get(), envelope, error))
        return FALSE;
    owned_json data = serve(envelope, error);
    if (!data)
        return FALSE;

    owned_json reply(json_object());
    // The reply names the interface that served the request. It is not NULL here, because
    // read_envelope() fails when the handler has none.
    json_object_set_new(reply.get(), ENVELOPE_API, json_string(envelope.interface->name.c_str()));
    json_object_set_new(reply.get(), ENVELOPE_VERSION, json_integer(envelope.interface->version));
    // json_object_set_new() takes over the reference, hence the release().
    json_object_set_new(reply.get(), ENVELOPE_DATA, data.release());
    // The string frees itself if the dump fails. On success it is stolen, and the caller receives
    // its buffer, to be released with g_free().
    g_autoptr(GString) text = g_string_new(nullptr);
    if (json_dump_callback(reply.get(), dump_to_gstring, text, JSON_COMPACT | JSON_PRESERVE_ORDER) != 0)
        return refuse(error, ORV_ERROR_INTERNAL, "Response could not be written as JSON");
    *response = g_string_free(static_cast<GString *>(g_steal_pointer(&text)), FALSE);
    return TRUE;
}

// Checks an object that a get handler has built; it adds nothing to it. Each member must be a
// child of the node, and unless skip is set, each child must be a member.
gboolean orv_add_to_json_from_children(json_t *object, orv_api *api,
                                       const orv_node_description *node, gboolean has_parent,
                                       gboolean skip, orv_error **error, const char *path,
                                       const char *method, gpointer user_data)
{
    (void)method;
    (void)user_data;
    if (api == nullptr || node == nullptr || node->child_names == nullptr)
        return refuse(error, ORV_ERROR_INTERNAL, "No API or node to check children against");
    const char *where = name_or(path, name_or(node->name, "node"));
    // A node without a parent must be the very root node the API was created with; the pointers
    // are compared, not the names.
    if (!has_parent && node != api->interface->root.get())
        return refuse(error, ORV_ERROR_INTERNAL, "%s: Node is not the root node of API %s", where,
                      api->interface->name.c_str());
    if (!json_is_object(object))
        return refuse(error, ORV_ERROR_INTERNAL, "%s: Expected JSON object but got %s", where,
                      orv_json_type(object));

    const char *key;
    size_t key_length;
    json_t *member;
    json_object_keylen_foreach(object, key, key_length, member)
    {
        (void)member;
        const std::string_view name(key, key_length);
        bool is_child = false;
        for (const GList *link = node->child_names->head; link != nullptr && !is_child; link = link->next)
            is_child = name == static_cast<const char *>(link->data);
        // The object comes from the program's own handler, so a stray member is an internal error
        // and not refused input.
        if (!is_child)
            return refuse(error, ORV_ERROR_INTERNAL, "%s: Member %s is not a child of the node",
                          where, printable_key(name).c_str());
    }
    // skip leaves out the search for missing children, while the check for stray members above has
    // still been made.
    if (skip)
        return TRUE;
    for (const GList *link = node->child_names->head; link != nullptr; link = link->next) {
        const auto *child = static_cast<const char *>(link->data);
        // A child whose value is JSON null counts as set; just an absent one is reported. Example:
        // path "proxy" without its child "port" gives "proxy.port has not been set".
        if (json_object_get(object, child) == nullptr)
            return refuse(error, ORV_ERROR_NOT_SET, "%s.%s has not been set", where, child);
    }
    return TRUE;
}
