// jansson values owned the RAII way.
#pragma once

#include <memory>

#include <jansson.h>

struct ctl_json_deleter {
    void operator()(json_t *json) const { json_decref(json); }
};
using ctl_json_ptr = std::unique_ptr<json_t, ctl_json_deleter>;
