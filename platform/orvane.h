// JSON API framework: serves one versioned JSON API, whose root node has a
// get and a set handler, and the value types (strings, lists of strings)
// that the handlers read requests into and build responses from.
//
// Single-threaded, and it never logs. No message holds a value taken from
// a request (a proxy URL may carry a password): a refusal names the member
// and the reason, the JSON type of what was sent, or where the parser
// stopped. An object key is shown only when it is a plain name (letters,
// digits, "_", "-" and ".", at most ORV_MESSAGE_KEY_MAX bytes); of any
// other key only its length is told.
#pragma once

#include <glib.h>
#include <jansson.h>

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Errors

typedef enum {
    // A member that the program's own output needs has not been set.
    ORV_ERROR_NOT_SET = 0,
    // The request envelope is wrong: not JSON, not an object, larger than
    // ORV_REQUEST_MAX_SIZE, a member missing, of the wrong type or not
    // expected.
    ORV_ERROR_MALFORMED_REQUEST = 1,
    ORV_ERROR_UNKNOWN_API = 2,
    ORV_ERROR_UNKNOWN_VERSION = 3,
    // Neither "get" nor "set", or "set" without a set handler.
    ORV_ERROR_UNKNOWN_METHOD = 4,
    // A value in the request is refused: wrong JSON type, JSON null, too
    // many items, a member that is not expected.
    ORV_ERROR_REFUSED_INPUT = 5,
    // Misuse of the library, a handler that broke its contract, a value
    // the program produced that fails validation.
    ORV_ERROR_INTERNAL = 6,
} orv_error_code_t;

// An error slot is the address of an orv_error pointer, NULL on entry; a
// filled slot means failure, and the caller owns the error. A NULL slot
// drops the error.
typedef struct orv_error orv_error;

// Fills the slot with a new error, its message formed printf-style. A slot
// already filled keeps its error: the first failure is the one reported.
// Never pass a submitted value as an argument.
void orv_api_error_new(orv_error **error, int code, const char *format, ...) G_GNUC_PRINTF(3, 4);

// Borrowed from the error; NULL for NULL.
const char *orv_error_message(const orv_error *error);
// -1 for NULL.
int orv_error_code(const orv_error *error);
// TRUE when the client is at fault: the codes from ORV_ERROR_MALFORMED_REQUEST
// to ORV_ERROR_REFUSED_INPUT. FALSE for the others and for NULL.
gboolean orv_error_is_refused_request(const orv_error *error);
// NULL is accepted.
void orv_error_free(orv_error *error);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(orv_error, orv_error_free)

// Longest key, in bytes, that a message shows.
#define ORV_MESSAGE_KEY_MAX 64

// ---------------------------------------------------------------------------
// Strings, held in place (inside a record): orv_string_init() before any
// other use, orv_string_deinit() at the end; deinit of a zero-filled
// string, or a second deinit, is harmless.

typedef struct {
    // Set by orv_string_set() and orv_string_deserialize(). Read it
    // directly; never write it.
    gboolean is_set;
    gchar *value;   // owned; NULL when not set
    gchar *name;    // owned; names the value in messages; NULL for list items
} orv_string;

// `nullable` must be 0: JSON null is never accepted. `name` is copied (NULL:
// none).
void orv_string_init(orv_string *string, int nullable, const char *name);
void orv_string_deinit(orv_string *string);

// Sets the string to a copy of `text`, byte for byte. FALSE, with
// ORV_ERROR_INTERNAL, for a NULL string or text.
gboolean orv_string_set(orv_string *string, const char *text, orv_error **error);
// Borrowed; NULL when not set.
const char *orv_string_value(const orv_string *string);
gboolean orv_string_is_set(const orv_string *string);

// A string on the heap, with no name: the item of a list. NULL is accepted
// by orv_string_delete().
orv_string *orv_string_new(void);
void orv_string_delete(orv_string *string);

// A new JSON string, or NULL when the string is not set. Text that is not
// valid UTF-8 gets U+FFFD for each invalid sequence, so the result always
// dumps as valid JSON.
json_t *orv_string_serialize(const orv_string *string);

// Sets the string from `value` (borrowed), a JSON string of valid UTF-8
// without NUL characters. Anything else (also JSON null and NULL) fails
// with ORV_ERROR_REFUSED_INPUT and the type name of orv_json_type(); the
// string is then unchanged.
gboolean orv_string_deserialize(orv_string *string, json_t *value, orv_error **error);

// ---------------------------------------------------------------------------
// Lists of strings, held in place like orv_string. A list starts as the
// empty list; orv_array_set_null() makes it null, which a program's own
// output may not be. The item callbacks are the orv_string_* ones above.

