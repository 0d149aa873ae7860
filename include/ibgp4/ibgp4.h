/* Everything the ibgp4.flt filter library exports. Valid C99 and C++. */
#ifndef IBGP4_H
#define IBGP4_H

#include "platform.h"
#include "streams.h"
#include "storage.h"
#include "filter.h"
#include "gp4.h"
#include "graphics.h"

#endif
