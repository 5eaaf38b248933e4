/*
 * Serves the proxy settings as a JSON API: builds its root node and converts between JSON and one
 * typed record per request. On a GET, root_get_handler has fill_get_record fill a record,
 * validates and serializes it, then calls orv_add_to_json_from_children on the resulting object.
 * On a SET, root_set_handler parses the JSON into a record that also notes which members were
 * present, and hands it to apply_set_record only when parsing left no error. Failures travel
 * through `error`, which both handlers dereference, so it must be a valid pointer to NULL on
 * entry.
 */
#include "unified_proxy_configuration_v1_backend.h"

#include <cstdlib>

#include "logging.h"
#include "owned.h"
#include "proxy_names.h"

namespace {

// The records' members, one per setting.
constexpr const char *KEY_HTTP = proxy_names(proxy_setting::http).json_member;
constexpr const char *KEY_HTTPS = proxy_names(proxy_setting::https).json_member;
constexpr const char *KEY_NO_PROXY = proxy_names(proxy_setting::no_proxy).json_member;
// Handed to orv_array_init as the upper item limit of the list in both records, so a list read
// back is held to the same limit as one sent in.
constexpr size_t NO_PROXY_MAX_ITEMS = 1000;

// A record for one handler call, released on every way out.
using get_record =
    owned_in_place<gdt_unified_proxy_configuration_v1, gdt_unified_proxy_configuration_v1_deinit>;
using set_record =
    owned_in_place<sdt_unified_proxy_configuration_v1, sdt_unified_proxy_configuration_v1_deinit>;

} // namespace

const orv_api_description unified_proxy_configuration_v1_api = {
    root_type_new,
    PROXY_JSON_API,
    PROXY_JSON_API_VERSION,
    json_api_created,
    json_api_destroying,
};

// from_json checks the object against this list before it reads any member, so a new member must
// be added here as well as parsed there.
const char *const sdt_unified_proxy_configuration_v1_allowed_fields[] = {
    KEY_HTTP,
    KEY_HTTPS,
    KEY_NO_PROXY,
    "",
};

orv_api *unified_proxy_configuration_v1_create_api(int flags)
{
    return orv_create_api(&unified_proxy_configuration_v1_api, flags);
}

orv_node_description *root_type_new(void) noexcept
{
    // The framework releases the node with free() and the queue with it.
    auto *node = static_cast<orv_node_description *>(malloc(sizeof(orv_node_description)));
    if (node == nullptr)
        return nullptr;
    // malloc() leaves the memory uninitialized: a field not assigned below would reach the
    // framework as garbage.
    node->kind = 0;
    node->name = "root";
    node->description = nullptr;
    node->child_names = g_queue_new();
    // The queue stores the pointers, not copies. The names are constants, so its elements must
    // never be freed or written to; the cast only drops the const that GQueue cannot carry.
    g_queue_push_tail(node->child_names, const_cast<char *>(KEY_HTTP));
    g_queue_push_tail(node->child_names, const_cast<char *>(KEY_HTTPS));
    g_queue_push_tail(node->child_names, const_cast<char *>(KEY_NO_PROXY));
    node->user_data = nullptr;
    node->get_handler = root_get_handler;
    node->set_handler = root_set_handler;
    for (gpointer &reserved : node->reserved)
        reserved = nullptr;
    return node;
}

// ---- lists of strings

void string_list_init(orv_array *list, const char *name)
{
    // With a minimum of 0 and no uniqueness asked for, an empty list and repeated entries are
    // within the limits set here.
    orv_array_init(list, /* nullable= */ 0, /* min_items= */ 0, /* unique_items= */ 0,
                   NO_PROXY_MAX_ITEMS, name, orv_string_delete);
}

void string_list_deinit(orv_array *list)
{
    orv_array_deinit(list);
}

json_t *string_list_serialize(orv_array *list)
{
    return orv_array_serialize(list, orv_string_serialize);
}

gboolean string_list_deserialize(orv_array *list, json_t *value, orv_error **error)
{
    return orv_array_deserialize(list, value, orv_string_new, orv_string_deserialize, error);
}

gboolean string_list_set_null(orv_array *list, orv_error **error)
{
    return orv_array_set_null(list, error);
}

gboolean string_list_is_set(orv_array *list)
{
    return orv_array_is_set(list, orv_string_is_set);
}

gboolean string_list_final_validate(orv_array *list, orv_error **error)
{
    return orv_array_final_validate(list, /* for_input= */ 0, error);
}