typedef orv_string *(*orv_item_new_func)(void);
typedef void (*orv_item_free_func)(orv_string *item);
typedef json_t *(*orv_item_serialize_func)(const orv_string *item);
typedef gboolean (*orv_item_deserialize_func)(orv_string *item, json_t *value, orv_error **error);
typedef gboolean (*orv_item_is_set_func)(const orv_string *item);

typedef struct {
    // The library's; use the functions below.
    GPtrArray *items;   // orv_string *, released with free_item
    size_t next_item;   // the iterator
    size_t max_items;
    gchar *name;        // names the list in messages
    orv_item_free_func free_item;
    gboolean is_null;
} orv_array;

// The empty list, the iterator at its start. `nullable`, `min_items` and
// `unique_items` must be 0: a request's list is never null, has no least
// number of items and may repeat one. The list holds at most `max_items`
// items, in a request as when built. `name` is copied; `free_item` releases
// one item.
void orv_array_init(orv_array *list, int nullable, int min_items, int unique_items,
                    size_t max_items, const char *name, orv_item_free_func free_item);
// Releases the items too; deinit of a zero-filled list, or a second
// deinit, is harmless.
void orv_array_deinit(orv_array *list);

// A new JSON array of the items as `serialize_item` gives them, or JSON
// null for a null list; NULL when an item gives NULL (an item not set).
json_t *orv_array_serialize(const orv_array *list, orv_item_serialize_func serialize_item);

// Replaces the items with those of `value` (borrowed), a JSON array of at
// most max_items items, each made with `new_item` and read with
// `deserialize_item`. Anything else fails with ORV_ERROR_REFUSED_INPUT; an
// item that fails keeps its callback's code, its message prefixed with
// the list's name and the index ("globalNoProxyList[2]: ..."). On failure
// the list is unchanged; on success the iterator is at the first item.
gboolean orv_array_deserialize(orv_array *list, json_t *value, orv_item_new_func new_item,
                               orv_item_deserialize_func deserialize_item, orv_error **error);

// Appends a new item, owned by the list, and returns it; a null list stops
// being null. NULL, with ORV_ERROR_INTERNAL, once the list holds max_items
// items. The iterator stays where it is.
orv_string *orv_array_add_item(orv_array *list, orv_item_new_func new_item, orv_error **error);

// Makes the list null, releasing its items. FALSE only for a NULL list.
gboolean orv_array_set_null(orv_array *list, orv_error **error);

// TRUE when the list is null or `item_is_set` holds for every item.
gboolean orv_array_is_set(const orv_array *list, orv_item_is_set_func item_is_set);

// FALSE, slot filled, for a null list: ORV_ERROR_REFUSED_INPUT when
// `for_input` is non-zero (a value read from a request), else
// ORV_ERROR_INTERNAL (one the program produced).
gboolean orv_array_final_validate(const orv_array *list, int for_input, orv_error **error);

// The next item, borrowed, or NULL past the last one. Init,
// orv_array_deserialize(), orv_array_set_null() and
// orv_array_iterator_reset() put the iterator at the first item.
orv_string *orv_array_iterator_next(orv_array *list);
void orv_array_iterator_reset(orv_array *list);

// The number of items (0 for a null list), and whether the list is null.
size_t orv_array_length(const orv_array *list);
gboolean orv_array_is_null(const orv_array *list);

// ---------------------------------------------------------------------------
// JSON helpers

// "object", "array", "string", "integer", "real", "boolean" or "null";
// "none" for NULL.
const char *orv_json_type(const json_t *value);

// TRUE, with ORV_ERROR_REFUSED_INPUT and "<context>: Unexpected member
// <key>" in the slot, when `object` holds a key that is not in `allowed`
// (the first in document order). `allowed` ends at its first NULL or ""
// entry. FALSE for a value that is not an object.
gboolean orv_json_object_contains_unexpected_field(const char *context, json_t *object,
                                                   const char *const allowed[], orv_error **error);

// ---------------------------------------------------------------------------
// APIs, nodes and handlers

typedef struct orv_api orv_api;
typedef struct orv_api_interface orv_api_interface;
typedef struct orv_request_handler orv_request_handler;
typedef struct orv_node_description orv_node_description;

// The only node kind: a node whose value is a JSON object.
#define ORV_NODE_KIND_OBJECT 0

// The program's callbacks (handlers, node constructor, hooks) are
// noexcept: nothing may unwind through the framework.
//
// The handlers of the root node. `api` and `node` are the API and its
// root node; `parent` is NULL (the root node's object is the response's
// "data"); `path` is the node's name; `user_data` the node's. A handler
// fails by filling the slot, whose error the request then reports as it
// is.
//
// Get handler: the node's object, a new reference for the framework, or
// NULL with the slot filled. With `skip` TRUE the object is to be empty,
// though the values are still read and checked. `method` is "get", or
// "set" when the get handler reads the result of a set back.
typedef json_t *(*orv_get_handler)(orv_api *api, const orv_node_description *node,
                                   json_t *parent, gboolean skip, orv_error **error,
                                   const char *path, const char *method,
                                   gpointer user_data) noexcept;

