#include "proxy_dbus.h"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <jansson.h>

#include "introspection_xml.h"
#include "kavro.h"
#include "logging.h"
#include "orvane.h"
#include "owned.h"
#include "proxy_mngr.h"
#include "proxy_names.h"
#include "unified_proxy_configuration_v1_backend.h"
#include "utf8_variant.h"

namespace {

// TRUE once the stop has begun: no change is accepted, and polkit is not
// asked. Set by each setup and left out of the state that the teardown
// resets: should GDBus still dispatch a call queued before the objects
// went, it is refused as any other during the stop.
bool (*stop_begun)() = nullptr;

struct dbus_state {
    // Released in this order by the reset: the connection, then the JSON
    // API and then its request handler.
    owned_object<GDBusConnection> connection;
    // The JSON API, from the bus connection's readiness to the teardown.
    owned<orv_api, orv_delete_api> json_api;
    owned<orv_request_handler, orv_request_handler_free> request_handler;
    guint backend_registration_id = 0;
    guint proxy_registration_id = 0;
    guint name_owner_id = 0;
    // Noted for debugging only: nothing depends on holding the name.
    bool name_held = false;
    void (*shutdown_completion)() = nullptr;
};
dbus_state state;

// Each section below uses the others; these come later in the file.
extern const GDBusInterfaceVTable interface_vtable;
bool json_api_setup(GError **error);
void handle_json_request(GDBusMethodInvocation *invocation);
bool json_request_is_read_only(GVariant *parameters);
void take_hand_edit();

} // namespace

// ---- Bus connection, registration and release

namespace {

void on_name_acquired(GDBusConnection *, const gchar *, gpointer) noexcept
{
    state.name_held = true;
    // An instance that waited in the name's queue read the file at its
    // start; the one before it may have changed it since. Nothing is
    // served before this.
    take_hand_edit();
}

// Tears nothing down: the name is lost while this instance waits in its
// queue (it may still come) or with the connection, and either way the
// stop comes as always, by SIGTERM or the idle exit.
void on_name_lost(GDBusConnection *, const gchar *, gpointer) noexcept
{
    state.name_held = false;
}

void unregister_object(guint registration_id)
{
    if (!g_dbus_connection_unregister_object(state.connection.get(), registration_id))
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to unregister object!", "");
}

// The one teardown, for every end: the stop (once the name is released, or
// at once when none was requested) and a setup that failed. Releases what
// exists, resets the state, and then runs the stop's completion, if any.
void teardown()
{
    if (state.connection) {
        for (guint *id : {&state.backend_registration_id, &state.proxy_registration_id})
            g_clear_handle_id(id, unregister_object);
        // Replies and signals already queued still go out.
        g_autoptr(GError) error = nullptr;
        if (!g_dbus_connection_flush_sync(state.connection.get(), nullptr, &error))
            g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to flush DBus connection: %s", "",
                  error->message);
    }
    // Cleared before it runs, last: whatever it does, it runs once.
    void (*const completion)() = std::exchange(state.shutdown_completion, nullptr);
    state = {};
    // Safe when it was never initialised.
    kavro_release();
    if (completion != nullptr)
        completion();
}

void on_bus_name_released(gpointer) noexcept
{
    teardown();
}

void register_and_own(GDBusNodeInfo *node)
{
    GDBusConnection *connection = state.connection.get();
    g_autoptr(GError) error = nullptr;
    state.backend_registration_id = g_dbus_connection_register_object(
        connection, PROXY_OBJECT_PATH, node->interfaces[0], &interface_vtable, nullptr, nullptr,
        &error);
    if (state.backend_registration_id != 0)
        state.proxy_registration_id = g_dbus_connection_register_object(
            connection, PROXY_OBJECT_PATH, node->interfaces[1], &interface_vtable, nullptr,
            nullptr, &error);
    if (state.backend_registration_id == 0 || state.proxy_registration_id == 0) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to register object on path %s: %s", "",
              PROXY_OBJECT_PATH, error->message);
        return;
    }

    state.name_owner_id = g_bus_own_name_on_connection(
        connection, PROXY_BUS_NAME, G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired, on_name_lost,
        nullptr, on_bus_name_released);
    if (state.name_owner_id == 0) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to own DBus name!", "");
        return;
    }

    g_autoptr(GError) api_error = nullptr;
    if (!json_api_setup(&api_error))
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sUnable to initialize Orvane API: %s", "",
              api_error->message);
}

