// The thin application framework Tonvista is written against.
#pragma once

#include "app.h"
#include "dialog.h"
#include "exception.h"
#include "framework_ids.h"
#include "gdi.h"
#include "message_map.h"
#include "sync.h"
#include "thread.h"
#include "window.h"