orv_string *string_list_add_item(orv_array *list, orv_error **error)
{
    return orv_array_add_item(list, orv_string_new, error);
}

orv_string *string_list_iterator_next(orv_array *list)
{
    return orv_array_iterator_next(list);
}

// ---- GET record

void gdt_unified_proxy_configuration_v1_init(gdt_unified_proxy_configuration_v1 *obj)
{
    orv_string_init(&obj->globalHttpProxy, /* nullable= */ 0, KEY_HTTP);
    orv_string_init(&obj->globalHttpsProxy, /* nullable= */ 0, KEY_HTTPS);
    string_list_init(&obj->globalNoProxyList, KEY_NO_PROXY);
}

void gdt_unified_proxy_configuration_v1_deinit(gdt_unified_proxy_configuration_v1 *obj)
{
    orv_string_deinit(&obj->globalHttpProxy);
    orv_string_deinit(&obj->globalHttpsProxy);
    string_list_deinit(&obj->globalNoProxyList);
}

// Stops at the first failure, so `error` names one member even when several are unset. The list's
// own constraints are checked before whether it is set, so a constraint error wins over "has not
// been set".
gboolean gdt_unified_proxy_configuration_v1_validate(gdt_unified_proxy_configuration_v1 *obj,
                                                     orv_error **error)
{
    if (!obj->globalHttpProxy.is_set) {
        orv_api_error_new(error, ORV_ERROR_NOT_SET, "root.%s has not been set", KEY_HTTP);
        return FALSE;
    }
    if (!obj->globalHttpsProxy.is_set) {
        orv_api_error_new(error, ORV_ERROR_NOT_SET, "root.%s has not been set", KEY_HTTPS);
        return FALSE;
    }
    if (!string_list_final_validate(&obj->globalNoProxyList, error))
        return FALSE;
    if (!string_list_is_set(&obj->globalNoProxyList)) {
        orv_api_error_new(error, ORV_ERROR_NOT_SET, "root.%s has not been set", KEY_NO_PROXY);
        return FALSE;
    }
    return TRUE;
}

// The caller owns the returned object. json_object_set_new() takes over the reference of each
// serialized value, so none is released here. With `skip` the result is {} and no member is
// serialized.
json_t *gdt_unified_proxy_configuration_v1_to_json(gdt_unified_proxy_configuration_v1 *obj,
                                                   gboolean skip)
{
    json_t *object = json_object();
    if (skip)
        return object;
    json_object_set_new(object, KEY_HTTP, orv_string_serialize(&obj->globalHttpProxy));
    json_object_set_new(object, KEY_HTTPS, orv_string_serialize(&obj->globalHttpsProxy));
    json_object_set_new(object, KEY_NO_PROXY, string_list_serialize(&obj->globalNoProxyList));
    return object;
}

orv_string *gdt_unified_proxy_configuration_v1_globalHttpProxy(gdt_unified_proxy_configuration_v1 *obj)
{
    HARROWD_ASSERT(obj != nullptr, "obj != NULL");
    return &obj->globalHttpProxy;
}

orv_string *gdt_unified_proxy_configuration_v1_globalHttpsProxy(gdt_unified_proxy_configuration_v1 *obj)
{
    HARROWD_ASSERT(obj != nullptr, "obj != NULL");
    return &obj->globalHttpsProxy;
}

orv_array *gdt_unified_proxy_configuration_v1_globalNoProxyList(gdt_unified_proxy_configuration_v1 *obj)
{
    HARROWD_ASSERT(obj != nullptr, "obj != NULL");
    return &obj->globalNoProxyList;
}

// ---- SET record

void sdt_unified_proxy_configuration_v1_init(sdt_unified_proxy_configuration_v1 *obj)
{
    orv_string_init(&obj->globalHttpProxy, /* nullable= */ 0, KEY_HTTP);
    // Cleared here because from_json may return before it reaches a member; the accessors then
    // report that member as absent.
    obj->globalHttpProxy_present = FALSE;
    orv_string_init(&obj->globalHttpsProxy, /* nullable= */ 0, KEY_HTTPS);
    obj->globalHttpsProxy_present = FALSE;
    string_list_init(&obj->globalNoProxyList, KEY_NO_PROXY);
    obj->globalNoProxyList_present = FALSE;
}

void sdt_unified_proxy_configuration_v1_deinit(sdt_unified_proxy_configuration_v1 *obj)
{
    orv_string_deinit(&obj->globalHttpProxy);
    orv_string_deinit(&obj->globalHttpsProxy);
    string_list_deinit(&obj->globalNoProxyList);
}