void on_bus_connection_ready(GObject *, GAsyncResult *result, gpointer) noexcept
{
    g_autoptr(GError) error = nullptr;
    state.connection.reset(g_dbus_connection_new_for_address_finish(result, &error));
    if (!state.connection) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sCould not get connection to the D-Bus system bus: %s",
              "", error->message);
        return;
    }

    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(introspection_xml, &error);
    if (node == nullptr) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to read D-Bus interface XML data: %s", "",
              error->message);
        return;
    }
    register_and_own(node);
}

} // namespace

bool proxy_dbus_setup(bool (*stop_probe)())
{
    stop_begun = stop_probe;

    g_autoptr(GError) error = nullptr;
    if (!kavro_init(&error)) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sCould not initialize KAVRO library: %s", "",
              error->message);
        teardown();
        return false;
    }

    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sCould not get address for the system bus: %s", "",
              error->message);
        teardown();
        return false;
    }

    // A private connection of our own, not the process-wide shared one.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, on_bus_connection_ready, nullptr);
    return true;
}

void proxy_dbus_shutdown(void (*completion)())
{
    state.shutdown_completion = completion;
    // With the name requested, its release runs the teardown, perhaps
    // right away; the id is cleared first.
    if (state.name_owner_id != 0) {
        g_clear_handle_id(&state.name_owner_id, g_bus_unown_name);
        return;
    }
    teardown();
}

// ---- The settings, one row each, for both front ends

namespace {

std::string get_no_proxy_or_empty()
{
    std::optional<std::string> value = proxy_mngr_get_global_no_proxy();
    return value ? std::move(*value) : std::string();
}

// A member of a JSON change request: whether the request held it, and its
// text; held without a text (a list item without one) it is refused.
struct json_change {
    bool held = false;
    std::optional<std::string> text;
};

json_change string_change(orv_string *member)
{
    if (member == nullptr)
        return {};
    const char *value = orv_string_value(member);
    return {true, value != nullptr ? std::optional<std::string>(value) : std::nullopt};
}

json_change no_proxy_list_change(orv_array *list)
{
    if (list == nullptr)
        return {};
    std::string joined;
    if (!join_no_proxy_list(list, joined))
        return {true, std::nullopt};
    return {true, std::move(joined)};
}

// The settings as both front ends bind them, indexed by proxy_setting,
// which is also the order in which a JSON change applies its members: the
// bus interface (setter method, property; their names in proxy_names.h)
// and the JSON API (the member of a change request).
struct setting_row {
    proxy_setting setting;
    // The JSON API's member in a change request.
    json_change (*json_member)(sdt_unified_proxy_configuration_v1 *request);
    bool (*set)(std::optional<std::string_view>, GError **);
    // The value as the property shows it.
    std::string (*get)();
};

constexpr setting_row BUS_SETTINGS[] = {
    {proxy_setting::http,
     [](sdt_unified_proxy_configuration_v1 *request) {
         return string_change(sdt_unified_proxy_configuration_v1_globalHttpProxy(request));
     },
     proxy_mngr_set_global_http_proxy, proxy_mngr_get_global_http_proxy},
    {proxy_setting::https,
     [](sdt_unified_proxy_configuration_v1 *request) {
         return string_change(sdt_unified_proxy_configuration_v1_globalHttpsProxy(request));
     },
     proxy_mngr_set_global_https_proxy, proxy_mngr_get_global_https_proxy},
    {proxy_setting::no_proxy,
     [](sdt_unified_proxy_configuration_v1 *request) {
         return no_proxy_list_change(sdt_unified_proxy_configuration_v1_globalNoProxyList(request));
     },
     proxy_mngr_set_global_no_proxy, get_no_proxy_or_empty},
};
static_assert(proxy_table_in_order(BUS_SETTINGS));

const char *property_of(const setting_row &row)
{
    return proxy_names(row.setting).property;
}

} // namespace

// ---- The proxy configuration interface

namespace {

void send_property_changed(const char *property, const char *value)
{
    GDBusConnection *connection = state.connection.get();
    HARROWD_ASSERT(connection != nullptr, "connection != NULL");

    g_auto(GVariantBuilder) changed = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", property, new_string_variant(value));
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_emit_signal(connection, nullptr, PROXY_OBJECT_PATH,
                                       "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                       g_variant_new("(sa{sv}as)", PROXY_INTERFACE, &changed,
                                                     nullptr),
                                       &error))
        g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sFailed to emit properties changed signal for %s: %s",
              "", property, error->message);
}

