// The host's object interface, as the plug-in sees it.
#pragma once

#include "xsi_application.h"
#include "xsi_icenodecontext.h"
#include "xsi_math.h"
#include "xsi_string.h"
#include "xsi_types.h"
#include "xsi_value.h"