// Reads the members in a fixed order and stops at the first error, leaving later ones marked
// absent. The outcome is told only through `*error`. For an object holding just the KEY_HTTP
// member, one flag becomes TRUE and the other two FALSE, which is no error.
void sdt_unified_proxy_configuration_v1_from_json(sdt_unified_proxy_configuration_v1 *obj,
                                                  json_t *value, orv_error **error)
{
    if (value == nullptr || !json_is_object(value)) {
        orv_api_error_new(error, ORV_ERROR_REFUSED_INPUT,
                          "Set root: Expected JSON object but got %s", orv_json_type(value));
        return;
    }
    if (orv_json_object_contains_unexpected_field(
            "Set root", value, sdt_unified_proxy_configuration_v1_allowed_fields, error))
        return;

    // json_object_get() lends its reference, so `member` is not released. An explicit JSON null is
    // a non-NULL pointer: it counts as present and goes to the deserializer, unlike a missing key.
    json_t *member = json_object_get(value, KEY_HTTP);
    obj->globalHttpProxy_present = member != nullptr;
    if (member != nullptr)
        orv_string_deserialize(&obj->globalHttpProxy, member, error);
    if (*error != nullptr)
        return;

    member = json_object_get(value, KEY_HTTPS);
    obj->globalHttpsProxy_present = member != nullptr;
    if (member != nullptr)
        orv_string_deserialize(&obj->globalHttpsProxy, member, error);
    if (*error != nullptr)
        return;

    member = json_object_get(value, KEY_NO_PROXY);
    obj->globalNoProxyList_present = member != nullptr;
    if (member != nullptr)
        string_list_deserialize(&obj->globalNoProxyList, member, error);
}

// NULL means the request did not carry the member, which keeps "not given" apart from "given as an
// empty string". Otherwise the pointer leads into the record and is valid only until its deinit.
orv_string *sdt_unified_proxy_configuration_v1_globalHttpProxy(sdt_unified_proxy_configuration_v1 *obj)
{
    HARROWD_ASSERT(obj != nullptr, "obj != NULL");
    return obj->globalHttpProxy_present ? &obj->globalHttpProxy : nullptr;
}

orv_string *sdt_unified_proxy_configuration_v1_globalHttpsProxy(sdt_unified_proxy_configuration_v1 *obj)
{
    HARROWD_ASSERT(obj != nullptr, "obj != NULL");
    return obj->globalHttpsProxy_present ? &obj->globalHttpsProxy : nullptr;
}

orv_array *sdt_unified_proxy_configuration_v1_globalNoProxyList(sdt_unified_proxy_configuration_v1 *obj)
{
    HARROWD_ASSERT(obj != nullptr, "obj != NULL");
    return obj->globalNoProxyList_present ? &obj->globalNoProxyList : nullptr;
}

// ---- root handlers

json_t *root_get_handler(orv_api *api, const orv_node_description *node, json_t *parent,
                         gboolean skip, orv_error **error, const char *path, const char *method,
                         gpointer user_data) noexcept
{
    json_t *object = nullptr;
    {
        // The inner block releases the record before the children are added, so the JSON object
        // must not borrow from it.
        get_record record;
        gdt_unified_proxy_configuration_v1_init(record.get());
        fill_get_record(record.get(), error);
        if (*error != nullptr)
            return nullptr;
        if (!gdt_unified_proxy_configuration_v1_validate(record.get(), error))
            return nullptr;
        // With skip set the object stays empty, but the record was read and
        // validated all the same.
        object = gdt_unified_proxy_configuration_v1_to_json(record.get(), skip);
    }

    orv_add_to_json_from_children(object, api, node, parent != nullptr, skip, error, path, method,
                                  user_data);
    if (*error != nullptr) {
        // The object is still owned here; without this release a failure while adding the children
        // would leak it.
        json_decref(object);
        return nullptr;
    }
    return object;
}

void root_set_handler(orv_api *, json_t *value, const orv_node_description *, orv_error **error,
                      json_t *, const char *, gpointer) noexcept
{
    set_record record;
    sdt_unified_proxy_configuration_v1_init(record.get());
    sdt_unified_proxy_configuration_v1_from_json(record.get(), value, error);
    // Applying waits until the whole input has parsed: if the first two members are valid and the
    // list is refused, none of the three is applied.
    if (*error == nullptr)
        apply_set_record(record.get(), error);
}
