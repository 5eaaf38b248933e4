// jansson values owned the RAII way.
#pragma once

#include <jansson.h>

#include "owned.h"

using ctl_json_ptr = owned<json_t, json_decref>;
