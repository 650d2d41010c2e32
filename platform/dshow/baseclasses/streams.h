// What filter code includes for the DirectShow base classes.
#pragma once

#include "platform/dshow/dshow.h"
#include "platform/dshow/baseclasses/amfilter.h"
#include "platform/dshow/baseclasses/combase.h"
#include "platform/dshow/baseclasses/dllsetup.h"
#include "platform/dshow/baseclasses/mtype.h"
#include "platform/dshow/baseclasses/source.h"
#include "platform/dshow/baseclasses/wxutil.h"
