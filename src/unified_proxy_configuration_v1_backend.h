// The JSON API "unified-proxy-configuration", version 1: its description
// for the framework, the records that carry its root object, and the root
// get and set handlers.
#pragma once

#include <glib.h>
#include <jansson.h>

#include "orvane.h"

// The complete root object of a read.
typedef struct {
    orv_string globalHttpProxy;
    orv_string globalHttpsProxy;
    orv_array globalNoProxyList;
} gdt_unified_proxy_configuration_v1;

// The members a change request names; a flag tells whether it held the key.
typedef struct {
    orv_string globalHttpProxy;
    gboolean globalHttpProxy_present;
    orv_string globalHttpsProxy;
    gboolean globalHttpsProxy_present;
    orv_array globalNoProxyList;
    gboolean globalNoProxyList_present;
} sdt_unified_proxy_configuration_v1;

extern const orv_api_description unified_proxy_configuration_v1_api;
// The member keys of a change request, ending with an empty entry.
extern const char *const sdt_unified_proxy_configuration_v1_allowed_fields[];

orv_api *unified_proxy_configuration_v1_create_api(int flags);
orv_node_description *root_type_new(void) noexcept;

void gdt_unified_proxy_configuration_v1_init(gdt_unified_proxy_configuration_v1 *obj);
void gdt_unified_proxy_configuration_v1_deinit(gdt_unified_proxy_configuration_v1 *obj);
gboolean gdt_unified_proxy_configuration_v1_validate(gdt_unified_proxy_configuration_v1 *obj,
                                                     orv_error **error);
json_t *gdt_unified_proxy_configuration_v1_to_json(gdt_unified_proxy_configuration_v1 *obj,
                                                   gboolean skip);

void sdt_unified_proxy_configuration_v1_init(sdt_unified_proxy_configuration_v1 *obj);
void sdt_unified_proxy_configuration_v1_deinit(sdt_unified_proxy_configuration_v1 *obj);
void sdt_unified_proxy_configuration_v1_from_json(sdt_unified_proxy_configuration_v1 *obj,
                                                  json_t *value, orv_error **error);

orv_string *gdt_unified_proxy_configuration_v1_globalHttpProxy(gdt_unified_proxy_configuration_v1 *obj);
orv_string *gdt_unified_proxy_configuration_v1_globalHttpsProxy(gdt_unified_proxy_configuration_v1 *obj);
orv_array *gdt_unified_proxy_configuration_v1_globalNoProxyList(gdt_unified_proxy_configuration_v1 *obj);
// NULL when the change request did not hold the member.
orv_string *sdt_unified_proxy_configuration_v1_globalHttpProxy(sdt_unified_proxy_configuration_v1 *obj);
orv_string *sdt_unified_proxy_configuration_v1_globalHttpsProxy(sdt_unified_proxy_configuration_v1 *obj);
orv_array *sdt_unified_proxy_configuration_v1_globalNoProxyList(sdt_unified_proxy_configuration_v1 *obj);

// Lists of strings: the framework's list operations with the string type.
void string_list_init(orv_array *list, const char *name);
void string_list_deinit(orv_array *list);
json_t *string_list_serialize(orv_array *list);
gboolean string_list_deserialize(orv_array *list, json_t *value, orv_error **error);
gboolean string_list_set_null(orv_array *list, orv_error **error);
gboolean string_list_is_set(orv_array *list);
gboolean string_list_final_validate(orv_array *list, orv_error **error);
orv_string *string_list_add_item(orv_array *list, orv_error **error);
orv_string *string_list_iterator_next(orv_array *list);

// The root handlers that the root node names. The framework's callbacks
// (these, the constructor and the hooks) are noexcept: nothing may unwind
// through it.
json_t *root_get_handler(orv_api *api, const orv_node_description *node, json_t *parent,
                         gboolean skip, orv_error **error, const char *path, const char *method,
                         gpointer user_data) noexcept;
void root_set_handler(orv_api *api, json_t *value, const orv_node_description *node,
                      orv_error **error, json_t *parent, const char *path,
                      gpointer user_data) noexcept;

// Supplied by the bus service: the two hooks of the API description, and
// the routines that read the settings into a GET record and apply a SET
// record to them.
void json_api_created(orv_api *api) noexcept;
void json_api_destroying(orv_api *api) noexcept;
void fill_get_record(gdt_unified_proxy_configuration_v1 *obj, orv_error **error);
void apply_set_record(sdt_unified_proxy_configuration_v1 *obj, orv_error **error);