// Set handler: applies `value`, the request's "data" (borrowed, of any
// JSON type).
typedef void (*orv_set_handler)(orv_api *api, json_t *value, const orv_node_description *node,
                                orv_error **error, json_t *parent, const char *path,
                                gpointer user_data) noexcept;

// Made by the API's constructor with malloc() or calloc(), and from then
// on the framework's: orv_delete_api() frees it and its queue. The texts
// it points to are neither copied nor freed (constant texts).
struct orv_node_description {
    int32_t kind;              // ORV_NODE_KIND_OBJECT
    const char *name;          // e.g. "root"
    const char *description;   // for readers; unused
    GQueue *child_names;       // const char *: the keys of the node's object, in order
    gpointer user_data;        // handed to both handlers
    orv_get_handler get_handler;  // required
    orv_set_handler set_handler;  // NULL: "set" is refused
    gpointer reserved[5];      // unused
};

typedef orv_node_description *(*orv_node_constructor)(void) noexcept;
typedef void (*orv_api_hook)(orv_api *api) noexcept;

// Read by orv_create_api() only; `name` is copied.
typedef struct {
    orv_node_constructor root_node_new;  // called once, by orv_create_api()
    const char *name;      // a request's "api": valid UTF-8, not empty
    int version;           // a request's "version": 0 or more
    // Run by orv_create_api() once the API is complete, and by
    // orv_delete_api() before anything goes. NULL: none.
    orv_api_hook created;
    orv_api_hook destroying;
} orv_api_description;

// Calls the constructor and checks its node (the kind, a name, a get
// handler, a queue of non-NULL texts). `flags` must be 0. NULL with errno
// EINVAL for an unusable description or node (a node is then freed).
orv_api *orv_create_api(const orv_api_description *description, int flags);

// NULL is accepted. A request handler of its interface may be freed
// before or after; until then a request to it fails with
// ORV_ERROR_INTERNAL.
void orv_delete_api(orv_api *api);

// Borrowed, valid until orv_delete_api(); NULL with errno EINVAL for NULL.
orv_api_interface *orv_get_api_interface(orv_api *api);

#define ORV_REQUEST_MAX_SIZE (1024 * 1024)

// A request handler for the API of `interface`, which serves it once
// orv_request_handler_add_api() has added the interface. NULL with errno
// EINVAL for NULL.
orv_request_handler *orv_request_handler_new(orv_api_interface *interface);

// The handler serves `interface` from now on, and keeps it for as long
// as it lives, even past orv_delete_api(). FALSE, with ORV_ERROR_INTERNAL,
// for NULL, a deleted API, another API's interface or a second one.
gboolean orv_request_handler_add_api(orv_request_handler *handler, orv_api_interface *interface,
                                     orv_error **error);

// One request, a JSON object of at most ORV_REQUEST_MAX_SIZE bytes,
// duplicate keys refused, with exactly these members:
//   {"api": <text>, "version": <integer>, "method": "get"}
//   {"api": <text>, "version": <integer>, "method": "set", "data": <value>}
// "get" runs the get handler; "set" the set handler and then, when that
// succeeded, the get handler (the set stays applied if that fails).
// TRUE: `*response` (NULL on entry; g_free() it) is the compact text
//   {"api":<name>,"version":<version>,"data":<the get handler's object>}
// FALSE: the slot holds the error, handlers' errors as they gave them.
// Handlers must not delete the API or free the handler.
gboolean orv_request_handler_process_request(orv_request_handler *handler, const char *request,
                                             char **response, orv_error **error);

// TRUE when processing `request` can only read: an object within the size,
// without duplicate keys, whose "method" is "get" and which has no "data".
// FALSE for everything else, including what processing would refuse.
gboolean orv_request_is_read_only(const char *request);

// NULL is accepted.
void orv_request_handler_free(orv_request_handler *handler);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(orv_api, orv_delete_api)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(orv_request_handler, orv_request_handler_free)

// For a get handler: checks its `object` against the node's child names,
// and adds nothing. The arguments after `object` are the handler's own;
// `has_parent` is TRUE when its `parent` is not NULL (FALSE: `node` must
// be the root node); `path` names the node in messages (NULL: its name).
// FALSE, slot filled, when `object` is not an object or the node not the
// API's (ORV_ERROR_INTERNAL), holds a member that is not a child
// (ORV_ERROR_INTERNAL, "<path>: Member <key> is not a child of the node"),
// or, unless `skip`, lacks a child (ORV_ERROR_NOT_SET, "<path>.<child>
// has not been set").
gboolean orv_add_to_json_from_children(json_t *object, orv_api *api,
                                       const orv_node_description *node, gboolean has_parent,
                                       gboolean skip, orv_error **error, const char *path,
                                       const char *method, gpointer user_data);