// What a read or a change finds: an edit of the file by hand since it was
// last read or written is served and handed on from then on, and its
// changes announced like any other.
void take_hand_edit()
{
    const proxy_mngr_changes changed = proxy_mngr_reread();
    for (const setting_row &row : BUS_SETTINGS) {
        if (changed[static_cast<size_t>(row.setting)])
            send_property_changed(property_of(row), row.get().c_str());
    }
}

// A JSON change is authorized like the setters. A plain read shows only
// what the properties show to anyone, so it is not.
bool is_json_read(const gchar *interface_name, GVariant *parameters)
{
    return g_strcmp0(interface_name, PROXY_BACKEND_INTERFACE) == 0 &&
           json_request_is_read_only(parameters);
}

// A client that tries again reaches a fresh instance by activation,
// sooner than a polkit that may not answer at all. TRUE when the call was
// answered with the refusal.
bool refuse_while_stopping(GDBusMethodInvocation *invocation, bool json_read)
{
    if (json_read || !stop_begun())
        return false;
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                  "The service is stopping; try again");
    return true;
}

// TRUE when the caller may go on; otherwise the call was answered with
// polkit's refusal of the method's action. A refusal because polkit did not
// answer says so up front, so that the client does not take it for a "no".
bool authorize(GDBusMethodInvocation *invocation, const gchar *sender, const gchar *method_name,
               bool json_read)
{
    if (json_read)
        return true;
    const std::string action_id =
        g_strcmp0(method_name, PROXY_EDIT_NO_PROXY) == 0
            ? std::string(proxy_names(proxy_setting::no_proxy).action)
            : std::string(PROXY_ACTION_PREFIX) + method_name;
    g_autoptr(GError) auth_error = nullptr;
    if (kavro_check_auth(sender, action_id.c_str(), &auth_error))
        return true;
    const bool undecided = g_error_matches(auth_error, KAVRO_ERROR, KAVRO_ERROR_TIMED_OUT);
    g_dbus_method_invocation_return_error(
        invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "%.*s%s",
        undecided ? static_cast<int>(PROXY_UNDECIDED_PREFIX.size()) : 0,
        PROXY_UNDECIDED_PREFIX.data(), auth_error->message);
    return false;
}

const setting_row *setter_row(const gchar *method_name)
{
    for (const setting_row &row : BUS_SETTINGS) {
        if (g_strcmp0(method_name, proxy_names(row.setting).setter) == 0)
            return &row;
    }
    return nullptr;
}

// Answers the call with the error of a setter that did not take a value.
void return_setter_error(GDBusMethodInvocation *invocation, const GError *error)
{
    // A value that cannot be stored is the daemon's failure, not the
    // caller's.
    g_dbus_method_invocation_return_error_literal(
        invocation, G_DBUS_ERROR,
        g_error_matches(error, PROXY_MNGR_ERROR, PROXY_MNGR_ERROR_INVALID)
            ? G_DBUS_ERROR_INVALID_ARGS
            : G_DBUS_ERROR_FAILED,
        error->message);
}

// TRUE when the setter took the value; otherwise the call was answered
// with the error.
bool apply_setter(GDBusMethodInvocation *invocation, const setting_row &row, GVariant *parameters)
{
    const gchar *value = nullptr;
    g_variant_get(parameters, "(&s)", &value);
    g_autoptr(GError) error = nullptr;
    if (row.set(value, &error))
        return true;
    return_setter_error(invocation, error);
    return false;
}

std::vector<std::string> strings_of(GVariant *array)
{
    std::vector<std::string> strings;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const gchar *text = nullptr;
    while (g_variant_iter_next(&iter, "&s", &text))
        strings.emplace_back(text);
    return strings;
}

void edit_no_proxy(GDBusMethodInvocation *invocation, GVariant *parameters)
{
    g_autoptr(GVariant) add = g_variant_get_child_value(parameters, 0);
    g_autoptr(GVariant) remove = g_variant_get_child_value(parameters, 1);
    std::vector<std::string> absent;
    g_autoptr(GError) error = nullptr;
    if (!proxy_mngr_edit_global_no_proxy(strings_of(add), strings_of(remove), absent, &error)) {
        return_setter_error(invocation, error);
        return;
    }
    g_auto(GVariantBuilder) not_held = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("as"));
    for (const std::string &entry : absent)
        g_variant_builder_add_value(&not_held, new_string_variant(entry.c_str()));
    const setting_row &row = BUS_SETTINGS[static_cast<size_t>(proxy_setting::no_proxy)];
    const std::string shown = row.get();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &not_held));
    send_property_changed(property_of(row), shown.c_str());
}

