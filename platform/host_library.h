// Everything the host library offers a format plug-in, in one include.
#pragma once

#include "platform/archive.h"
#include "platform/cobject.h"
#include "platform/host_exception.h"
#include "platform/image.h"
#include "platform/module_state.h"
#include "platform/registry.h"
#include "platform/win32.h"
