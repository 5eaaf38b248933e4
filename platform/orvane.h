// JSON API framework: serves versioned JSON APIs made of a root node with
// get and set handlers, and the value types (strings, lists of strings)
// that the handlers read requests into and build responses from.
//
// Everything runs on the caller's thread; nothing here is thread-safe.
// The library never logs. No error message ever holds a value taken from
// a request (a proxy URL may carry a password): refusals name the member
// and the reason, the JSON type of what was sent, or where the parser
// stopped. A member name (object key) is named only when it is a plain
// name — letters, digits, "_", "-" and ".", at most ORV_MESSAGE_KEY_MAX
// bytes; any other key may be a value typed where a key belongs, so only its
// length is told.
#pragma once

#include <glib.h>
#include <jansson.h>

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Errors

typedef enum {
    // A member of a record has not been set (the program's own output is
    // incomplete).
    ORV_ERROR_NOT_SET = 0,
    // The request envelope is wrong: not JSON, not an object, a member
    // missing, of the wrong type or not expected, or larger than
    // ORV_REQUEST_MAX_SIZE.
    ORV_ERROR_MALFORMED_REQUEST = 1,
    // The request names an API that the request handler does not serve.
    ORV_ERROR_UNKNOWN_API = 2,
    // The request names a version of the API that the handler does not serve.
    ORV_ERROR_UNKNOWN_VERSION = 3,
    // The request names a method other than "get" and "set", or "set" for
    // an API whose root node has no set handler.
    ORV_ERROR_UNKNOWN_METHOD = 4,
    // A value in the request is refused: wrong JSON type, JSON null where
    // none is allowed, too many items, a member that is not expected.
    ORV_ERROR_REFUSED_INPUT = 5,
    // Anything else: misuse of the library, a handler that broke its
    // contract, a value the program produced that fails validation.
    ORV_ERROR_INTERNAL = 6,
} orv_error_code_t;

// An error: a code (usually one of orv_error_code_t) and a message.
// Operations that can fail take an error slot, the address of an
// orv_error pointer that is NULL on entry; a filled slot means failure and
// the caller owns the error. A NULL slot is allowed and drops the error.
typedef struct orv_error orv_error;

// Fills the slot with a new error whose message is formed printf-style.
// When the slot already holds an error it is kept and the new one is
// dropped, so the first failure is the one reported. Nothing happens for
// a NULL slot. Never pass a submitted value as an argument.
void orv_api_error_new(orv_error **error, int code, const char *format, ...) G_GNUC_PRINTF(3, 4);

// The error's message, borrowed from it; NULL for a NULL error.
const char *orv_error_message(const orv_error *error);

// The error's code; -1 for a NULL error.
int orv_error_code(const orv_error *error);

// TRUE when the error says the request was refused, i.e. the client is at
// fault: codes ORV_ERROR_MALFORMED_REQUEST, ORV_ERROR_UNKNOWN_API,
// ORV_ERROR_UNKNOWN_VERSION, ORV_ERROR_UNKNOWN_METHOD and
// ORV_ERROR_REFUSED_INPUT. FALSE for every other code (including
// ORV_ERROR_NOT_SET, an incomplete response) and for NULL.
gboolean orv_error_is_refused_request(const orv_error *error);

// Releases the error; NULL is accepted and does nothing.
void orv_error_free(orv_error *error);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(orv_error, orv_error_free)

// Longest key, in bytes, that a message names.
#define ORV_MESSAGE_KEY_MAX 64

// ---------------------------------------------------------------------------
// Strings
//
// A value held in place (for instance inside a record). Initialise it with
// orv_string_init() before any other use and release it with
// orv_string_deinit(); a zero-filled orv_string may also be released.

typedef struct {
    // Clear after init, set by orv_string_set() and a successful
    // orv_string_deserialize(). Read it directly; never write it.
    gboolean is_set;
    // The rest is the library's.
    gchar *value;   // owned; NULL when not set or set to JSON null
    gchar *name;    // owned copy, used in messages; NULL for list items
    int nullable;
} orv_string;

