// String resources the framework itself shows; usable from resource scripts.
#pragma once

#define IDP_PARSE_INT 61712
#define IDP_INTERNAL_FAILURE 61704