void reply_and_announce(GDBusMethodInvocation *invocation, const setting_row &row)
{
    const std::string shown = row.get();
    // The reply goes first; the announcement follows it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    send_property_changed(property_of(row), shown.c_str());
}

void handle_method_call(GDBusConnection *, const gchar *sender, const gchar *, const gchar *interface_name,
                        const gchar *method_name, GVariant *parameters,
                        GDBusMethodInvocation *invocation, gpointer) noexcept
{
    const bool json_read = is_json_read(interface_name, parameters);
    if (refuse_while_stopping(invocation, json_read))
        return;
    if (!authorize(invocation, sender, method_name, json_read))
        return;
    take_hand_edit();

    if (g_strcmp0(interface_name, PROXY_BACKEND_INTERFACE) == 0) {
        if (g_strcmp0(method_name, PROXY_HANDLE_REQUEST) == 0)
            handle_json_request(invocation);
        return;
    }

    if (g_strcmp0(interface_name, PROXY_INTERFACE) != 0) {
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR,
                                                      G_DBUS_ERROR_UNKNOWN_INTERFACE,
                                                      "Unrecognized interface name");
        return;
    }

    if (g_strcmp0(method_name, PROXY_EDIT_NO_PROXY) == 0) {
        edit_no_proxy(invocation, parameters);
        return;
    }
    const setting_row *row = setter_row(method_name);
    if (row == nullptr) {
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR,
                                                      G_DBUS_ERROR_UNKNOWN_METHOD,
                                                      "Unhandled method call");
        return;
    }
    if (apply_setter(invocation, *row, parameters))
        reply_and_announce(invocation, *row);
}

GVariant *handle_get_property(GDBusConnection *, const gchar *, const gchar *,
                              const gchar *interface_name, const gchar *property_name,
                              GError **error, gpointer) noexcept
{
    if (g_strcmp0(interface_name, PROXY_INTERFACE) != 0) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE,
                    "Unknown interface name '%s'", interface_name);
        return nullptr;
    }
    for (const setting_row &row : BUS_SETTINGS) {
        if (g_strcmp0(property_name, property_of(row)) == 0) {
            take_hand_edit();
            return new_string_variant(row.get().c_str());
        }
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "Unknown property name '%s'",
                property_name);
    return nullptr;
}

const GDBusInterfaceVTable interface_vtable = {
    handle_method_call,
    handle_get_property,
    nullptr,
    {},
};

} // namespace

// ---- The JSON request bridge

namespace {

bool json_request_is_read_only(GVariant *parameters)
{
    const gchar *request = nullptr;
    g_variant_get(parameters, "(&s)", &request);
    return orv_request_is_read_only(request);
}

void handle_json_request(GDBusMethodInvocation *invocation)
{
    // Without a request handler (its setup failed) there is nothing to ask.
    if (!state.request_handler) {
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR,
                                                      G_DBUS_ERROR_NOT_SUPPORTED,
                                                      "The JSON API is not available");
        return;
    }

    g_autofree gchar *request = nullptr;
    g_variant_get(g_dbus_method_invocation_get_parameters(invocation), "(s)", &request);

    // Every setter call and signal of the request happens in here, before
    // the reply.
    g_autofree char *response = nullptr;
    g_autoptr(orv_error) error = nullptr;
    if (orv_request_handler_process_request(state.request_handler.get(), request, &response,
                                            &error)) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", response));
        return;
    }
    const char *message = orv_error_message(error);
    g_log(nullptr, LOG_LEVEL_APP_ERROR, "%sOrvane request failed: %s", "", message);
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                          orv_error_is_refused_request(error)
                                              ? G_DBUS_ERROR_INVALID_ARGS
                                              : G_DBUS_ERROR_FAILED,
                                          "%s", message);
}