// Initialises the string as not set. `nullable` non-zero lets
// orv_string_deserialize() accept JSON null, which sets the string with no
// text; zero refuses it. `name` names the value in messages (a member key;
// copied; NULL for none).
void orv_string_init(orv_string *string, int nullable, const char *name);

// Releases what the string holds. It must be initialised again before any
// further use; releasing it twice is harmless.
void orv_string_deinit(orv_string *string);

// Sets the string to a copy of `text`. FALSE, with ORV_ERROR_INTERNAL in
// the slot, for a NULL string or text; the string is then unchanged.
// The text is kept byte for byte; see orv_string_serialize() for text that
// is not valid UTF-8.
gboolean orv_string_set(orv_string *string, const char *text, orv_error **error);

// The string's text, borrowed from it; NULL when it is not set or was set
// to JSON null.
const char *orv_string_value(const orv_string *string);

// TRUE when the string has been set (also to JSON null); FALSE for NULL.
gboolean orv_string_is_set(const orv_string *string);

// A new string on the heap, initialised with nullable 0 and no name: the
// item constructor for lists. Release it with orv_string_delete().
orv_string *orv_string_new(void);

// Releases a string made by orv_string_new(); NULL is accepted.
void orv_string_delete(orv_string *string);

// A new JSON value for the string, owned by the caller: a JSON string, or
// JSON null for a string set to null; NULL when it is not set. Text that is
// not valid UTF-8 is written with each invalid sequence replaced by U+FFFD,
// so the result always dumps as valid JSON.
json_t *orv_string_serialize(const orv_string *string);

// Sets the string from `value` (borrowed), which must be a JSON string
// without NUL characters, or JSON null when the string is nullable.
// Anything else, JSON null for a string that is not nullable, and no value
// (NULL) fail with ORV_ERROR_REFUSED_INPUT and the type name that
// orv_json_type() gives; the string is then unchanged.
gboolean orv_string_deserialize(orv_string *string, json_t *value, orv_error **error);

// ---------------------------------------------------------------------------
// Lists of strings
//
// Held in place like orv_string. The caller chooses through callbacks how
// items are made, released, read and written; the orv_string_* functions
// above are the usual ones. A list always holds a value: it starts as the
// empty list, and may be made null.

typedef orv_string *(*orv_item_new_func)(void);
typedef void (*orv_item_free_func)(orv_string *item);
typedef json_t *(*orv_item_serialize_func)(const orv_string *item);
typedef gboolean (*orv_item_deserialize_func)(orv_string *item, json_t *value, orv_error **error);
typedef gboolean (*orv_item_is_set_func)(const orv_string *item);

typedef struct {
    // All of it is the library's; use the functions below.
    GPtrArray *items;   // orv_string *, owned, released with free_item
    size_t next_item;   // iterator position
    size_t max_items;
    gchar *name;        // owned copy, used in messages
    orv_item_free_func free_item;
    int nullable;
    int min_items;
    int unique_items;
    gboolean is_null;
} orv_array;

// Initialises the list as the empty list, not null, the iterator at the
// start. The constraints below are enforced by orv_array_deserialize()
// (as refused input) and by orv_array_final_validate():
// - nullable: non-zero lets the list be null (JSON null in a request, or
//   orv_array_set_null()) and still pass final validation;
// - min_items: the least number of items (0 or less: no minimum);
// - unique_items: non-zero refuses two items with the same text;
// - max_items: the most items the list holds; orv_array_add_item() stops
//   there as well.
// `name` names the list in messages (copied). `free_item` releases one
// item; it must not be NULL.
void orv_array_init(orv_array *list, int nullable, int min_items, int unique_items,
                    size_t max_items, const char *name, orv_item_free_func free_item);

// Releases the items and what the list holds. It must be initialised again
// before any further use; releasing it twice is harmless.
void orv_array_deinit(orv_array *list);

// A new JSON value for the list, owned by the caller: a JSON array with
// each item as `serialize_item` gives it, in order, or JSON null for a
// null list. NULL when the list is NULL or any item gives NULL (for
// orv_string_serialize(): an item that is not set).
json_t *orv_array_serialize(const orv_array *list, orv_item_serialize_func serialize_item);

// Replaces the items with those of `value` (borrowed): a JSON array of at
// most max_items items, each made with `new_item` and read with
// `deserialize_item`; or JSON null for a nullable list, which makes it
// null. An array with no items gives the empty list. Fails with
// ORV_ERROR_REFUSED_INPUT for no value, JSON null when not nullable,
// another JSON type, too many or too few items or a repeated item (with
// unique_items); an item that fails keeps the code its callback gave, and
// its message is prefixed with the list's name and the item's index, as
// in "globalNoProxyList[2]: ...". On failure the list is unchanged.
// On success the iterator is at the first item.
gboolean orv_array_deserialize(orv_array *list, json_t *value, orv_item_new_func new_item,
                               orv_item_deserialize_func deserialize_item, orv_error **error);

// Appends a new item made with `new_item` and returns it; the list owns
// it. A null list stops being null. NULL, with ORV_ERROR_INTERNAL in the
// slot, when the list already holds max_items items or an argument or the
// constructor gives NULL. The iterator is not moved.
orv_string *orv_array_add_item(orv_array *list, orv_item_new_func new_item, orv_error **error);

// Makes the list null, releasing its items. The list counts as set; it
// passes final validation only when nullable. FALSE only for a NULL list
// (ORV_ERROR_INTERNAL).
gboolean orv_array_set_null(orv_array *list, orv_error **error);

// TRUE when the list is null or every item is set according to
// `item_is_set` (NULL: every item counts as set). The empty list is set.
// FALSE for a NULL list.
gboolean orv_array_is_set(const orv_array *list, orv_item_is_set_func item_is_set);

// Checks the constraints given to orv_array_init(). `for_input` says whose
// value this is: 0 for a value the program produced (a failure is
// ORV_ERROR_INTERNAL), non-zero for one read from a request (a failure is
// ORV_ERROR_REFUSED_INPUT). FALSE fills the slot.
gboolean orv_array_final_validate(const orv_array *list, int for_input, orv_error **error);

// The next item, borrowed from the list, or NULL past the last one (and
// from then on, until the iterator is reset). Init, orv_array_deserialize(),
// orv_array_set_null() and orv_array_iterator_reset() put the iterator at
// the first item.
orv_string *orv_array_iterator_next(orv_array *list);
void orv_array_iterator_reset(orv_array *list);

// The number of items (0 for a null list) and whether the list is null.
size_t orv_array_length(const orv_array *list);
gboolean orv_array_is_null(const orv_array *list);

// ---------------------------------------------------------------------------
// JSON helpers

// The JSON type name of `value`: "object", "array", "string", "integer",
// "real", "boolean" or "null", and "none" for NULL.
const char *orv_json_type(const json_t *value);

// TRUE when `object` holds a key that is not in `allowed`; the slot then
// gets ORV_ERROR_REFUSED_INPUT with the message "<context>: Unexpected
// member \"<key>\"" for the first such key in document order. `allowed`
// ends at its first NULL or empty ("") entry; a NULL list allows nothing.
// FALSE, slot untouched, when every key is allowed and when `object` is
// not a JSON object. `context` names the object in messages (NULL: "Object").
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