// The API object and its request handler; objects made before a failure
// stay for the teardown. The framework tells why it could not make an
// object through errno only, and why it refused the API in its error.
bool json_api_setup(GError **error)
{
    g_autoptr(orv_error) orv_err = nullptr;
    auto fail = [&](int code, const char *what, const char *reason) {
        g_set_error(error, G_IO_ERROR, code, "%s: %s", what, reason);
        return false;
    };
    auto fail_errno = [&](const char *what) {
        const int saved_errno = errno;
        return fail(g_io_error_from_errno(saved_errno), what, g_strerror(saved_errno));
    };

    state.json_api.reset(unified_proxy_configuration_v1_create_api(/* flags= */ 0));
    if (!state.json_api)
        return fail_errno("Failed to create interface API");
    orv_api_interface *api_interface = orv_get_api_interface(state.json_api.get());
    if (api_interface == nullptr)
        return fail_errno("Failed to get the interface of the API");
    state.request_handler.reset(orv_request_handler_new(api_interface));
    if (!state.request_handler)
        return fail_errno("Failed to create request handler");
    if (!orv_request_handler_add_api(state.request_handler.get(), api_interface, &orv_err))
        return fail(G_IO_ERROR_FAILED,
                    "Failed add Unified Proxy Configuration API to the request handler",
                    orv_error_message(orv_err));
    return true;
}

} // namespace

// ---- Record filling and applying


void fill_no_proxy_list(orv_array *list, const std::optional<std::string> &no_proxy,
                        orv_error **error)
{
    if (!no_proxy) {
        string_list_set_null(list, error);
        return;
    }
    // Every "," separates two entries, empty ones included; the empty text
    // has none.
    g_auto(GStrv) parts = g_strsplit(no_proxy->c_str(), ",", 0);
    for (gchar **part = parts; *part != nullptr; ++part) {
        orv_string *item = string_list_add_item(list, error);
        if (item == nullptr || !orv_string_set(item, *part, error))
            return;
    }
}

bool join_no_proxy_list(orv_array *list, std::string &joined)
{
    // A separator goes only after a non-empty joined text: leading empty
    // items leave nothing, later ones leave a ",".
    while (orv_string *item = string_list_iterator_next(list)) {
        const char *value = orv_string_value(item);
        if (value == nullptr)
            return false;
        if (!joined.empty())
            joined += ',';
        joined += value;
    }
    return true;
}

void json_api_created(orv_api *) noexcept {}

void json_api_destroying(orv_api *) noexcept {}

void fill_get_record(gdt_unified_proxy_configuration_v1 *obj, orv_error **error)
{
    const std::string http = proxy_mngr_get_global_http_proxy();
    const std::string https = proxy_mngr_get_global_https_proxy();
    const std::optional<std::string> no_proxy = proxy_mngr_get_global_no_proxy();

    orv_string *http_member = gdt_unified_proxy_configuration_v1_globalHttpProxy(obj);
    orv_string *https_member = gdt_unified_proxy_configuration_v1_globalHttpsProxy(obj);
    orv_array *no_proxy_member = gdt_unified_proxy_configuration_v1_globalNoProxyList(obj);

    if (!orv_string_set(http_member, http.c_str(), error))
        return;
    if (!orv_string_set(https_member, https.c_str(), error))
        return;
    fill_no_proxy_list(no_proxy_member, no_proxy, error);
}

namespace {

// One member of a JSON change, through its setter; FALSE with the error
// set when it is refused (a value the setter refuses, or none) or cannot
// be stored (the daemon's failure).
bool apply_member(const setting_row &row, const std::optional<std::string> &value,
                  orv_error **error)
{
    g_autoptr(GError) set_error = nullptr;
    if (!value) {
        orv_api_error_new(error, ORV_ERROR_REFUSED_INPUT, "%s",
                          proxy_mngr_invalid_message(row.setting));
        return false;
    }
    if (!row.set(*value, &set_error)) {
        orv_api_error_new(error,
                          g_error_matches(set_error, PROXY_MNGR_ERROR, PROXY_MNGR_ERROR_INVALID)
                              ? ORV_ERROR_REFUSED_INPUT
                              : ORV_ERROR_INTERNAL,
                          "%s", set_error->message);
        return false;
    }
    send_property_changed(property_of(row), row.get().c_str());
    return true;
}

} // namespace

void apply_set_record(sdt_unified_proxy_configuration_v1 *obj, orv_error **error)
{
    // The first member that fails ends the change; those before it stay.
    for (const setting_row &row : BUS_SETTINGS) {
        const json_change change = row.json_member(obj);
        if (change.held && !apply_member(row, change.text, error))
            return;
    }
}