// Handlers, the node constructor and the hooks are noexcept: nothing may
// unwind through the framework.
//
// Arguments common to both handlers, in the order each handler takes them:
// - api: the API whose request is being processed;
// - node: the node description the handler belongs to (the one its API's
//   constructor returned);
// - parent: the JSON object of the parent node, into which this node's
//   object goes; NULL for the root node (the only kind of node this
//   version serves), whose object becomes the response's "data";
// - error: the error slot, empty on entry; a filled slot fails the request
//   and its error is what orv_request_handler_process_request() reports,
//   code and message unchanged;
// - path: the node's place in messages; for the root node its name;
// - user_data: the node description's user_data member.
//
// Get handler: produces the node's JSON object. `skip` TRUE asks for the
// object without its members (an empty object); the handler still reads
// and validates its values. `method` is the request's method, "get" or
// "set" (for a set, the get handler runs after the set handler to read
// the result back). Returns a new reference that then belongs to the
// framework, or NULL with the slot filled.
typedef json_t *(*orv_get_handler)(orv_api *api, const orv_node_description *node,
                                   json_t *parent, gboolean skip, orv_error **error,
                                   const char *path, const char *method,
                                   gpointer user_data) noexcept;

// Set handler: applies `value`, the request's "data" member (borrowed,
// valid during the call, of whatever JSON type the client sent); a
// failure fills the slot.
typedef void (*orv_set_handler)(orv_api *api, json_t *value, const orv_node_description *node,
                                orv_error **error, json_t *parent, const char *path,
                                gpointer user_data) noexcept;

// A node description. The constructor allocates it with malloc() (or
// calloc()) and from its return on the framework owns it: orv_delete_api()
// releases it with free() and the child-name queue with g_queue_free();
// the texts in the queue, the name and the description text are not
// copied or released and must live as long as the API (constant texts).
struct orv_node_description {
    int32_t kind;              // ORV_NODE_KIND_OBJECT
    const char *name;          // the node's name, e.g. "root"
    const char *description;   // free text for readers; not used; may be NULL
    GQueue *child_names;       // const char *: the member keys of the node's object, in order
    gpointer user_data;        // handed to both handlers; the framework never looks at it
    orv_get_handler get_handler;  // required
    orv_set_handler set_handler;  // NULL: the API refuses "set"
    gpointer reserved[5];      // must be NULL
};

// Builds the root node description; NULL on failure.
typedef orv_node_description *(*orv_node_constructor)(void) noexcept;

// A hook of the API description, called with the API concerned.
typedef void (*orv_api_hook)(orv_api *api) noexcept;

// What an API is. The description is read during orv_create_api() and
// need not outlive the call; `name` is copied.
typedef struct {
    // Called once, by orv_create_api(); the API keeps the node until it is
    // deleted.
    orv_node_constructor root_node_new;
    const char *name;      // matched against a request's "api": valid UTF-8, not empty
    int version;           // matched against a request's "version": 0 or more
    // Runs at the end of orv_create_api(), once the API is complete (its
    // interface can be obtained), just before the API is returned. NULL: none.
    orv_api_hook created;
    // Runs at the start of orv_delete_api(), while the API is still
    // complete; only for an API whose first hook ran. NULL: none.
    orv_api_hook destroying;
} orv_api_description;

// Creates an API from its description: calls the root node constructor
// once, checks the node (kind ORV_NODE_KIND_OBJECT, a name, a get handler,
// a child-name queue of non-NULL texts, the reserved members NULL) and runs
// the first hook. `flags`: none are defined yet; pass 0. NULL with errno
// set to EINVAL for a NULL or unusable description or node, or flags other
// than 0; a node that the constructor returned is then released.
// The caller owns the API.
orv_api *orv_create_api(const orv_api_description *description, int flags);

// Runs the second hook and destroys the API with its root node; NULL is
// accepted. A request handler that was given the API's interface may be
// freed before or after; until it is, a request for the deleted API fails
// with ORV_ERROR_INTERNAL instead of reaching the handlers.
void orv_delete_api(orv_api *api);

// The API's interface (its name, version and root node as a request
// handler serves them), borrowed from the API and valid until
// orv_delete_api(). NULL with errno set to EINVAL for a NULL API.
orv_api_interface *orv_get_api_interface(orv_api *api);

// Largest request text that orv_request_handler_process_request() reads.
#define ORV_REQUEST_MAX_SIZE (1024 * 1024)

// A new request handler for the API that `interface` belongs to: it serves
// requests naming that API's name, and serves nothing until interfaces are
// added with orv_request_handler_add_api(). NULL with errno set to EINVAL
// for a NULL interface. The caller owns it.
orv_request_handler *orv_request_handler_new(orv_api_interface *interface);

// Adds an interface: requests with its API name and version go to its root
// node. The handler keeps a reference of its own to the interface, so the
// API may be deleted before the handler is freed. FALSE, with
// ORV_ERROR_INTERNAL in the slot, for NULL arguments, an interface of
// another API name than the handler's, or a version already added.
gboolean orv_request_handler_add_api(orv_request_handler *handler, orv_api_interface *interface,
                                     orv_error **error);

// Processes one request, a JSON object (at most ORV_REQUEST_MAX_SIZE bytes;
// duplicate keys refused):
//   {"api": <text>, "version": <integer>, "method": "get"}
//   {"api": <text>, "version": <integer>, "method": "set", "data": <value>}
// with no other member. For "get" it calls the root node's get handler
// with skip FALSE; for "set" its set handler with "data", then (when that
// left the slot empty) its get handler with skip FALSE. A set that
// succeeded stays applied when the get handler fails afterwards.
// TRUE: `*response` (NULL on entry) gets the compact JSON text
//   {"api":<name>,"version":<version>,"data":<the get handler's object>}
// with members in the order they were added, newly allocated: release it
// with g_free(). FALSE: the slot holds the error; *response is untouched
// (a NULL or filled response slot fails with ORV_ERROR_INTERNAL).
// Handlers must not delete the API or free the handler during the call.
// Refusals of the envelope carry ORV_ERROR_MALFORMED_REQUEST, _UNKNOWN_API,
// _UNKNOWN_VERSION or _UNKNOWN_METHOD; text that is not JSON is reported
// with a fixed description of the fault and the line, column and byte
// position where the parser stopped, never with the text around it.
// Handler errors pass through unchanged.
gboolean orv_request_handler_process_request(orv_request_handler *handler, const char *request,
                                             char **response, orv_error **error);

// TRUE when `request` is a JSON object, within ORV_REQUEST_MAX_SIZE and
// without duplicate keys, whose "method" is "get" and which has no "data":
// processing it can only read. FALSE for anything else, including every
// request that orv_request_handler_process_request() would refuse, so a
// caller may skip its checks for changes exactly when this says TRUE.
gboolean orv_request_is_read_only(const char *request);

// Releases the handler and its references to interfaces; NULL is accepted.
void orv_request_handler_free(orv_request_handler *handler);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(orv_api, orv_delete_api)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(orv_request_handler, orv_request_handler_free)

// For a get handler: checks `object` (its result) against the node's child
// names and adds nothing to it. The arguments after `object` are the
// handler's own, passed on unchanged: `api` and `node` as received;
// `has_parent` TRUE when the handler's `parent` is not NULL (with it FALSE,
// `node` must be the API's root node); `skip` as received; `path` names the
// node in messages (NULL: the node's name); `method` and `user_data` are
// not looked at. Fails, slot filled and FALSE returned, when:
// - `object` is not a JSON object, or the node or API is missing or does
//   not match (ORV_ERROR_INTERNAL);
// - `object` holds a member that is not a child name (ORV_ERROR_INTERNAL,
//   "<path>: Member \"<key>\" is not a child of the node", the key shown
//   as plain names are);
// - `skip` is FALSE and a child is missing (ORV_ERROR_NOT_SET,
//   "<path>.<child> has not been set", for the first missing child).
gboolean orv_add_to_json_from_children(json_t *object, orv_api *api,
                                       const orv_node_description *node, gboolean has_parent,
                                       gboolean skip, orv_error **error, const char *path,
                                       const char *method, gpointer user_data);
